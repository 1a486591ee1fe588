#pragma once
// The machine's package tools for tests of code that runs them: a
// scratch directory whose bin/ holds recording fakes of "dpkg" and
// "apt-get" (and the real grep, cat and sleep the fakes and the count
// need), and which becomes the whole PATH while the fixture lives. The real
// dpkg and apt-get are then out of reach: a missing fake fails to start
// instead of falling through to them (the tests run as root).
//
// Every call of a fake appends "<tool> <args>" to events.log. What a call
// prints and how it ends are files in the directory, named after the tool
// and the call: dpkg-list (dpkg -l), dpkg-configure (dpkg --configure -a),
// apt-get-update, apt-get-install; <name>.out (standard output), <name>.err
// (standard error), <name>.exit (exit status), <name>.sleep (seconds to wait
// first).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "core/pkg/utils/files.h"

namespace zorian::testing {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  return utils::ReadFile(path.string()).value_or("");
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A "dpkg -l" listing of installed, configured packages only.
inline constexpr const char* kCleanPackageList =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
    "||/ Name           Version      Architecture Description\n"
    "+++-==============-============-============-==============================\n"
    "ii  bash           5.2.15-2+b2  armhf        GNU Bourne Again SHell\n"
    "ii  zorian         1.4.0        armhf        zoRIAN gateway\n";

class RecordingPackageTools {
 public:
  RecordingPackageTools() {
    char pattern[] = "/tmp/zorian-updater-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(bin());
    for (const char* tool : {"grep", "cat", "sleep"}) {
      fs::create_symlink(fs::path("/bin") / tool, bin() / tool);
    }
    const std::string d = dir_.string();
    const std::string script =
        "#!/bin/bash\n"
        "tool=${0##*/}\n"
        "echo \"$tool $*\" >> " +
        d +
        "/events.log\n"
        "case \"$tool $*\" in\n"
        "  'dpkg -l') call=dpkg-list ;;\n"
        "  'dpkg --configure -a') call=dpkg-configure ;;\n"
        "  'apt-get update') call=apt-get-update ;;\n"
        "  'apt-get --yes install zorian') call=apt-get-install ;;\n"
        "  *) echo \"unexpected call: $tool $*\" >&2; exit 99 ;;\n"
        "esac\n"
        "knob=" +
        d +
        "/$call\n"
        "[ -f \"$knob.sleep\" ] && sleep \"$(cat \"$knob.sleep\")\"\n"
        "[ -f \"$knob.out\" ] && cat \"$knob.out\"\n"
        "[ -f \"$knob.err\" ] && cat \"$knob.err\" >&2\n"
        "[ -f \"$knob.exit\" ] && exit \"$(cat \"$knob.exit\")\"\n"
        "exit 0\n";
    for (const char* tool : {"dpkg", "apt-get"}) {
      WriteText(bin() / tool, script);
      ::chmod((bin() / tool).c_str(), 0755);
    }
    Set("dpkg-list.out", kCleanPackageList);

    if (const char* path = ::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~RecordingPackageTools() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RecordingPackageTools(const RecordingPackageTools&) = delete;
  RecordingPackageTools& operator=(const RecordingPackageTools&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path bin() const { return dir_ / "bin"; }
  void Set(const std::string& knob, const std::string& value) { WriteText(dir_ / knob, value); }
  // Takes a tool away, so that starting it fails.
  void Remove(const std::string& tool) { fs::remove(bin() / tool); }
  // Puts a tool of the test's own in place of the real one.
  void Replace(const std::string& tool, const std::string& body) {
    fs::remove(bin() / tool);
    WriteText(bin() / tool, "#!/bin/bash\n" + body);
    ::chmod((bin() / tool).c_str(), 0755);
  }
  // The calls of the fakes, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "events.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path dir_;
  std::string savedPath_;
};

}  // namespace zorian::testing
