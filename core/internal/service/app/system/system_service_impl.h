#pragma once
// SystemServiceImpl: the one SystemService of the core daemon.
//
// Threads: request tasks, start-up and the time-zone synchroniser call it at
// once. mu_ guards the hardware revision, the firmware version and the task
// list; it is never held across an HTTP request or a command run. cpuMu_
// guards the CPU times of the last status. The healthy flag is atomic. The
// support session is the SupportTunnel's, under its own lock. The reboot
// task is a thread, joined when the service is destroyed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/service/network_service.h"
#include "core/internal/service/system_service.h"
#include "core/internal/service/app/system/support_tunnel.h"
#include "core/internal/service/app/system/system_probe.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/internal/service/zorian_ipc_service.h"
#include "core/internal/storage/accessor.h"
#include "core/internal/storage/outside_access.h"
#include "core/internal/storage/time_series_accessor.h"
#include "core/pkg/config/configuration.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/process/process_runner.h"

namespace zorian::service {

// The transceiver daemons as system services, in the order they are
// stopped and started.
inline constexpr const char* kTransceiverServices[] = {
    "zorian-transceiver-rs485", "zorian-transceiver-tcp", "zorian-transceiver-dali"};

inline constexpr const char* kUpdaterPath = "/usr/local/bin/zorian/zorian-updater";

// The channel of an update level: "cecert" in CE test mode, "develop" for
// "nightly", otherwise the level unchanged.
std::string UpdateChannel(const std::string& updateLevel, bool ceTestMode);
// The channels the updater is ever started with.
bool IsKnownUpdateChannel(const std::string& channel);

struct SystemServiceOptions {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  // File system whose size the status reports.
  std::string rootPath = "/";
  // The support server's host keys; empty: "known_hosts" beside the support key.
  std::string supportKnownHostsPath;
  // Time limit of each request to the update and support servers.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // Time limit of each command (apt-cache, dpkg, service, timedatectl, reboot).
  std::chrono::milliseconds commandTimeout{std::chrono::minutes(2)};
  std::chrono::milliseconds rebootDelay{std::chrono::seconds(2)};
  // The reboot task's delay; empty: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct SystemServiceDeps {
  storage::Accessor& dbAccessor;
  storage::TimeSeriesAccessor& timeSeriesAccessor;
  // Absent when no cloud synchronisation is configured: every update is
  // reported to the cloud first, so updates then fail before anything starts.
  VimbrelSyncService* syncService = nullptr;
  NetworkService& networkService;
  ZorianIPCService* ipcService = nullptr;  // kept, not used here
  ProcessRunner& runner;
  httpclient::Client& httpClient;
  // Told when a support tunnel, which forwards the database port, opens and
  // once it has closed; absent when nothing keeps rows in memory.
  storage::OutsideAccess* outsideAccess = nullptr;
};

class SystemServiceImpl final : public SystemService {
 public:
  // Every dependency must outlive the service.
  SystemServiceImpl(const config::Configuration& config, SystemServiceDeps deps,
                    SystemServiceOptions options = {});
  ~SystemServiceImpl() override;
  SystemServiceImpl(const SystemServiceImpl&) = delete;
  SystemServiceImpl& operator=(const SystemServiceImpl&) = delete;

  Result<UpdateCheckResult> CheckForUpdates() override;
  Result<SystemHardwareCapabilities> GetHardwareCapabilities() override;
  SupportSession GetSupportSession() override;
  Result<bool> GetSystemHealth() override;
  Result<SystemInfo> GetSystemInfo() override;
  Result<SystemStatus> GetSystemStatus() override;
  Status PerformFactoryReset() override;
  Status PerformUpdate() override;
  void RestartZorian() override;
  void SetHardwareRevision(const model::HardwareRevision& revision) override;
  void SetSystemHealthy(bool healthy) override;
  Status SetTimezone(const std::string& zone) override;
  Result<SupportSession> StartSupportSession() override;
  Status StopSupportSession() override;

  // Never fail; each failure is logged and the next service follows.
  void StopTransceiverServices();
  void StartTransceiverServices();

 private:
  Result<std::string> readFirmwareVersion();
  Result<RunResult> run(std::vector<std::string> argv);

  storage::Accessor& dbAccessor_;
  storage::TimeSeriesAccessor& timeSeriesAccessor_;
  VimbrelSyncService* syncService_;
  NetworkService& networkService_;
  ZorianIPCService* ipcService_;
  ProcessRunner& runner_;
  httpclient::Client& httpClient_;
  SystemServiceOptions options_;

  const std::string updateServer_;
  const bool ceTestMode_;

  std::atomic<bool> isSystemHealthy_{false};

  std::mutex mu_;
  model::HardwareRevision hardwareRevision_;
  std::string firmwareVersion_;
  std::vector<std::thread> tasks_;  // reboot tasks

  std::mutex cpuMu_;  // guards lastCpu_
  system::CpuTimes lastCpu_;

  SupportTunnel supportTunnel_;
};

}  // namespace zorian::service
