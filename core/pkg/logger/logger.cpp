#include "core/pkg/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/pkg/logger/line_format.h"
#include "core/pkg/logger/rotating_gzip_file.h"
#include "core/pkg/utils/files.h"

namespace zorian::log {
namespace {

// The process logger. `g_mutex` guards the state and orders lines, so the
// console and the file receive them in the same order.
struct State {
  Options options;
  bool colour = false;
  std::unique_ptr<RotatingGzipFile> file;
};

std::atomic<int> g_level{static_cast<int>(Level::Trace)};
std::mutex g_mutex;

bool WantsColour(const Options& o) {
  switch (o.colour) {
    case Options::Colour::Always: return true;
    case Options::Colour::Never: return false;
    case Options::Colour::Auto: {
      if (!::isatty(o.consoleFd)) return false;
      const char* term = std::getenv("TERM");
      return term == nullptr || std::strcmp(term, "dumb") != 0;
    }
  }
  return false;
}

State& GetState() {
  static State* state = [] {
    auto* s = new State();  // never destroyed: threads may log during exit
    s->colour = WantsColour(s->options);
    return s;
  }();
  return *state;
}

// Standard error and the console have nobody left to report to.
void WriteAll(int fd, std::string_view data) { (void)utils::WriteAll(fd, data); }

// The log cannot log its own failures; they go to standard error.
void ReportFileError(const zorian::Error& err) {
  WriteAll(2, "Failed to write to log, " + err.message() + "\n");
}

int Clamp(int level) { return level < 0 ? 0 : (level > 6 ? 6 : level); }

}  // namespace

void Setup(const Options& options) {
  std::lock_guard lock(g_mutex);
  State& st = GetState();
  st.options = options;
  st.colour = WantsColour(options);
  st.file.reset();
  if (!options.filePath.empty()) {
    st.file = std::make_unique<RotatingGzipFile>(
        RotatingGzipFile::Settings{options.filePath, options.maxFileBytes, options.maxBackups,
                                   options.maxAgeDays, options.compressBackups, options.clock});
  }
  g_level = Clamp(static_cast<int>(options.level));
}

void SetLevel(Level level) { g_level = Clamp(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void Flush() {
  std::lock_guard lock(g_mutex);
  State& st = GetState();
  if (st.file) {
    if (auto s = st.file->Sync(); !s) ReportFileError(s.error());
  }
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  std::lock_guard lock(g_mutex);
  State& st = GetState();
  auto now = st.options.clock ? st.options.clock() : std::chrono::system_clock::now();
  std::string stamp = FormatLocalTimestamp(now);
  if (st.options.console) {
    WriteAll(st.options.consoleFd, FormatLine(stamp, level, message, fields, st.colour) + "\n");
  }
  if (st.file) {
    std::string line = FormatLine(stamp, level, message, fields, false) + "\n";
    if (auto s = st.file->Write(line); !s) ReportFileError(s.error());
    // A panic or fatal line is usually the last before the process ends.
    if (level <= Level::Fatal) {
      if (auto s = st.file->Sync(); !s) ReportFileError(s.error());
    }
  }
}

}  // namespace zorian::log
