/*
 * Implements the system service by combining the probes, external commands, the databases and the
 * network service. Commands awaited for their result go through run(), while the updater is
 * started detached and a reboot waits on a background thread. Three kinds of state are shared
 * between requests: mu_ guards the firmware version, hardware revision and task list, cpuMu_
 * guards the last CPU reading, and the health flag is read and written without either lock. An
 * update goes from the configured level to a channel, then to a version check, a report to the
 * cloud and finally the updater.
 */
#include "core/internal/service/app/system/system_service_impl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {
namespace {

struct ChannelDocument {
  std::string develop, staging, release, nightly, cecert;
};

// A JSON null body counts as a document with no versions, and a null or absent member leaves its
// string empty. Another JSON type in a member makes get throw, which is turned into an error here
// so that no exception reaches the caller.
Result<ChannelDocument> decodeChannels(const std::string& body) {
  auto j = TRY(json::Parse(body));
  ChannelDocument doc;
  if (j.is_null()) return doc;
  if (!j.is_object()) return fail("json: cannot unmarshal update channels: not an object");
  try {
    auto member = [&](const char* key, std::string& out) {
      // contains is asked first because operator[] on a mutable JSON object inserts a missing key.
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    member("develop", doc.develop);
    member("staging", doc.staging);
    member("release", doc.release);
    member("nightly", doc.nightly);
    member("cecert", doc.cecert);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: cannot unmarshal update channels: {}", e.what());
  }
  return doc;
}

}  // namespace

// Test mode wins over the configured level: "nightly" gives "develop" normally but "cecert" in
// test mode. Other levels pass through unchecked, so a caller that acts on the result has to ask
// IsKnownUpdateChannel.
std::string UpdateChannel(const std::string& updateLevel, bool ceTestMode) {
  if (ceTestMode) return "cecert";
  if (updateLevel == "nightly") return "develop";
  return updateLevel;
}

// "nightly" is absent because UpdateChannel has already mapped it to "develop"; an empty string is
// refused too.
bool IsKnownUpdateChannel(const std::string& channel) {
  return channel == "release" || channel == "staging" || channel == "develop" ||
         channel == "cecert";
}

// Members are initialised in declaration order, not in the order written here, so options_ has to
// be declared before supportTunnel_, which reads its paths and timeout. The options parameter
// itself has been moved from by then.
SystemServiceImpl::SystemServiceImpl(const config::Configuration& config, SystemServiceDeps deps,
                                     SystemServiceOptions options)
    : dbAccessor_(deps.dbAccessor),
      timeSeriesAccessor_(deps.timeSeriesAccessor),
      syncService_(deps.syncService),
      networkService_(deps.networkService),
      ipcService_(deps.ipcService),
      runner_(deps.runner),
      httpClient_(deps.httpClient),
      options_(std::move(options)),
      updateServer_(config.UpdateServer),
      ceTestMode_(config.CETestMode),
      supportTunnel_(deps.runner, deps.httpClient,
                     SupportTunnelSettings{.supportServer = config.SupportServer,
                                           .sshPort = config.SupportServerPort,
                                           .user = config.SupportUser,
                                           .keyPath = config.SupportKeyPath,
                                           .knownHostsPath = options_.supportKnownHostsPath,
                                           .sysRoot = options_.sysRoot,
                                           .requestTimeout = options_.requestTimeout},
                     deps.outsideAccess) {
  (void)ipcService_;
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  // CPU usage of the first status request counts from here.
  if (auto cpu = system::ReadCpuTimes(options_.procRoot)) lastCpu_ = *cpu;
  // Failure is only a warning, so the service still starts; GetSystemInfo tries again while the
  // version is empty.
  if (auto version = readFirmwareVersion()) {
    firmwareVersion_ = *version;
  } else {
    log::Warningf("cannot read firmware version: {}", version.error().message());
  }
}

// The tasks use this, so they must finish before the members go away. The list is swapped out
// under the lock and joined without it, so a task needing mu_ could not deadlock here. Destruction
// during a pending reboot waits for the delay and the command.
SystemServiceImpl::~SystemServiceImpl() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

// There are two levels of failure: the returned Result tells whether the command could be run, and
// ExitError() or Succeeded() on its value tells how it ended. Callers that need success have to
// check both.
Result<RunResult> SystemServiceImpl::run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.timeout = options_.commandTimeout;
  return runner_.Run(o);
}

