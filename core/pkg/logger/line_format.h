#pragma once
// The shape of one text-log line, shared by the console and the file:
//   2024-02-29T12:30:15+01:00 WARNING message key=value empty="" text="a b"
// The level name is padded so that messages line up; on a colour console only
// the level name is coloured, so the file and the console differ in nothing else.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/pkg/logger/logger.h"

namespace zorian::log {

// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

// RFC 3339 to the second with the given offset from UTC in seconds.
std::string FormatTimestamp(std::chrono::system_clock::time_point tp, long utcOffsetSeconds);
// The same in the local time zone of the process.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point tp);

// A field value as written: unchanged when it is a plain word, else quoted
// with ", \ and control characters escaped; an empty value is written "".
std::string QuoteValue(std::string_view value);

// One line without its line break.
std::string FormatLine(std::string_view timestamp, Level level, std::string_view message,
                       std::initializer_list<Field> fields, bool colour);

}  // namespace zorian::log
