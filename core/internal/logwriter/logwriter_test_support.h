#pragma once
// Test helpers: the text log captured in a temporary file.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/logger/logger.h"

namespace zorian::logwriter::testsupport {

class CapturedTextLog {
 public:
  CapturedTextLog() {
    path_ = (std::filesystem::temp_directory_path() /
             ("logwriter_" + std::to_string(::getpid()) + ".log"))
                .string();
    std::filesystem::remove(path_);
    log::Options o;
    o.level = log::Level::Trace;
    o.filePath = path_;
    o.console = false;
    log::Setup(o);
  }
  ~CapturedTextLog() {
    log::Setup(log::Options{});
    std::filesystem::remove(path_);
  }
  std::vector<std::string> Lines() const {
    log::Flush();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace zorian::logwriter::testsupport