Result<std::string> SystemServiceImpl::readFirmwareVersion() {
  auto result = TRY(run({"apt-cache", "policy", "zorian"}));
  TRY(result.ExitError());
  return system::ParseInstalledVersion(result.output);
}

// ---- information --------------------------------------------------------------------

Result<SystemInfo> SystemServiceImpl::GetSystemInfo() {
  std::string lan = TRY(system::InterfaceMac(options_.sysRoot, "eth0"));
  std::string wlan = TRY(system::InterfaceMac(options_.sysRoot, "wlan0"));
  std::string version;
  {
    // The lock covers only the copy, so other requests are not held up while apt-cache runs below.
    std::lock_guard lock(mu_);
    version = firmwareVersion_;
  }
  if (version.empty()) {
    version = TRY(readFirmwareVersion());
    std::lock_guard lock(mu_);
    // Two requests may both have found the cache empty; the first to store wins. Once filled, the
    // cache is not refreshed here.
    if (firmwareVersion_.empty()) firmwareVersion_ = version;
  }
  SystemInfo info;
  info.SerialNumber = TRY(system::ShortSerialNumber(options_.sysRoot));
  info.LANMac = lan;
  info.WLANMac = wlan;
  info.FirmwareVersion = version;
  std::lock_guard lock(mu_);
  info.HardwareVersion = hardwareRevision_.value;
  return info;
}

Result<SystemStatus> SystemServiceImpl::GetSystemStatus() {
  SystemStatus status;
  auto mem = TRY(system::ReadMemInfo(options_.procRoot));
  status.RAMTotal = mem.totalKB;
  // Used and free come from separate kernel figures, Active and MemAvailable, and need not add up
  // to the total: 222222 and 654321 kB make 876543 of 1011212. Disk sizes below are in bytes, not
  // kB.
  status.RAMUsed = mem.activeKB;
  status.RAMFree = mem.availableKB;
  status.Uptime = TRY(system::ReadUptime(options_.procRoot));
  auto cpu = TRY(system::ReadCpuTimes(options_.procRoot));
  {
    // Comparing with the old reading and replacing it form one step. Usage therefore covers the
    // time since the previous status request, whoever made it.
    std::lock_guard lock(cpuMu_);
    status.CPUUsage = system::CpuUsagePercent(lastCpu_, cpu);
    lastCpu_ = cpu;
  }
  auto disk = TRY(system::ReadDiskUsage(options_.rootPath));
  status.HDDTotal = disk.totalBytes;
  status.HDDUsed = disk.usedBytes;
  return status;
}

Result<bool> SystemServiceImpl::GetSystemHealth() { return isSystemHealthy_.load(); }

void SystemServiceImpl::SetSystemHealthy(bool healthy) { isSystemHealthy_.store(healthy); }

void SystemServiceImpl::SetHardwareRevision(const model::HardwareRevision& revision) {
  std::lock_guard lock(mu_);
  hardwareRevision_ = revision;
}

Result<SystemHardwareCapabilities> SystemServiceImpl::GetHardwareCapabilities() {
  std::string revision;
  {
    std::lock_guard lock(mu_);
    revision = hardwareRevision_.value;
  }
  return hardwarecaps::CapabilitiesForRevision(revision);
}

// ---- operations ---------------------------------------------------------------------

void SystemServiceImpl::RestartZorian() {
  // mu_ protects the task list against other callers and the destructor. The thread sleeps first,
  // so this method returns before the reboot command is run.
  std::lock_guard lock(mu_);
  tasks_.emplace_back([this] {
    options_.sleep(options_.rebootDelay);
    auto result = run({"reboot"});
    (void)result;
  });
}

Status SystemServiceImpl::SetTimezone(const std::string& zone) {
  // The first check covers a command that could not be run, the return below one that ran and
  // failed.
  auto result = TRY(run({"timedatectl", "set-timezone", zone}));
  return result.ExitError();
}

void SystemServiceImpl::StopTransceiverServices() {
  // Both levels of failure are folded into one Status and logged, so one service that will not
  // stop does not keep the loop from the next.
  for (const char* name : kTransceiverServices) {
    auto result = run({"service", name, "stop"});
    Status status = result ? result->ExitError() : Status(fail(result.error()));
    if (!status) log::Errorf("cannot stop transceiver {}: {}", name, status.error().message());
  }
}

void SystemServiceImpl::StartTransceiverServices() {
  for (const char* name : kTransceiverServices) {
    auto result = run({"service", name, "start"});
    Status status = result ? result->ExitError() : Status(fail(result.error()));
    if (!status) log::Errorf("cannot start transceiver {}: {}", name, status.error().message());
  }
}

