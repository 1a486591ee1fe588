#pragma once
// Test helpers of the system service: recording fakes of the outside tools
// (in a tool root), of the network service and of the time-series store, all
// writing to one ordered event list.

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
#include <vector>

#include "core/internal/service/network_service.h"
#include "core/internal/storage/time_series_accessor.h"
#include "core/pkg/errors/error.h"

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
class EventList {
 public:
  explicit EventList(const FakeTools& tools) : tools_(tools) {}
  void Add(const std::string& event) {
    std::lock_guard lock(mu_);
    pullTools();
    events_.push_back(event);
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

class RecordingNetwork final : public NetworkService {
 public:
  explicit RecordingNetwork(EventList& events) : events_(events) {}
  Status ConfigureLan(const NetworkLanConfig& c) override {
    events_.Add("ConfigureLan up=" + std::to_string(c.IsUp) + " mode=" + c.AddressResolveMode +
                " ip=" + c.IPAddress + " mask=" + c.Mask + " gw=" + c.Gateway + " dns=" + c.DNS);
    return lanResult;
  }
  Status ConfigureWlan(const NetworkWlanConfig& c) override {
    events_.Add("ConfigureWlan up=" + std::to_string(c.IsUp) + " mode=" + c.AddressResolveMode +
                " ssid=" + c.SSID + " password=" + c.Password + " key=" + c.KeyManagement +
                " ip=" + c.IPAddress);
    return wlanResult;
  }
  Result<NetworkAPState> GetAccessPointState() override { return fail("unused"); }
  Result<NetworkLanConfig> GetLanConfiguration() override { return fail("unused"); }
  Result<NetworkLanState> GetLanState() override { return fail("unused"); }
  Result<NetworkWlanConfig> GetWlanConfiguration() override { return fail("unused"); }
  Result<NetworkWlanState> GetWlanState() override { return fail("unused"); }
  Result<NetworkWlanScan> ScanWlan() override { return fail("unused"); }
  Status StartAccessPoint(const NetworkAPConfig&) override { return fail("unused"); }
  Status StopAccessPoint() override { return fail("unused"); }

  Status lanResult = ok();
  Status wlanResult = ok();

 private:
  EventList& events_;
};

class RecordingTimeSeries final : public storage::TimeSeriesAccessor {
 public:
  explicit RecordingTimeSeries(EventList& events) : events_(events) {}
  void AddVariable(int64_t, const std::string&, const GenericValue&, const std::string&,
                   Time) override {}
  Status DropDatabase() override {
    if (beforeDrop) beforeDrop();
    events_.Add("DropDatabase");
    return dropResult;
  }
  Result<bool> GetConnectionState() override { return true; }
  Result<model::Variable> GetLastVariable(int64_t, const std::string&) override {
    return model::Variable{};
  }
  Result<model::Variable> GetNearestVariable(int64_t, const std::string&, Time) override {
    return model::Variable{};
  }
  void GetVariables(int64_t, const std::string&, std::optional<Time>,
                    std::optional<Time>) override {}
  Status InitializeDatabase() override {
    events_.Add("InitializeDatabase");
    return initResult;
  }

  std::function<void()> beforeDrop;
  Status dropResult = ok();
  Status initResult = ok();

 private:
  EventList& events_;
};

}  // namespace zorian::service::testsupport
