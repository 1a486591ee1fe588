#pragma once
// The standard reason phrases of HTTP status codes, shared by the server's
// status lines and error records and by the client's status texts.

#include <string_view>

namespace zorian {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view StatusText(int status);

}  // namespace zorian
