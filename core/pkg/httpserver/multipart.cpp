/*
 * Splits a multipart body into parts while leaving the content where it is. The ParseMultipart
 * overloads wrap the body in a MemorySource or a FileSource and hand it to one Parse, which walks
 * from delimiter to delimiter with small reads and searches. The source's Place then records a
 * part as a view or as a file range, and Content turns either into bytes later. ParseMediaType
 * serves both the request's Content-Type and a part's Content-Disposition.
 */
#include "core/pkg/httpserver/multipart.h"

#include <algorithm>

#include "core/pkg/utils/strings.h"

namespace zorian::http {
namespace {

using utils::Lower;

// HTTP's optional white space only: a line's CR LF is never part of a value.
std::string_view TrimSpace(std::string_view s) { return utils::Trim(s, utils::kHttpSpace); }

// The last component of a client's file name, never a path.
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  // These two hold no separator, so they survive the cut above although they still name
  // directories.
  if (name == "." || name == "..") return "";
  return std::string(name);
}

}  // namespace

// Compares exactly against keys stored in lower case, so callers must pass a lower-case name. The
// first of duplicate parameters wins, and an absent one looks the same as an empty one.
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType media;
  size_t semi = value.find(';');
  media.type = Lower(TrimSpace(value.substr(0, semi)));
  if (media.type.empty()) return fail("mime: no media type");
  // Here semi is the index, within the current value, of the ';' before the next parameter; npos
  // ends the walk.
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) {
      // A trailing ';' is accepted, as in "text/html;".
      if (TrimSpace(value).empty()) break;
      return fail("mime: invalid media parameter");
    }
    std::string key = Lower(TrimSpace(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    // Blanks must go before the quote test, or a= "b" would be read as an unquoted value with its
    // quotes kept.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        // A backslash makes the next character literal, so "x\"y" yields x"y. As the very last
        // byte it is kept as is, and the missing closing quote then fails the parse.
        if (value[i] == '\\' && i + 1 < value.size()) {
          param.push_back(value[++i]);
        } else if (value[i] == '"') {
          closed = true;
          break;
        } else {
          param.push_back(value[i]);
        }
      }
      if (!closed) return fail("mime: invalid media parameter");
      value.remove_prefix(i + 1);
      // Searched only after the quoted text is removed, so a ';' inside the quotes does not end
      // the parameter.
      semi = value.find(';');
      if (!TrimSpace(value.substr(0, semi)).empty()) return fail("mime: invalid media parameter");
    } else {
      semi = value.find(';');
      param = std::string(TrimSpace(value.substr(0, semi)));
    }
    if (key.empty()) return fail("mime: invalid media parameter");
    media.params.emplace_back(std::move(key), std::move(param));
  }
  return media;
}

namespace {

// A miss is a value, not an error, which lets Parse choose the message that fits the place.
constexpr uint64_t kNotFound = UINT64_MAX;

// Where the parser reads the body from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::string> Read(uint64_t offset, size_t n) const = 0;
  virtual Result<uint64_t> Find(std::string_view needle, uint64_t from) const = 0;
  virtual void Place(MultipartPart& part, uint64_t offset, uint64_t size) const = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view body) : body_(body) {}
  Result<std::string> Read(uint64_t offset, size_t n) const override {
    // substr throws when the offset lies beyond the end, while Parse may well ask there on a
    // truncated body.
    if (offset >= body_.size()) return std::string();
    return std::string(body_.substr(offset, n));
  }
  Result<uint64_t> Find(std::string_view needle, uint64_t from) const override {
    size_t at = body_.find(needle, from);
    return at == std::string_view::npos ? kNotFound : at;
  }
  void Place(MultipartPart& part, uint64_t offset, uint64_t size) const override {
    part.data = body_.substr(offset, size);
    part.offset = offset;
    part.size = size;
  }

 private:
  std::string_view body_;
};

class FileSource : public Source {
 public:
  explicit FileSource(std::shared_ptr<const BodyFile> file) : file_(std::move(file)) {}
  Result<std::string> Read(uint64_t offset, size_t n) const override {
    return file_->Read(offset, n);
  }
  // Scans in windows that overlap by the needle's length less one, so a
  // needle across a window edge is still found; memory stays one window.
  Result<uint64_t> Find(std::string_view needle, uint64_t from) const override {
    constexpr size_t kWindow = 64 * 1024;
    for (uint64_t start = from; start < file_->Size(); start += kWindow) {
      // With the 7-byte needle "\r\n--XyZ" and start 0, this asks for 65542 bytes, offsets 0 to
      // 65541. A needle starting at 65535 ends exactly on the last of them; one starting at 65536
      // is left to the next window.
      auto window = TRY(file_->Read(start, kWindow + needle.size() - 1));
      size_t at = window.find(needle);
      if (at != std::string::npos) return start + at;
      if (start + window.size() >= file_->Size()) break;
    }
    return kNotFound;
  }
  void Place(MultipartPart& part, uint64_t offset, uint64_t size) const override {
    // The part shares ownership, so the file outlives the FileSource, which is only a temporary in
    // ParseMultipart.
    part.file = file_;
    part.offset = offset;
    part.size = size;
  }

 private:
  std::shared_ptr<const BodyFile> file_;
};

