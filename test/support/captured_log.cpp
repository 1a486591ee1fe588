#include "test/support/captured_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/pkg/logger/logger.h"

namespace zorian::testing {

CapturedLog::CapturedLog() {
  static std::atomic<int> counter{0};
  path_ = (std::filesystem::temp_directory_path() /
           ("zorian-captured-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
              .string();
  std::filesystem::remove(path_);
  log::Setup({.level = log::Level::Trace, .filePath = path_, .console = false});
}

CapturedLog::~CapturedLog() {
  log::Setup(log::Options{});
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string CapturedLog::Text() const {
  log::Flush();
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool CapturedLog::WaitFor(std::string_view part, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(part) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Count(part) >= times;
}

}  // namespace zorian::testing
