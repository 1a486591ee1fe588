/*
 * Lets tests look at requested waits and at log output. RecordingSleeper keeps its list under a
 * mutex, since the code under test may sleep on another thread. LogCapture redirects the
 * process-wide logger into a file and reads that file anew for each query.
 */
#include "transceiver-common/testing/testing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zorian::transceiver::testing {

bool RecordingSleeper::Sleep(std::chrono::milliseconds duration, const CancelToken& cancel) {
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(duration);
  }
  // The real pause replaces the requested time: 5 s asked with a pause of 1 ms is recorded as 5 s.
  if (realPause_.count() > 0) return cancel.WaitFor(realPause_);
  return !cancel.Cancelled();
}

std::vector<std::chrono::milliseconds> RecordingSleeper::Waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::chrono::milliseconds RecordingSleeper::Total() const {
  std::chrono::milliseconds total{0};
  // Waits() locks and returns a copy, so this method must not hold the mutex itself.
  for (auto w : Waits()) total += w;
  return total;
}

LogCapture::LogCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorian-log-XXXXXX").string();
  // mkstemp replaces the X characters in place, so `pattern` is a real path only from here on.
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw std::runtime_error("cannot make a log capture file");
  path_ = pattern;
  log::Setup(Options());
}

LogCapture::~LogCapture() {
  // The logger is moved to stderr before its descriptor is closed.
  log::Setup({.colour = log::Options::Colour::Never, .consoleFd = 2});
  ::close(fd_);
  std::filesystem::remove(path_);
}

log::Options LogCapture::Options() const {
  return {.level = log::Level::Trace, .colour = log::Options::Colour::Never, .consoleFd = fd_};
}

std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Contains(text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorian::transceiver::testing