Result<std::vector<MultipartPart>> Parse(std::string_view contentType, const Source& body,
                                         const MultipartLimits& limits) {
  auto media = ParseMediaType(contentType);
  // A header that cannot be parsed gets the same message as a wrong type; multipart/mixed is let
  // through as well.
  if (!media || (media->type != "multipart/form-data" && media->type != "multipart/mixed"))
    return fail("request Content-Type isn't multipart/form-data");
  std::string boundary = media->Param("boundary");
  if (boundary.empty()) return fail("no multipart boundary param in Content-Type");

  const std::string dash = "--" + boundary;
  // The line break before the dashes belongs to the delimiter, so "true\r\n--XyZ" gives a part of
  // 4 bytes.
  const std::string delimiter = "\r\n" + dash;
  std::vector<MultipartPart> parts;

  // The first delimiter may be at the very start (no preamble).
  uint64_t pos;
  if (TRY(body.Read(0, dash.size())) == dash) {
    pos = dash.size();
  } else {
    uint64_t at = TRY(body.Find(delimiter, 0));
    if (at == kNotFound) return fail("multipart: NextPart: EOF");
    pos = at + delimiter.size();
  }

  // At the top of a round pos is just past a boundary. The round reads the rest of that line, the
  // header block and the content, then moves pos past the next boundary.
  while (true) {
    if (TRY(body.Read(pos, 2)) == "--") return parts;  // closing delimiter
    // Transport padding, then the line break.
    std::string line = TRY(body.Read(pos, 256));
    // The line break must lie within these 256 bytes, and only blanks may precede it.
    size_t eol = line.find("\r\n");
    if (eol == std::string::npos || !TrimSpace(std::string_view(line).substr(0, eol)).empty())
      return fail("multipart: NextPart: malformed delimiter");
    pos += eol + 2;

    // The 4 extra bytes leave room for the "\r\n\r\n" after a header block of exactly the maximum
    // size.
    std::string window = TRY(body.Read(pos, limits.maxHeaderBytes + 4));
    size_t headerEnd;
    size_t headerLen;
    // A part without headers starts with the blank line itself. Searching for "\r\n\r\n" would
    // miss it or match inside the content.
    if (window.substr(0, 2) == "\r\n") {
      headerEnd = 0;
      headerLen = 2;
    } else {
      headerEnd = window.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        // A full window means the header block is too long; a short one means the body ended
        // first.
        if (window.size() >= limits.maxHeaderBytes + 4) return fail("multipart: message too large");
        return fail("multipart: NextPart: EOF");
      }
      headerLen = headerEnd + 4;
    }
    if (headerEnd > limits.maxHeaderBytes) return fail("multipart: message too large");
    // Tested only once a further part has begun, so exactly maxParts parts followed by the closing
    // delimiter still pass.
    if (parts.size() >= limits.maxParts) return fail("multipart: too many parts");

    MultipartPart part;
    std::string_view block = std::string_view(window).substr(0, headerEnd);
    while (!block.empty()) {
      size_t lineEnd = block.find("\r\n");
      std::string_view headerLine = block.substr(0, lineEnd);
      // The last header line has no line break left in the block, so npos empties the block and
      // ends the loop.
      block = lineEnd == std::string_view::npos ? std::string_view() : block.substr(lineEnd + 2);
      size_t colon = headerLine.find(':');
      if (colon == std::string_view::npos)
        return fail("multipart: NextPart: malformed MIME header line");
      part.headers.Add(TrimSpace(headerLine.substr(0, colon)),
                       TrimSpace(headerLine.substr(colon + 1)));
    }
    // A part whose disposition is absent, malformed or not form-data is still returned, with an
    // empty name.
    if (auto disposition = part.headers.Get("Content-Disposition")) {
      auto parsed = ParseMediaType(*disposition);
      if (parsed && parsed->type == "form-data") {
        part.name = parsed->Param("name");
        part.fileName = BaseName(parsed->Param("filename"));
      }
    }
    part.contentType = part.headers.Value("Content-Type");

    pos += headerLen;
    // For an empty part the delimiter is found at pos itself, giving size 0.
    uint64_t end = TRY(body.Find(delimiter, pos));
    if (end == kNotFound) return fail("multipart: NextPart: EOF");
    body.Place(part, pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType,
                                                  std::string_view body, MultipartLimits limits) {
  return Parse(contentType, MemorySource(body), limits);
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType,
                                                  std::shared_ptr<const BodyFile> body,
                                                  MultipartLimits limits) {
  return Parse(contentType, FileSource(std::move(body)), limits);
}

// Without a body file the parts view request.body, so the request must outlive them unchanged.
Result<std::vector<MultipartPart>> ParseMultipart(const Request& request, MultipartLimits limits) {
  std::string contentType = request.headers.Value("Content-Type");
  if (request.bodyFile) return ParseMultipart(contentType, request.bodyFile, limits);
  return ParseMultipart(contentType, std::string_view(request.body), limits);
}

Result<std::string> MultipartPart::Content(size_t cap) const {
  // Checked before reading, so an oversized part is never loaded, and the cast below cannot
  // truncate because size is at most cap.
  if (size > cap) return failf("multipart: part {} is larger than {} bytes", name, cap);
  if (file) return file->Read(offset, static_cast<size_t>(size));
  return std::string(data);
}

// The pointer refers into the vector and is valid only while that vector lives and is not
// reallocated.
const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(),
                         [&](const MultipartPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

}  // namespace zorian::http
