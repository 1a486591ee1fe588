#pragma once
// multipart/form-data bodies. A parsed form costs no second copy of the
// upload: with the body in memory (at most the server's memory budget) the
// parts are views into it; with the body spilled to a file (routes whose
// cap is above the budget) the parts are ranges of that file, read only
// when a handler asks for them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/http_types.h"

namespace zorian::http {

struct MultipartPart {
  std::string name;      // form field name
  std::string fileName;  // last path component of the sent file name, "" for plain fields
  std::string contentType;
  Headers headers;
  // Body in memory: the part's bytes, valid while the body lives.
  std::string_view data;
  // Body on disk: the part is [offset, offset + size) of this file.
  std::shared_ptr<const BodyFile> file;
  uint64_t offset = 0;
  uint64_t size = 0;  // in both cases

  // The bytes, read from the file when on disk; an error when the part is
  // larger than `cap`.
  Result<std::string> Content(size_t cap) const;
};

struct MultipartLimits {
  size_t maxParts = 1000;
  size_t maxHeaderBytes = 16 * 1024;  // of one part's header block
};

// Parses a body sent with `contentType`; errors for a content type that is
// not multipart/form-data, a missing boundary, or a malformed body.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType,
                                                  std::string_view body,
                                                  MultipartLimits limits = {});
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType,
                                                  std::shared_ptr<const BodyFile> body,
                                                  MultipartLimits limits = {});
// The request's form, wherever its body is.
Result<std::vector<MultipartPart>> ParseMultipart(const Request& request,
                                                  MultipartLimits limits = {});

// The first part of that field name, nullptr when absent.
const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name);

// Splits "type/subtype; a=b; c="d"" into the lower-cased type and its
// parameters (names lower-cased, quotes removed).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Param(std::string_view name) const;
};
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace zorian::http
