#pragma once
// Content type of a body from its first bytes, the WHATWG MIME Sniffing
// algorithm as web servers apply it: at most 512 bytes are looked at and
// "application/octet-stream" is the answer when nothing matches.

#include <string>
#include <string_view>

namespace zorian::http {

std::string DetectContentType(std::string_view data);

}  // namespace zorian::http
