/*
 * Checks the probes mostly against small files written into a fresh temporary directory, which
 * serves as sysfs root in some tests and procfs root in others, so expected values can be exact.
 * The disk test asks the real file system and therefore checks only relations between the numbers.
 * One test reads a tree kept in the source directory. Tables of cases run the same assertions over
 * good and bad input.
 */
#include "core/internal/service/app/system/system_probe.h"

#include <gtest/gtest.h>

#include "core/internal/service/app/system/system_test_support.h"

namespace zorian::service::system {
namespace {

using testsupport::WriteText;
namespace fs = std::filesystem;

// Gives each test its own empty root_ and deletes it with its contents afterwards, so a file that
// a test does not write is really absent.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorian-probe-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(Probe, FixtureSysRootHasBothInterfaces) {
  const std::string sys = std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/sysroot";
  EXPECT_EQ(InterfaceMac(sys, "eth0").value(), "02:42:ac:11:3a:4b");
  EXPECT_EQ(InterfaceMac(sys, "wlan0").value(), "02:42:ac:11:3a:4c");
  EXPECT_EQ(ShortSerialNumber(sys).value(), "113A4B");
}

TEST_F(ProbeTest, InterfaceMac) {
  struct Case {
    std::string content;
    bool ok;
    std::string want;
  };
  // The rows sit on both sides of the six-group rule, with five and seven groups, and cover mixed
  // case, a missing newline, a non-hexadecimal digit and a blank line.
  const Case cases[] = {
      {"00:1A:2b:3C:4d:5E\n", true, "00:1a:2b:3c:4d:5e"},
      {"aa:bb:cc:dd:ee:ff", true, "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee\n", false, ""},
      {"aa:bb:cc:dd:ee:ff:00\n", false, ""},
      {"zz:bb:cc:dd:ee:ff\n", false, ""},
      {"\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(root_ / "class/net/eth0/address", c.content);
    auto got = InterfaceMac(root_.string(), "eth0");
    // ASSERT ends the test on a mismatch, so *got below is read only when there is a value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Only eth0 was written above, so wlan0 has no address file to open.
  auto missing = InterfaceMac(root_.string(), "wlan0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "route ip+net: no such network interface");
}

TEST_F(ProbeTest, ShortSerialIsUpperCaseLastSix) {
  WriteText(root_ / "class/net/eth0/address", "02:00:00:3a:4b:5c\n");
  EXPECT_EQ(ShortSerialNumber(root_.string()).value(), "3A4B5C");
}

TEST_F(ProbeTest, MemInfoAndUptime) {
  WriteText(root_ / "meminfo",
            "MemTotal:        1011212 kB\nMemFree:          123456 kB\n"
            "MemAvailable:     654321 kB\nActive:           222222 kB\n");
  // The fraction .99 tells truncation from rounding, which would give 12346.
  WriteText(root_ / "uptime", "12345.99 54321.00\n");
  auto mem = ReadMemInfo(root_.string());
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->totalKB, 1011212);
  EXPECT_EQ(mem->activeKB, 222222);
  EXPECT_EQ(mem->availableKB, 654321);
  EXPECT_EQ(ReadUptime(root_.string()).value(), std::chrono::seconds(12345));

  // Replaces the complete file: one of the three required keys is not enough.
  WriteText(root_ / "meminfo", "MemTotal: 1 kB\n");
  EXPECT_FALSE(ReadMemInfo(root_.string()));
  WriteText(root_ / "uptime", "garbage");
  EXPECT_FALSE(ReadUptime(root_.string()));
  EXPECT_FALSE(ReadCpuTimes(root_.string()));  // no stat file
}

TEST_F(ProbeTest, CpuUsage) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  WriteText(root_ / "stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  auto before = ReadCpuTimes(root_.string());
  ASSERT_TRUE(before);
  // 100 + 0 + 100 + 700 + 100 makes 1000; the guest value 50 is the ninth field and must not be
  // added again.
  EXPECT_EQ(before->total, 1000u);
  EXPECT_EQ(before->busy, 200u);
  WriteText(root_ / "stat", "cpu  250 0 150 850 150 0 0 0 50 0\n");
  auto after = ReadCpuTimes(root_.string());
  ASSERT_TRUE(after);
  // 200 busy of 400 jiffies.
  EXPECT_DOUBLE_EQ(CpuUsagePercent(*before, *after), 50.0);
  // Comparing a reading with itself covers the case of no elapsed jiffies, where a plain division
  // would be 0 by 0.
  EXPECT_DOUBLE_EQ(CpuUsagePercent(*after, *after), 0.0);
}

TEST_F(ProbeTest, DiskUsage) {
  auto d = ReadDiskUsage(root_.string());
  ASSERT_TRUE(d);
  EXPECT_GT(d->totalBytes, 0);
  EXPECT_GE(d->totalBytes, d->usedBytes);
  EXPECT_FALSE(ReadDiskUsage((root_ / "missing").string()));
}

TEST(Probe, InstalledVersion) {
  struct Case {
    std::string output;
    bool ok;
    std::string want;
  };
  // With nothing after the label, the next line's text is taken, because white space is skipped
  // across the line break. "(none)" passes through as ordinary text.
  const Case cases[] = {
      {"zorian:\n  Installed: 1.2.3-4\n  Candidate: 1.2.4\n", true, "1.2.3-4"},
      {"zorian:\n  Installed: (none)\n", true, "(none)"},
      {"zorian:\n  Installed:\n  Candidate: 2\n", true, "Candidate: 2"},
      {"Installed: last", true, "last"},
      {"N: Unable to locate package zorian\n", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParseInstalledVersion(c.output);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "cannot get local version");
    }
  }
}

}  // namespace
}  // namespace zorian::service::system