Status SystemServiceImpl::PerformFactoryReset() {
  // The transceiver services are stopped before the stores are emptied and started again after
  // storage and network are set up, so they do not run against half-reset data.
  StopTransceiverServices();
  TRY(dbAccessor_.ResetDatabase());
  TRY(timeSeriesAccessor_.DropDatabase());
  TRY(timeSeriesAccessor_.InitializeDatabase());
  TRY(networkService_.ConfigureWlan(NetworkWlanConfig{}));
  NetworkLanConfig lan;
  lan.IsUp = true;
  lan.AddressResolveMode = std::string(kAddressResolveDhcp);
  TRY(networkService_.ConfigureLan(lan));
  StartTransceiverServices();
  return ok();
}

// ---- firmware updates ---------------------------------------------------------------

Result<UpdateCheckResult> SystemServiceImpl::CheckForUpdates() {
  httpclient::Request request;
  request.url = fmt::format("{}/update64/", updateServer_);
  request.timeout = options_.requestTimeout;
  auto response = TRY(httpClient_.Do(request));
  auto channels = TRY(decodeChannels(response.body));
  auto config = TRY(dbAccessor_.GetZorianConfiguration());
  std::string channel = UpdateChannel(config.UpdateLevel, ceTestMode_);
  // Asks apt-cache again and leaves firmwareVersion_ aside, since the cached value may predate a
  // package change.
  auto policy = TRY(run({"apt-cache", "policy", "zorian"}));
  TRY(policy.ExitError());
  std::string installed = TRY(system::ParseInstalledVersion(policy.output));

  // At most one line matches. If the channel has no version, newVersion stays empty, which dpkg's
  // lt ranks before any version, so CanUpgrade becomes false.
  std::string newVersion;
  if (channel == "cecert") newVersion = channels.cecert;
  if (channel == "develop") newVersion = channels.develop;
  if (channel == "release") newVersion = channels.release;
  if (channel == "staging") newVersion = channels.staging;

  // The exit status is the answer here, so a non-zero one is not treated as an error: 1.2.3-4
  // against 1.2.4 exits with 0 and sets CanUpgrade.
  auto compared = TRY(run({"dpkg", "--compare-versions", installed, "lt", newVersion}));
  UpdateCheckResult result;
  result.Repo = channel;
  result.NewVersion = newVersion;
  result.CurrentVersion = installed;
  result.CanUpgrade = compared.Succeeded();
  return result;
}

Status SystemServiceImpl::PerformUpdate() {
  auto config = TRY(dbAccessor_.GetZorianConfiguration());
  auto check = TRY(CheckForUpdates());
  // The test is for equality and does not use CanUpgrade, so a channel offering a lower version
  // also leads to an update.
  if (check.CurrentVersion == check.NewVersion) {
    return fail("no need for update, new version already installed");
  }
  std::string channel = UpdateChannel(config.UpdateLevel, ceTestMode_);
  // The updater installs whatever the named channel serves: only the
  // channels it knows are ever handed to it.
  if (!IsKnownUpdateChannel(channel)) return failf("invalid update channel: {}", channel);
  // The pointer may be null and is checked before anything is reported or started.
  if (syncService_ == nullptr) return fail("cloud synchronisation service not available");
  // Reporting comes before the start, and a failed report ends the update with the updater not
  // launched.
  TRY(syncService_->ReportFirmwareUpgrade(check.Repo, check.CurrentVersion, check.NewVersion));
  std::vector<std::string> argv{kUpdaterPath, "update", "-r", channel};
  TRY(runner_.StartDetached(argv));
  log::Debugf("started update with command: {} [{}]", kUpdaterPath, fmt::join(argv, " "));
  // Reached only once the updater has started, not finished. The flag stays false until
  // SetSystemHealthy(true) is called.
  isSystemHealthy_.store(false);
  return ok();
}

// ---- support session ----------------------------------------------------------------

SupportSession SystemServiceImpl::GetSupportSession() { return supportTunnel_.Session(); }

// The support calls forward to supportTunnel_ without taking mu_; the tunnel holds the session and
// the settings given to it in the constructor.
Result<SupportSession> SystemServiceImpl::StartSupportSession() { return supportTunnel_.Start(); }

Status SystemServiceImpl::StopSupportSession() { return supportTunnel_.Stop(); }

}  // namespace zorian::service
