/*
 * Runs DetectContentType over a table of short bodies and compares the full answer, charset
 * included. The rows cover text, markup, byte order marks and binary signatures, plus the 512-byte
 * limit.
 */
#include "core/pkg/httpserver/mime_sniff.h"

#include <gtest/gtest.h>

namespace zorian::http {
namespace {

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string rather than a C string, because several rows hold NUL bytes. Those rows need
    // the s suffix: without it the conversion stops at the first NUL, so the ico row would become
    // an empty body and be answered as text/plain.
    std::string data;
    std::string type;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after blanks", "\n\t <HTML>", "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"utf-16be bom", "\xFE\xFFhi"s, "text/plain; charset=utf-16be"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"gif", "GIF89a...", "image/gif"},
      {"bmp", "BM....", "image/bmp"},
      {"ico", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"webp", "RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp3", "ID3\x03"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"woff2", "wOF2abcd", "font/woff2"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"json is text", "{\"a\":1}", "text/plain; charset=utf-8"},
      {"tar is binary", std::string("name") + std::string(100, '\0'), "application/octet-stream"},
      {"binary after 512 bytes is not seen", std::string(512, 'a') + "\x01"s,
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the remaining rows run after a mismatch, and the trace above names the row that
    // failed.
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
}

}  // namespace
}  // namespace zorian::http
