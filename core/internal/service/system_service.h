#pragma once
// SystemService: the gateway as a machine (identity, versions, resource
// usage, the healthy flag, board capabilities, time zone, reboot, factory
// reset), its firmware updates and the maker's support tunnel.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/internal/model/hardware_revision.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service {

struct SystemInfo {
  std::string SerialNumber;
  std::string LANMac;
  std::string WLANMac;
  std::string FirmwareVersion;
  std::string HardwareVersion;
  bool operator==(const SystemInfo&) const = default;
};

struct SystemStatus {
  double CPUUsage = 0;   // percent
  int64_t RAMTotal = 0;  // kilobytes
  int64_t RAMUsed = 0;
  int64_t RAMFree = 0;
  int64_t HDDTotal = 0;  // bytes
  int64_t HDDUsed = 0;
  std::chrono::seconds Uptime{0};
  bool operator==(const SystemStatus&) const = default;
};

using hardwarecaps::SystemHardwareCapabilities;

struct UpdateCheckResult {
  std::string Repo;
  std::string NewVersion;
  std::string CurrentVersion;
  bool CanUpgrade = false;
  bool operator==(const UpdateCheckResult&) const = default;
};

struct SupportSession {
  bool Active = false;
  pid_t PID = 0;
  int SSHPort = 0;
  int HTTPPort = 0;
  int MysqlPort = 0;
  std::string SessionID;
  Time CreatedAt;
  bool operator==(const SupportSession&) const = default;
};

class SystemService {
 public:
  virtual ~SystemService() = default;

  virtual Result<UpdateCheckResult> CheckForUpdates() = 0;
  virtual Result<SystemHardwareCapabilities> GetHardwareCapabilities() = 0;
  // A copy of the current record; all zero when none was started.
  virtual SupportSession GetSupportSession() = 0;
  // Never fails.
  virtual Result<bool> GetSystemHealth() = 0;
  virtual Result<SystemInfo> GetSystemInfo() = 0;
  virtual Result<SystemStatus> GetSystemStatus() = 0;
  virtual Status PerformFactoryReset() = 0;
  virtual Status PerformUpdate() = 0;
  // Returns at once; the reboot follows after a short delay.
  virtual void RestartZorian() = 0;
  virtual void SetHardwareRevision(const model::HardwareRevision& revision) = 0;
  virtual void SetSystemHealthy(bool healthy) = 0;
  virtual Status SetTimezone(const std::string& zone) = 0;
  // ErrSupportSessionAlreadyStarted (unwrapped) while a session is active.
  virtual Result<SupportSession> StartSupportSession() = 0;
  // ErrSupportSessionNotStarted (unwrapped) when none is active.
  virtual Status StopSupportSession() = 0;
};

}  // namespace zorian::service
