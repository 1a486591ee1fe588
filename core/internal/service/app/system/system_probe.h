#pragma once
// Readers of the kernel's views of the machine: network hardware addresses
// under sysfs, memory, uptime and CPU times under procfs, and file-system
// sizes. Roots are parameters so tests and the simulated board bring their
// own trees.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::service::system {

// The hardware address of a network interface, six lower-case two-digit
// hexadecimal groups separated by colons; "route ip+net: no such network
// interface" when the interface does not exist.
Result<std::string> InterfaceMac(const std::string& sysRoot, const std::string& name);

// The last six characters of eth0's address written without colons in upper case.
Result<std::string> ShortSerialNumber(const std::string& sysRoot);

struct MemInfo {
  int64_t totalKB = 0;
  int64_t activeKB = 0;
  int64_t availableKB = 0;
};
Result<MemInfo> ReadMemInfo(const std::string& procRoot);

// Seconds since boot, truncated.
Result<std::chrono::seconds> ReadUptime(const std::string& procRoot);

// Jiffies of all cores together, from the "cpu" line of <proc>/stat.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
Result<CpuTimes> ReadCpuTimes(const std::string& procRoot);
// Non-idle share between two readings in percent; 0 when no time passed.
double CpuUsagePercent(const CpuTimes& before, const CpuTimes& after);

struct DiskUsage {
  int64_t totalBytes = 0;
  int64_t usedBytes = 0;
};
Result<DiskUsage> ReadDiskUsage(const std::string& path);

// First capture of "Installed:\s*(.*)" in `apt-cache policy` output;
// "cannot get local version" without a match.
Result<std::string> ParseInstalledVersion(const std::string& policyOutput);

}  // namespace zorian::service::system
