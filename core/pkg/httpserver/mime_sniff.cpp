/*
 * Guesses a media type from the first bytes of some data. DetectContentType walks an ordered
 * signature table, and the first match wins; each entry says how it is compared and whether
 * leading whitespace is skipped. The mp4 check needs a computed length, so it is code run at a
 * fixed place in that walk. If nothing matches, the presence of control bytes decides between a
 * binary and a plain text type, so there is always an answer.
 */
#include "core/pkg/httpserver/mime_sniff.h"

#include <cstdint>
#include <vector>

namespace zorian::http {
namespace {

// Bytes after this limit have no influence on the result, not even on the choice between text and
// binary.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  // The gaps leave out tab, line feed, form feed, carriage return and escape (0x1b). Bytes from
  // 0x80 up are not binary either, so UTF-8 text stays text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// For Masked entries, a pattern byte must be zero wherever its mask is zero, because the masked
// data byte is compared with the pattern byte as it stands.
struct Signature {
  enum Kind { Exact, Masked, Html } kind;
  std::string_view pattern;
  std::string_view mask;  // Masked only, same length as pattern
  bool skipWhitespace;
  std::string_view type;
};

using namespace std::string_view_literals;

// Built on first use and then shared. Literals containing a zero byte need the sv suffix, since a
// view made from a plain char pointer would end at the first zero. Some literals are split because
// a hex escape takes in every hex digit after it: "\x00AIFF" would swallow the A and the F's.
const std::vector<Signature>& Signatures() {
  static const std::vector<Signature> table = {
      {Signature::Html, "<!DOCTYPE HTML", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<HTML", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<HEAD", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<SCRIPT", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<IFRAME", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<H1", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<DIV", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<FONT", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<TABLE", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<A", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<STYLE", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<TITLE", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<B", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<BODY", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<BR", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<P", "", true, "text/html; charset=utf-8"},
      {Signature::Html, "<!--", "", true, "text/html; charset=utf-8"},
      {Signature::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
      {Signature::Exact, "%PDF-", "", false, "application/pdf"},
      {Signature::Exact, "%!PS-Adobe-", "", false, "application/postscript"},
      {Signature::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
       "text/plain; charset=utf-16be"},
      {Signature::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
       "text/plain; charset=utf-16le"},
      {Signature::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
       "text/plain; charset=utf-8"},
      {Signature::Exact, "\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
      {Signature::Exact, "\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
      {Signature::Exact, "BM", "", false, "image/bmp"},
      {Signature::Exact, "GIF87a", "", false, "image/gif"},
      {Signature::Exact, "GIF89a", "", false, "image/gif"},
      {Signature::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
      {Signature::Exact, "\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
      {Signature::Exact, "\xFF\xD8\xFF", "", false, "image/jpeg"},
      {Signature::Masked,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
      {Signature::Masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
      {Signature::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
      {Signature::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
       "audio/midi"},
      {Signature::Masked,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
      {Signature::Masked, "RIFF\x00\x00\x00\x00WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
      {Signature::Exact, "\x1A\x45\xDF\xA3", "", false, "video/webm"},
      {Signature::Exact, "\x00\x01\x00\x00"sv, "", false, "font/ttf"},
      {Signature::Exact, "OTTO", "", false, "font/otf"},
      {Signature::Exact, "ttcf", "", false, "font/collection"},
      {Signature::Exact, "wOFF", "", false, "font/woff"},
      {Signature::Exact, "wOF2", "", false, "font/woff2"},
      {Signature::Exact, "\x1F\x8B\x08", "", false, "application/x-gzip"},
      {Signature::Exact, "PK\x03\x04", "", false, "application/zip"},
      {Signature::Exact, "Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
      {Signature::Exact, "Rar!\x1A\x07\x01\x00"sv, "", false, "application/x-rar-compressed"},
      {Signature::Exact, "\x00\x61\x73\x6D"sv, "", false, "application/wasm"},
  };
  return table;
}

// Patterns are written in upper case. Clearing bit 0x20 folds the data byte, so 'h' (0x68) becomes
// 'H' (0x48); this is done only where the pattern has a letter, so '<' and digits must match
// exactly. The tag must be followed by a space or '>', which keeps "<B" from matching "<BODY>" and
// is why one byte more than the pattern is needed.
bool MatchHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  unsigned char end = static_cast<unsigned char>(data[pattern.size()]);
  return end == ' ' || end == '>';
}

bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool MatchMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the first brand.
  if (data.size() < 12) return false;
  // The size is big-endian: 00 00 00 18 gives 24. The cast to uint8_t comes first because char may
  // be signed, and a byte such as 0x80 would otherwise spread its sign over the upper bits.
  uint32_t boxSize = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                     (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // The whole box must lie within the data, which the caller has already cut to the sniffing
  // limit. This also keeps the offsets below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. A box of 24 bytes is checked at offsets 8, 16 and 20.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::string_view trimmed = SkipWhitespace(data);
  for (const Signature& s : Signatures()) {
    std::string_view subject = s.skipWhitespace ? trimmed : data;
    bool matched = false;
    switch (s.kind) {
      // substr shortens itself to the data available, so short input compares unequal and nothing
      // is read past its end.
      case Signature::Exact: matched = subject.substr(0, s.pattern.size()) == s.pattern; break;
      case Signature::Masked: matched = MatchMasked(subject, s.pattern, s.mask); break;
      case Signature::Html: matched = MatchHtml(subject, s.pattern); break;
    }
    if (matched) return std::string(s.type);
    // The mp4 check sits between the audio/video signatures and the fonts.
    if (s.type == "audio/wave" && MatchMp4(data)) return "video/mp4";
  }
  // Empty or all-whitespace input leaves nothing to loop over and ends as plain text.
  for (unsigned char c : trimmed)
    if (IsBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zorian::http
