#pragma once
// A tool root of recording fakes for code that starts programs through
// ProcessRunnerImpl: each fake appends "<tool>|<arg>|<arg>|..." to the call
// list. A tool's standard output and exit status come from the files
// <tool>.out and <tool>.exit beside the root; a tool may be scripted with a
// list of exit statuses, one per call (<tool>.exits, one a line). Nothing
// ever reaches the machine's own programs: a program that was not added
// fails to start.

#include <filesystem>
#include <string>
#include <vector>

#include "core/pkg/process/process_runner.h"

namespace zorian::testing {

class RecordingTools {
 public:
  // Fakes at these paths below the tool root ("sbin/reboot",
  // "usr/local/bin/wl"), in a directory named after the running test.
  explicit RecordingTools(const std::vector<std::string>& paths);
  ~RecordingTools();

  void Add(const std::string& path);
  void Remove(const std::string& path);
  // Every call's standard output and exit status from now on.
  void Output(const std::string& tool, const std::string& out, int exit = 0);
  void Exits(const std::string& tool, const std::string& statuses);
  // The calls so far, one a line.
  std::string Calls() const;
  std::vector<std::string> CallLines() const;
  // A file beside the tool root, for what the test keeps there.
  std::filesystem::path Scratch(const std::string& name) const { return base_ / name; }
  ProcessRunner& runner() { return runner_; }

 private:
  std::filesystem::path base_;
  ProcessRunnerImpl runner_;
};

}  // namespace zorian::testing
