/*
 * Checks that BoardFor, given a simulation, returns device and tool paths below the simulation
 * directory, first with a fake udevadm in place and then without one.
 */
#include "transceiver-rs485/daemon/rs485_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorian::rs485 {
namespace {

namespace fs = std::filesystem;

TEST(RS485BoardTest, SimulationKeepsEveryDeviceAndToolBelowItsDirectory) {
  fs::path dir = fs::temp_directory_path() / ("zorian-rs485-board-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tools/usr/bin");
  {
    std::ofstream fake(dir / "tools/usr/bin/udevadm");
    // The script only has to exist: the test compares its path and does not run it.
    fake << "#!/bin/sh\n";
  }
  fs::permissions(dir / "tools/usr/bin/udevadm", fs::perms::owner_all);
  daemon::Simulation simulation{dir.string()};
  ProcessRunnerImpl runner(simulation.ToolRoot());

  auto board = BoardFor(simulation, runner);
  EXPECT_EQ(board.onboardDevice, dir.string() + "/dev/ttyAMA0");
  EXPECT_EQ(board.usbSerial.sysfsRoot, dir.string() + "/sys");
  EXPECT_EQ(board.usbSerial.devRoot, dir.string() + "/dev");
  EXPECT_EQ(board.usbSerial.udevadm, dir.string() + "/tools/usr/bin/udevadm");
  // These are the two lines the dispatcher looks up by name, GPIO26 for the terminator and GPIO23
  // for the A/B swap.
  for (const char* line : {"GPIO26", "GPIO23"}) EXPECT_TRUE(board.gpio->FindLine(line)) << line;

  // Without a fake udevadm the listing gets a path that is not there, never
  // the machine's own.
  fs::remove(dir / "tools/usr/bin/udevadm");
  // The runner is the same as before, so the missing file is the only difference between the two
  // boards.
  auto bare = BoardFor(simulation, runner);
  EXPECT_TRUE(bare.usbSerial.udevadm.starts_with(dir.string())) << bare.usbSerial.udevadm;
  EXPECT_FALSE(fs::exists(bare.usbSerial.udevadm));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorian::rs485
