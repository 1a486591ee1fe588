/*
 * Checks how the root is taken from the environment and how the paths are built below it; the path
 * test sets the root directly and so does not depend on the environment.
 */
#include "core/pkg/daemonpaths/daemon_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zorian::daemon {
namespace {

TEST(DaemonPaths, RootFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: ZORIAN_ROOT unset
    const char* root;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"/tmp/sim", "/tmp/sim"},
      {"/tmp/sim///", "/tmp/sim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // An unset variable and an empty one are separate cases, because getenv gives null for the
    // first and an empty string for the second; both must leave the root empty.
    if (c.value) {
      setenv("ZORIAN_ROOT", c.value, 1);
    } else {
      unsetenv("ZORIAN_ROOT");
    }
    EXPECT_EQ(DaemonPaths::FromEnvironment().root, c.root);
  }
  // The environment belongs to the whole process, so the last case's value is removed before other
  // tests run.
  unsetenv("ZORIAN_ROOT");
}

TEST(DaemonPaths, EveryDaemonsLogFileUnderTheRoot) {
  struct Case {
    std::string root;
    std::string name;
    std::string want;
  } cases[] = {
      {"", "transceiver-rs485.log", "/var/log/zorian/transceiver-rs485.log"},
      {"", "core.log", "/var/log/zorian/core.log"},
      {"/tmp/sim", "transceiver-dali.log", "/tmp/sim/var/log/zorian/transceiver-dali.log"},
      {"/tmp/sim", "transceiver-tcp.log", "/tmp/sim/var/log/zorian/transceiver-tcp.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.name);
    DaemonPaths paths{c.root};
    EXPECT_EQ(paths.LogFile(c.name), c.want);
  }
  DaemonPaths sim{"/tmp/sim"};
  // The core's log path is spelled out separately in CoreLogFile, so the two must be kept equal.
  EXPECT_EQ(sim.LogFile("core.log"), sim.CoreLogFile());
  EXPECT_EQ(sim.HardwareLogDir(), "/tmp/sim/var/log/zorian/hardware");
  EXPECT_EQ(sim.ConfigDir(), "/tmp/sim/etc/zorian/");
}

}  // namespace
}  // namespace zorian::daemon
