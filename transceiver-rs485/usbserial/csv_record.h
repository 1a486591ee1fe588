#pragma once
// Reads one line as one record of comma-separated values (RFC 4180) with a
// chosen separator: a field in double quotes may hold the separator, and a
// doubled quote inside it stands for one quote. A quote inside a field that
// does not begin with one, or text after a closing quote, is an error.

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

Result<std::vector<std::string>> ReadCSVRecord(std::string_view line, char separator);

}  // namespace zorian::rs485
