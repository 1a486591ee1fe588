#pragma once
// Test helpers of the system service: recording fakes of the outside tools
// (in a tool root) and one ordered event list that merges what they ran with
// what the shared recording doubles (network, time-series store) saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pkg/errors/error.h"
#include "test/support/event_recorder.h"

namespace zorian::service::testsupport {

namespace fs = std::filesystem;

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline void WriteScript(const fs::path& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Polls `done` for up to five seconds.
template <typename F>
bool Eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A scratch directory with recording fakes of apt-cache, dpkg, service,
// timedatectl, reboot, ssh and the updater where a Debian system keeps them,
// below toolRoot(): a runner given that root starts them, and nothing of
// this machine. Every call appends "<tool> <args>" to events.log. Knobs are
// files in the directory.
class FakeTools {
 public:
  FakeTools() {
    char pattern[] = "/tmp/zorian-system-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string log = (dir_ / "events.log").string();
    const std::string d = dir_.string();
    const fs::path root = toolRoot();
    WriteScript(root / "usr/bin/apt-cache",
                "echo \"apt-cache $*\" >> " + log +
                    "\n"
                    "[ -f " +
                    d + "/apt-cache-exit ] && exit $(cat " + d +
                    "/apt-cache-exit)\n"
                    "printf 'zorian:\\n  Installed: %s\\n  Candidate: 9.9.9\\n' \"$(cat " +
                    d + "/installed 2>/dev/null || echo '(none)')\"\n");
    // --compare-versions A lt B: version order as sort -V has it (which
    // sorts "~" first, as Debian versions do).
    WriteScript(root / "usr/bin/dpkg",
                "echo \"dpkg $*\" >> " + log +
                    "\n"
                    "[ \"$1\" = --compare-versions ] && [ \"$3\" = lt ] || exit 2\n"
                    "[ \"$2\" != \"$4\" ] && [ \"$(printf '%s\\n%s\\n' \"$2\" \"$4\" | sort -V | "
                    "head -n 1)\" = \"$2\" ]\n");
    WriteScript(root / "usr/sbin/service", "echo \"service $*\" >> " + log +
                                               "\n"
                                               "[ -f " +
                                               d +
                                               "/service-fail-$1-$2 ] && exit 3\n"
                                               "exit 0\n");
    WriteScript(root / "usr/bin/timedatectl", "echo \"timedatectl $*\" >> " + log +
                                                  "\n"
                                                  "[ -f " +
                                                  d + "/timedatectl-exit ] && exit $(cat " + d +
                                                  "/timedatectl-exit)\n"
                                                  "exit 0\n");
    WriteScript(root / "sbin/reboot", "echo \"reboot $*\" >> " + log + "\n");
    WriteScript(root / "usr/bin/ssh", "echo \"ssh $*\" >> " + log +
                                          "\n"
                                          "[ -f " +
                                          d + "/ssh-exit ] && exit $(cat " + d +
                                          "/ssh-exit)\n"
                                          "exec sleep 600\n");
    WriteScript(root / "usr/local/bin/zorian/zorian-updater",
                "echo \"zorian-updater $*\" >> " + log + "\n");
  }
  ~FakeTools() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  std::string toolRoot() const { return (dir_ / "root").string(); }
  std::vector<std::string> Events() const { return ReadLines(dir_ / "events.log"); }
  // Events of one tool, in order.
  std::vector<std::string> Events(const std::string& tool) const {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e.rfind(tool + " ", 0) == 0 || e == tool) out.push_back(e);
    }
    return out;
  }
  void Set(const std::string& knob, const std::string& value) { WriteText(dir_ / knob, value); }
  void Clear(const std::string& knob) { fs::remove(dir_ / knob); }

 private:
  fs::path dir_;
};

// One ordered list of what the fakes saw, merged with the tools' log lines
// as they appear (each tool has finished when its command returns).
class EventList final : public zorian::testing::EventSink {
 public:
  explicit EventList(const FakeTools& tools) : tools_(tools) {}
  void Add(std::string event) override {
    std::lock_guard lock(mu_);
    pullTools();
    events_.push_back(std::move(event));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    pullTools();
    return events_;
  }

 private:
  void pullTools() {
    auto lines = tools_.Events();
    for (size_t i = toolLines_; i < lines.size(); ++i) events_.push_back(lines[i]);
    toolLines_ = lines.size();
  }
  const FakeTools& tools_;
  std::mutex mu_;
  std::vector<std::string> events_;
  size_t toolLines_ = 0;
};

}  // namespace zorian::service::testsupport
