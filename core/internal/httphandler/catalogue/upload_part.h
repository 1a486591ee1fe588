#pragma once
// Uploaded files reach the services as streams. A part of a body that the
// server spilled to disk is read in slices from that file, so a large
// archive never sits in memory as a whole on the gateway.

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"
#include "core/pkg/httpserver/multipart.h"

namespace zorian::httphandler {

class PartStreamBuf : public std::streambuf {
 public:
  explicit PartStreamBuf(const http::MultipartPart& part);

 protected:
  int_type underflow() override;

 private:
  const http::MultipartPart& part_;
  uint64_t position_ = 0;  // next byte of the part to read from its file
  std::string buffer_;
};

// An istream over the bytes of one part; the part (and the request body it
// points into) must outlive it. A spilled part that cannot be read to its
// end sets badbit (its buffer throws), never a clean end of the stream.
class PartStream : public std::istream {
 public:
  explicit PartStream(const http::MultipartPart& part) : std::istream(nullptr), buf_(part) {
    rdbuf(&buf_);
  }

 private:
  PartStreamBuf buf_;
};

// The parsed form of an upload route.
struct UploadForm {
  std::vector<http::MultipartPart> parts;
  // The first part of that field name, nullptr when absent.
  const http::MultipartPart* Part(std::string_view name) const {
    return http::FindPart(parts, name);
  }
};

Result<UploadForm> ParseUploadForm(const http::Request& request);

// A file part that must be there: 400 material when it is not.
Result<const http::MultipartPart*> RequireFilePart(const UploadForm& form, std::string_view name);

// A plain form value ("" when absent); values are short texts, so a value
// above `cap` bytes is refused.
Result<std::string> FormValue(const UploadForm& form, std::string_view name,
                              size_t cap = 64 * 1024);

}  // namespace zorian::httphandler
