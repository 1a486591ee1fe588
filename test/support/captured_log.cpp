/*
 * Points the process logger at a temporary file and answers questions about the log by reading
 * that file again. Each query goes through Text(), which flushes the logger first, so the answer
 * includes what was still buffered.
 */
#include "test/support/captured_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian::testing {

CapturedLog::CapturedLog() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart and the counter keeps captures within one
  // process apart: process 4242 gets names ending in 4242-0, then 4242-1.
  path_ = (std::filesystem::temp_directory_path() /
           ("zorian-captured-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
              .string();
  std::filesystem::remove(path_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  log::Setup(Options());
}

CapturedLog::~CapturedLog() {
  // The logger has to let go of the descriptor before it is closed, or later log output would go
  // to a closed or reused number.
  log::Setup(log::Options{});
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

log::Options CapturedLog::Options() const {
  return {.level = log::Level::Trace, .colour = log::Options::Colour::Never, .consoleFd = fd_};
}

std::string CapturedLog::Text() const {
  log::Flush();
  return utils::ReadFile(path_).value_or("");
}

std::vector<std::string> CapturedLog::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> CapturedLog::Lines(std::string_view part) const {
  std::vector<std::string> lines;
  for (auto& line : Lines())
    if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
  return lines;
}

int CapturedLog::Count(std::string_view part) const {
  const std::string text = Text();
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool CapturedLog::WaitFor(std::string_view part, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(part) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for text that arrived during the final sleep.
  return Count(part) >= times;
}

}  // namespace zorian::testing
