/*
 * Turns a level, a message and fields into one line of text; nothing here does I/O or keeps state
 * between calls. FormatLine takes the timestamp as finished text, so a caller can format it once
 * and use it for both a coloured and a plain line. The level name is padded to a fixed width, and
 * keys and values pass through QuoteValue.
 */
#include "core/pkg/logger/line_format.h"

#include <fmt/format.h>

#include <ctime>

namespace zorian::log {
namespace {

// Must be at least the length of each name LevelName returns: FormatLine subtracts in unsigned
// arithmetic, and a longer name would wrap to a huge padding count.
constexpr size_t kLevelWidth = 7;  // "WARNING"

std::string_view LevelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return "\x1b[31m";
    case Level::Warning: return "\x1b[33m";
    case Level::Info: return "\x1b[36m";
    case Level::Debug:
    case Level::Trace: return "\x1b[37m";
  }
  return "";
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get quoted.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

std::string FormatTimestamp(std::chrono::system_clock::time_point tp, long utcOffsetSeconds) {
  using namespace std::chrono;
  auto local = floor<seconds>(tp) + seconds(utcOffsetSeconds);
  // floor rounds down before 1970 too: -1 s becomes day -1 at 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  // The sign is printed separately: -19800 gives 5 hours and 330 % 60 = 30 minutes, "-05:30".
  long off = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), utcOffsetSeconds < 0 ? '-' : '+', off / 3600,
                     off / 60 % 60);
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset is the one in force at `tp`, so daylight saving time follows the stamp.
  return FormatTimestamp(tp, tm.tm_gmtoff);
}

std::string QuoteValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatLine(std::string_view timestamp, Level level, std::string_view message,
                       std::initializer_list<Field> fields, bool colour) {
  std::string line(timestamp);
  line += ' ';
  std::string_view name = LevelName(level);
  if (colour) {
    line += LevelColour(level);
    line += name;
    line += "\x1b[0m";
  } else {
    line += name;
  }
  // Counted from the bare name, since colour codes take no columns: INFO gets 7 - 4 + 1 = 4
  // spaces.
  line.append(kLevelWidth - name.size() + 1, ' ');
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += QuoteValue(f.key);
    line += '=';
    line += QuoteValue(f.value);
  }
  return line;
}

}  // namespace zorian::log
