/*
 * Turns kernel text files, a statvfs call and package tool output into typed values. Each reader
 * starts afresh from the root, path or text it is given and keeps nothing between calls, so
 * CpuUsagePercent depends on its caller holding on to an earlier ReadCpuTimes result. Input that
 * is absent or lacks a required value comes back as an error instead of a half-filled struct.
 * ShortSerialNumber builds on InterfaceMac and relies on its strict output format.
 */
#include "core/internal/service/app/system/system_probe.h"

#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"

namespace zorian::service::system {
namespace {

// isxdigit is undefined for negative values other than EOF, and a plain char can be negative,
// hence the cast.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<std::string> InterfaceMac(const std::string& sysRoot, const std::string& name) {
  std::ifstream in(sysRoot + "/class/net/" + name + "/address");
  if (!in) return fail("route ip+net: no such network interface");
  std::string address;
  std::getline(in, address);
  // On a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole string is
  // erased and the group count below rejects it.
  address.erase(address.find_last_not_of(utils::kAsciiSpace) + 1);
  std::string out;
  size_t groups = 0;
  for (size_t i = 0; i < address.size();) {
    // The length test comes first so that address[i + 1] is not read past the end.
    if (i + 2 > address.size() || !isHex(address[i]) || !isHex(address[i + 1]))
      return failf("invalid hardware address of {}: {:?}", name, address);
    if (!out.empty()) out += ':';
    out += utils::LowerChar(address[i]);
    out += utils::LowerChar(address[i + 1]);
    ++groups;
    i += 2;
    if (i < address.size()) {
      // A separator must have another group behind it: for "aa:" i is 2 and i + 1 equals the size
      // 3, so the address is refused.
      if (address[i] != ':' || i + 1 == address.size())
        return failf("invalid hardware address of {}: {:?}", name, address);
      ++i;
    }
  }
  if (groups != 6) return failf("hardware address of {} is {} bytes long, not 6", name, groups);
  return out;
}

Result<std::string> ShortSerialNumber(const std::string& sysRoot) {
  std::string mac = TRY(InterfaceMac(sysRoot, "eth0"));
  std::string serial;
  for (char c : mac) {
    if (c != ':') serial += utils::UpperChar(c);
  }
  // Cannot underflow, since InterfaceMac succeeds only with six groups, which makes 12 digits
  // here: 0242AC113A4B gives 113A4B.
  return serial.substr(serial.size() - 6);
}

Result<MemInfo> ReadMemInfo(const std::string& procRoot) {
  std::string text = TRY(utils::ReadFile(procRoot + "/meminfo"));
  MemInfo info;
  bool total = false, active = false, available = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    int64_t value = 0;
    std::istringstream rest(line.substr(colon + 1));
    if (!(rest >> value)) continue;
    // Keys are compared whole, so a line such as Active(anon) does not overwrite Active.
    if (key == "MemTotal") info.totalKB = value, total = true;
    if (key == "Active") info.activeKB = value, active = true;
    if (key == "MemAvailable") info.availableKB = value, available = true;
  }
  // The flags tell a missing line from a value that really is 0.
  if (!total || !active || !available)
    return failf("{}/meminfo: missing MemTotal, Active or MemAvailable", procRoot);
  return info;
}

Result<std::chrono::seconds> ReadUptime(const std::string& procRoot) {
  std::string text = TRY(utils::ReadFile(procRoot + "/uptime"));
  std::istringstream in(text);
  double seconds = 0;
  if (!(in >> seconds) || seconds < 0) return failf("{}/uptime: no uptime in {:?}", procRoot, text);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

Result<CpuTimes> ReadCpuTimes(const std::string& procRoot) {
  std::string text = TRY(utils::ReadFile(procRoot + "/stat"));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is already
    // counted in user and nice.
    std::vector<uint64_t> v;
    uint64_t x;
    while (v.size() < 8 && fields >> x) v.push_back(x);
    // Idle is the fourth field, and busy cannot be derived without it. Later fields may be absent
    // and count as 0, which also keeps v[4] valid.
    if (v.size() < 4) return failf("{}/stat: short cpu line", procRoot);
    v.resize(8, 0);
    CpuTimes t;
    for (auto n : v) t.total += n;
    // Waiting for I/O counts as idle: a total of 1000 with idle 700 and iowait 100 leaves 200
    // busy.
    t.busy = t.total - v[3] - v[4];
    return t;
  }
  return failf("{}/stat: no cpu line", procRoot);
}

double CpuUsagePercent(const CpuTimes& before, const CpuTimes& after) {
  // Also keeps the unsigned subtraction from wrapping and the division from having a zero divisor.
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  double percent = busy / total * 100;
  // If idle or iowait steps back, busy grows faster than total: 15 busy out of 10 would be 150 and
  // is cut to 100.
  return percent > 100 ? 100 : percent;
}

Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return failf("statvfs {}: {}", path, std::strerror(errno));
  DiskUsage d;
  // f_blocks and f_bfree are counted in f_frsize units; f_bsize is the fallback when that is 0.
  auto block = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  d.totalBytes = static_cast<int64_t>(st.f_blocks) * block;
  // f_bfree includes blocks reserved for privileged users, so those do not count as used.
  d.usedBytes = (static_cast<int64_t>(st.f_blocks) - static_cast<int64_t>(st.f_bfree)) * block;
  return d;
}

Result<std::string> ParseInstalledVersion(const std::string& policyOutput) {
  static constexpr std::string_view kLabel = "Installed:";
  auto pos = policyOutput.find(kLabel);
  if (pos == std::string::npos) return fail("cannot get local version");
  size_t i = pos + kLabel.size();
  // \s also crosses line breaks, as the pattern does.
  while (i < policyOutput.size() &&
         (policyOutput[i] == ' ' || policyOutput[i] == '\t' || policyOutput[i] == '\n' ||
          policyOutput[i] == '\r' || policyOutput[i] == '\f'))
    ++i;
  // When the label ends the text, i equals the size and the result is an empty string, not an
  // error.
  auto end = policyOutput.find('\n', i);
  return policyOutput.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace zorian::service::system
