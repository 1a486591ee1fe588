#include "core/pkg/simulation/simulation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zorian::daemon {
namespace {

// Only a named directory selects the simulated board: an empty setting is a
// real gateway, so a stray "ZORIAN_SIMULATION=" never hides missing devices.
TEST(Simulation, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: ZORIAN_SIMULATION unset
    std::optional<std::string> directory;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/tmp/board", "/tmp/board"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("ZORIAN_SIMULATION", c.value, 1);
    } else {
      unsetenv("ZORIAN_SIMULATION");
    }
    auto got = SimulationFromEnvironment();
    ASSERT_EQ(got.has_value(), c.directory.has_value());
    if (got) {
      EXPECT_EQ(got->directory, *c.directory);
    }
  }
  unsetenv("ZORIAN_SIMULATION");
}

}  // namespace
}  // namespace zorian::daemon
