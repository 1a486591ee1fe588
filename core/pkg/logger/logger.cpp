// Provisional console-only implementation; the rotating file sink replaces it.
#include "core/pkg/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zorian::log {
namespace {
std::atomic<int> g_level{static_cast<int>(Level::Trace)};
std::mutex g_mutex;
}  // namespace

void Setup(const Options& options) { SetLevel(options.level); }
void SetLevel(Level level) { g_level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }
void Flush() {}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  std::string line(message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "%d %s\n", static_cast<int>(level), line.c_str());
}

}  // namespace zorian::log
