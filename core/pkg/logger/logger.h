#pragma once
// The text log shared by every daemon: one process-wide logger (the only
// global of the code base), levels panic (0) to trace (6), key=value fields.
// Logging before Setup() goes to the console at trace level.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Dynamic& v) : key(std::move(k)), value(FormatV(v)) {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Field(std::string k, T v) : key(std::move(k)), value(FormatV(Dynamic(v))) {}
};

struct Options {
  Level level = Level::Trace;
  // Empty: console only.
  std::string filePath;
  // Rotation happens before a write would take the file past this size.
  uint64_t maxFileBytes = 100ull * 1024 * 1024;
  int maxBackups = 14;
  int maxAgeDays = 14;
  bool compressBackups = true;
  bool console = true;
  // Colours mark the level name on the console only; Auto colours a terminal.
  enum class Colour { Auto, Always, Never };
  Colour colour = Colour::Auto;
  // Where console lines go (standard error unless a test captures them).
  int consoleFd = 2;
  // Time of line stamps, of rotated-copy names and of their pruning by age.
  // Empty: the system clock. Tests inject one so they never wait.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Replaces the process logger. Safe to call again (tests, reconfiguration).
void Setup(const Options& options);
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// Flushes the file; call before exit.
void Flush();

void Write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void Error(std::string_view m, std::initializer_list<Field> f = {}) {
  Write(Level::Error, m, f);
}
inline void Warning(std::string_view m, std::initializer_list<Field> f = {}) {
  Write(Level::Warning, m, f);
}
inline void Info(std::string_view m, std::initializer_list<Field> f = {}) {
  Write(Level::Info, m, f);
}
inline void Debug(std::string_view m, std::initializer_list<Field> f = {}) {
  Write(Level::Debug, m, f);
}
inline void Trace(std::string_view m, std::initializer_list<Field> f = {}) {
  Write(Level::Trace, m, f);
}

// Formatted variants; the text is only built when the level is enabled.
#define ZORIAN_LOGF(name, lvl)                                                      \
  template <typename... Args>                                                       \
  void name(fmt::format_string<Args...> format, Args&&... args) {                   \
    if (Enabled(lvl)) Write(lvl, fmt::format(format, std::forward<Args>(args)...)); \
  }
ZORIAN_LOGF(Errorf, Level::Error)
ZORIAN_LOGF(Warningf, Level::Warning)
ZORIAN_LOGF(Infof, Level::Info)
ZORIAN_LOGF(Debugf, Level::Debug)
ZORIAN_LOGF(Tracef, Level::Trace)
#undef ZORIAN_LOGF

}  // namespace zorian::log
