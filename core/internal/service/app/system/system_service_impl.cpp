#include "core/internal/service/app/system/system_service_impl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }

bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    if (!isAlnum(host[i]) && host[i] != '-') return false;
    ++label;
  }
  return true;
}

bool isIPv6Literal(const std::string& text) {
  if (text.size() < 2) return false;
  for (char c : text) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  }
  return text.find(':') != std::string::npos;
}

// The exit state as the tunnel's log lines print it.
std::string exitState(const RunResult& r) {
  if (r.signaled) return r.ExitError().error().message();
  return fmt::format("exit status {}", r.exitCode);
}

std::string formatSession(const SupportSession& s) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", s.Active, s.PID, s.SSHPort, s.HTTPPort,
                     s.MysqlPort, s.SessionID, s.CreatedAt.FormatRFC3339());
}

struct ChannelDocument {
  std::string develop, staging, release, nightly, cecert;
};

Result<ChannelDocument> decodeChannels(const std::string& body) {
  auto j = TRY(json::Parse(body));
  ChannelDocument doc;
  if (j.is_null()) return doc;
  if (!j.is_object()) return fail("json: cannot unmarshal update channels: not an object");
  try {
    auto member = [&](const char* key, std::string& out) {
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

struct PortAnswer {
  int sshPort = 0, httpPort = 0, mysqlPort = 0;
};

Result<PortAnswer> decodePorts(const std::string& body) {
  auto j = TRY(json::Parse(body));
  PortAnswer ports;
  if (j.is_null()) return ports;
  if (!j.is_object()) return fail("json: cannot unmarshal support ports: not an object");
  try {
    auto member = [&](const char* key, int& out) {
      if (!j.contains(key) || j[key].is_null()) return;
      if (!j[key].is_number_integer())
        throw nlohmann::json::type_error::create(302, "not an integer", nullptr);
      out = j[key].get<int>();
    };
    member("sshPort", ports.sshPort);
    member("httpPort", ports.httpPort);
    member("mysqlPort", ports.mysqlPort);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: cannot unmarshal support ports: {}", e.what());
  }
  return ports;
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string UpdateChannel(const std::string& updateLevel, bool ceTestMode) {
  if (ceTestMode) return "cecert";
  if (updateLevel == "nightly") return "develop";
  return updateLevel;
}

bool IsKnownUpdateChannel(const std::string& channel) {
  return channel == "release" || channel == "staging" || channel == "develop" ||
         channel == "cecert";
}

bool IsValidSupportUser(const std::string& user) {
  if (user.empty() || user.size() > 32) return false;
  if (!(isLower(user[0]) || user[0] == '_')) return false;
  for (char c : user) {
    if (!(isLower(c) || isDigit(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

Result<std::string> SupportHost(const std::string& supportServer) {
  auto invalid = [&] { return failf("invalid support server: {:?}", supportServer); };
  std::string host = supportServer;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return invalid();
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return invalid();
      port = host.substr(close + 2);
      if (port.empty()) return invalid();
    }
    host = host.substr(1, close - 1);
    if (!isIPv6Literal(host)) return invalid();
  } else {
    auto colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return invalid();
    }
    if (!isHostName(host)) return invalid();
  }
  for (char c : port) {
    if (!isDigit(c)) return invalid();
  }
  if (port.size() > 5) return invalid();
  return host;
}

SystemServiceImpl::SystemServiceImpl(const config::Configuration& config, SystemServiceDeps deps,
                                     SystemServiceOptions options)
    : dbAccessor_(deps.dbAccessor),
      timeSeriesAccessor_(deps.timeSeriesAccessor),
      syncService_(deps.syncService),
      networkService_(deps.networkService),
      ipcService_(deps.ipcService),
      runner_(deps.runner),
      httpClient_(deps.httpClient),
      outsideAccess_(deps.outsideAccess),
      options_(std::move(options)),
      supportServer_(config.SupportServer),
      updateServer_(config.UpdateServer),
      supportServerPort_(config.SupportServerPort),
      supportUser_(config.SupportUser),
      supportKeyPath_(config.SupportKeyPath),
      ceTestMode_(config.CETestMode) {
  (void)ipcService_;
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  if (options_.supportKnownHostsPath.empty()) {
    options_.supportKnownHostsPath = directoryOf(supportKeyPath_) + "/known_hosts";
  }
  // CPU usage of the first status request counts from here.
  if (auto cpu = system::ReadCpuTimes(options_.procRoot)) lastCpu_ = *cpu;
  if (auto version = readFirmwareVersion()) {
    firmwareVersion_ = *version;
  } else {
    log::Warningf("cannot read firmware version: {}", version.error().message());
  }
}

SystemServiceImpl::~SystemServiceImpl() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // A tunnel must not outlive the service whose waiter watches it.
    if (sshCommand_ && currentSession_.Active) (void)sshCommand_->Kill();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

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
    std::lock_guard lock(mu_);
    version = firmwareVersion_;
  }
  if (version.empty()) {
    version = TRY(readFirmwareVersion());
    std::lock_guard lock(mu_);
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
  status.RAMUsed = mem.activeKB;
  status.RAMFree = mem.availableKB;
  status.Uptime = TRY(system::ReadUptime(options_.procRoot));
  auto cpu = TRY(system::ReadCpuTimes(options_.procRoot));
  {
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
  std::lock_guard lock(mu_);
  tasks_.emplace_back([this] {
    options_.sleep(options_.rebootDelay);
    auto result = run({"reboot"});
    (void)result;
  });
}

Status SystemServiceImpl::SetTimezone(const std::string& zone) {
  auto result = TRY(run({"timedatectl", "set-timezone", zone}));
  return result.ExitError();
}

void SystemServiceImpl::StopTransceiverServices() {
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
  auto policy = TRY(run({"apt-cache", "policy", "zorian"}));
  TRY(policy.ExitError());
  std::string installed = TRY(system::ParseInstalledVersion(policy.output));

  std::string newVersion;
  if (channel == "cecert") newVersion = channels.cecert;
  if (channel == "develop") newVersion = channels.develop;
  if (channel == "release") newVersion = channels.release;
  if (channel == "staging") newVersion = channels.staging;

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
  if (check.CurrentVersion == check.NewVersion) {
    return fail("no need for update, new version already installed");
  }
  std::string channel = UpdateChannel(config.UpdateLevel, ceTestMode_);
  // The updater installs whatever the named channel serves: only the
  // channels it knows are ever handed to it.
  if (!IsKnownUpdateChannel(channel)) return failf("invalid update channel: {}", channel);
  if (syncService_ == nullptr) return fail("cloud synchronisation service not available");
  TRY(syncService_->ReportFirmwareUpgrade(check.Repo, check.CurrentVersion, check.NewVersion));
  std::vector<std::string> argv{kUpdaterPath, "update", "-r", channel};
  TRY(runner_.StartDetached(argv));
  log::Debugf("started update with command: {} [{}]", kUpdaterPath, fmt::join(argv, " "));
  isSystemHealthy_.store(false);
  return ok();
}

// ---- support session ----------------------------------------------------------------

SupportSession SystemServiceImpl::GetSupportSession() {
  std::lock_guard lock(mu_);
  return currentSession_;
}

Result<SupportSession> SystemServiceImpl::StartSupportSession() {
  std::string serial = TRY(system::ShortSerialNumber(options_.sysRoot));
  {
    std::unique_lock lock(mu_);
    startDone_.wait(lock, [this] { return !sessionStarting_; });
    if (currentSession_.Active) return fail(ErrSupportSessionAlreadyStarted);
    sessionStarting_ = true;
  }
  // The reservation keeps a second start waiting while this one talks to the
  // support server without the lock.
  struct Reservation {
    SystemServiceImpl* self;
    ~Reservation() {
      {
        std::lock_guard lock(self->mu_);
        self->sessionStarting_ = false;
      }
      self->startDone_.notify_all();
    }
  } reservation{this};

  if (!IsValidSupportUser(supportUser_)) return failf("invalid support user: {:?}", supportUser_);
  std::string host = TRY(SupportHost(supportServer_));

  httpclient::Request request;
  request.url = fmt::format("http://{}/port/", supportServer_);
  request.timeout = options_.requestTimeout;
  auto response = TRY(httpClient_.Do(request));
  auto ports = TRY(decodePorts(response.body));
  log::Debugf("creating support session on ports: {} {}", ports.sshPort, ports.httpPort);

  std::vector<std::string> argv{"ssh", "-N",
                                "-p",  std::to_string(supportServerPort_),
                                "-i",  supportKeyPath_,
                                "-o",  "PreferredAuthentications=publickey",
                                "-o",  "StrictHostKeyChecking=yes",
                                "-o",  "UserKnownHostsFile=" + options_.supportKnownHostsPath,
                                "-o",  "BatchMode=yes",
                                "-R",  fmt::format("{}:localhost:22", ports.sshPort),
                                "-R",  fmt::format("{}:localhost:80", ports.httpPort),
                                "-R",  fmt::format("{}:localhost:3306", ports.mysqlPort),
                                "--",  fmt::format("{}@{}", supportUser_, host)};
  // The tunnel forwards the database port: from before it starts until its
  // waiter saw it end, rows may change from outside.
  if (outsideAccess_) outsideAccess_->Begin();
  auto started = runner_.Start(argv);
  if (!started) {
    if (outsideAccess_) outsideAccess_->End();
    return fail(started.error());
  }
  std::shared_ptr<ChildProcess> child = std::move(*started);

  SupportSession session;
  session.Active = true;
  session.PID = child->Pid();
  session.SSHPort = ports.sshPort;
  session.HTTPPort = ports.httpPort;
  session.MysqlPort = ports.mysqlPort;
  session.SessionID =
      fmt::format("{}-{}/{}/{}", serial, ports.sshPort, ports.httpPort, ports.mysqlPort);
  session.CreatedAt = Time::Now();
  {
    // Stored before the waiter runs, so a tunnel that ends at once still
    // leaves the session inactive.
    std::lock_guard lock(mu_);
    currentSession_ = session;
    sshCommand_ = child;
    uint64_t number = ++sessionNumber_;
    tasks_.emplace_back([this, child, number] { waitForTunnel(child, number); });
  }
  log::Debugf("SSH PID: {}", session.PID);
  log::Infof("started support session: {}", formatSession(session));
  return session;
}

void SystemServiceImpl::waitForTunnel(std::shared_ptr<ChildProcess> child, uint64_t sessionNumber) {
  RunResult result = child->Wait();
  if (outsideAccess_) outsideAccess_->End();
  if (!result.Succeeded()) log::Error(result.ExitError().error().message());
  log::Infof("ssh exited {}", exitState(result));
  std::lock_guard lock(mu_);
  if (sessionNumber_ == sessionNumber) {
    currentSession_.Active = false;
    sshCommand_.reset();
  }
}

Status SystemServiceImpl::StopSupportSession() {
  std::lock_guard lock(mu_);
  if (!currentSession_.Active || !sshCommand_) return fail(ErrSupportSessionNotStarted);
  TRY(sshCommand_->Kill());
  currentSession_ = SupportSession{};
  sshCommand_.reset();
  return ok();
}

}  // namespace zorian::service
