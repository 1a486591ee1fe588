/*
 * Builds a directory of small shell scripts that take the place of real programs. Each script
 * appends its call to one shared file and reads its output and exit status from files named after
 * the tool, so test and scripts communicate through the directory alone. Those files go by file
 * name without the folder, so two tools of the same name share them.
 */
#include "test/support/recording_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zorian::testing {

namespace fs = std::filesystem;

namespace {

// Process id and test name keep tests running side by side apart. Slashes would create
// subdirectories, so a parameterized "Inst/Suite.Case/0" becomes "Inst_Suite.Case_0".
fs::path baseFor() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "none";
  for (char& c : name)
    if (c == '/') c = '_';
  return fs::temp_directory_path() / ("zorian-tools-" + std::to_string(::getpid()) + "-" + name);
}

}  // namespace

// runner_ is built from base_, so base_ must stay declared before it.
RecordingTools::RecordingTools(const std::vector<std::string>& paths)
    : base_(baseFor()), runner_((base_ / "root").string()) {
  fs::remove_all(base_);
  fs::create_directories(base_ / "root");
  for (const auto& path : paths) Add(path);
}

RecordingTools::~RecordingTools() {
  // The error_code overload reports a failed removal instead of throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

void RecordingTools::Add(const std::string& path) {
  const std::string tool = fs::path(path).filename().string();
  const std::string r = base_.string();
  auto file = base_ / "root" / path;
  fs::create_directories(file.parent_path());
  // The exit status comes from the .exits list while it has lines, then from .exit, then is 0.
  // Each call takes and deletes the first line: a list of 1 and 0 makes the first call exit 1, the
  // second 0, and the third falls back to .exit.
  std::ofstream(file) << "#!/bin/sh\n"
                      << "line=" << tool << "\n"
                      << "for a in \"$@\"; do line=\"$line|$a\"; done\n"
                      << "echo \"$line\" >> " << r << "/calls\n"
                      << "[ -f " << r << "/" << tool << ".out ] && cat " << r << "/" << tool
                      << ".out\n"
                      << "if [ -s " << r << "/" << tool << ".exits ]; then\n"
                      << "  s=$(head -n 1 " << r << "/" << tool << ".exits)\n"
                      << "  sed -i 1d " << r << "/" << tool << ".exits\n"
                      << "  exit $s\n"
                      << "fi\n"
                      << "[ -f " << r << "/" << tool << ".exit ] && exit $(cat " << r << "/" << tool
                      << ".exit)\n"
                      << "exit 0\n";
  fs::permissions(file, fs::perms::owner_all);
}

void RecordingTools::Remove(const std::string& path) { fs::remove(base_ / "root" / path); }

// Leaves a pending .exits list in place, which still goes before this status.
void RecordingTools::Output(const std::string& tool, const std::string& out, int exit) {
  std::ofstream(base_ / (tool + ".out")) << out;
  std::ofstream(base_ / (tool + ".exit")) << exit;
}

void RecordingTools::Exits(const std::string& tool, const std::string& statuses) {
  std::ofstream(base_ / (tool + ".exits")) << statuses;
}

std::string RecordingTools::Calls() const {
  // Before the first call there is no such file, and the result is an empty string.
  std::ifstream in(base_ / "calls");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> RecordingTools::CallLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Calls());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zorian::testing
