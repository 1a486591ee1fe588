#pragma once
// An HTTP device or service, read with GET requests relative to the
// instance's base address.

#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/generic_value.h"

namespace zorian::tcp {

struct HTTPAnswer {
  std::string body;
  int statusCode = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // GET of `url` (alone when `absolute`, else below the base address) with
  // the search parameters as its whole query part and the headers under
  // their canonical names. Any status is an answer; a failure (an address
  // that does not parse, no connection, the time limit, an unreadable or
  // oversized body, a refused redirect) is an error.
  virtual Result<HTTPAnswer> Get(const std::string& url, bool absolute, const HeadersMap& headers,
                                 const SearchParams& params) = 0;
};

// "content-type" → "Content-Type": the first letter and every letter after a
// hyphen upper case, the others lower case. A name with a space or another
// character that no header name has is left as it is.
std::string CanonicalHeaderKey(const std::string& name);

// The names sorted, names and values percent-encoded, joined with "&".
std::string EncodeSearchParams(const SearchParams& params);

}  // namespace zorian::tcp
