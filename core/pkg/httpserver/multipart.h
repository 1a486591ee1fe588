#pragma once
// multipart/form-data bodies. Parts are views into the request body, so a
// parsed form costs no second copy of the upload: the memory budget of an
// upload is the route's body cap.

#include <cstddef>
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
  std::string_view data;  // valid while the body lives
};

struct MultipartLimits {
  size_t maxParts = 1000;
  size_t maxHeaderBytes = 16 * 1024;  // of one part's header block
};

// Parses a body sent with `contentType`; errors for a content type that is
// not multipart/form-data, a missing boundary, or a malformed body.
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view contentType, std::string_view body,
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
