/*
 * Runs GetSerialNumber against a temporary sysfs tree built for each case, covering normalised
 * addresses, a missing interface and malformed text. A null expected value means that the call
 * must fail.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/internal/identity/serial_number.h"

namespace zorian::hardwareutils {
namespace {

TEST(GetSerialNumberTest, Table) {
  struct Case {
    const char* name;
    const char* address;  // nullptr: no eth0
    const char* want;
  } cases[] = {
      {"upper case", "00:1A:2B:3C:4D:5E\n", "001a2b3c4d5e"},
      {"lower case", "de:ad:be:ef:00:01\n", "deadbeef0001"},
      {"no eth0", nullptr, nullptr},
      {"eight bytes", "00:11:22:33:44:55:66:77\n", nullptr},
      {"empty", "\n", nullptr},
      {"not hexadecimal", "zz:11:22:33:44:55\n", nullptr},
      {"trailing colon", "00:11:22:33:44:55:\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id and the case name keep trees of parallel runs and of other cases apart.
    auto root = std::filesystem::temp_directory_path() /
                ("zorian-sys-" + std::to_string(::getpid()) + "-" + c.name);
    std::filesystem::create_directories(root / "class/net/wlan0");
    // A second interface with a valid address is present in each case, so "no eth0" would wrongly
    // succeed if the code took whichever interface it found.
    std::ofstream(root / "class/net/wlan0/address") << "11:22:33:44:55:66\n";
    if (c.address) {
      std::filesystem::create_directories(root / "class/net/eth0");
      std::ofstream(root / "class/net/eth0/address") << c.address;
    }
    auto got = GetSerialNumber(root.string());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got);
    }
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace zorian::hardwareutils
