/*
 * Opens and closes one reverse ssh tunnel to the support server. A start reserves its turn, checks
 * user and host, asks the server for three ports over HTTP, launches ssh with them and records the
 * session. A waiter thread per tunnel then waits for ssh and marks the session inactive, unless a
 * newer one has replaced it. A stop kills ssh and clears the record at once, leaving the rest to
 * the waiter. The mutex guards the shared record, and the session number ties a waiter to its own
 * session.
 */
#include "core/internal/service/app/system/support_tunnel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/system/system_probe.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isDigit(c) || isLower(c) || (c >= 'A' && c <= 'Z'); }

// Checks label by label; label counts the characters since the last dot. The loop runs one step
// past the end so that the last label is closed by the same code as the others.
bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      // label is at least 1 here, so both indexes are inside the text. For "ab.c" at i = 2 they
      // are 1 and 0, the last and first character of "ab".
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    if (!isAlnum(host[i]) && host[i] != '-') return false;
    ++label;
  }
  return true;
}

// Looks at the characters and asks for a colon; it does not check the grouping. Two characters are
// the least, as in "::".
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
  // A signalled process has no exit status of its own to print, so the signal's text is used.
  if (r.signaled) return r.ExitError().error().message();
  return fmt::format("exit status {}", r.exitCode);
}

std::string formatSession(const SupportSession& s) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", s.Active, s.PID, s.SSHPort, s.HTTPPort,
                     s.MysqlPort, s.SessionID, s.CreatedAt.FormatRFC3339());
}

struct PortAnswer {
  int sshPort = 0, httpPort = 0, mysqlPort = 0;
};

// A port that is absent or null stays 0, and a body of null gives three zeros. Text that is not
// JSON, another kind of value or a port that is not an integer is an error.
Result<PortAnswer> decodePorts(const std::string& body) {
  auto j = TRY(json::Parse(body));
  PortAnswer ports;
  if (j.is_null()) return ports;
  if (!j.is_object()) return fail("json: cannot unmarshal support ports: not an object");
  try {
    auto member = [&](const char* key, int& out) {
      if (!j.contains(key) || j[key].is_null()) return;
      // get<int> would quietly convert 4001.5 or true, so the kind is checked first.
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

// "/keys/k" gives "/keys", "/k" gives "/" and a bare "k" gives ".".
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

SupportTunnelSettings withDefaults(SupportTunnelSettings s) {
  if (s.knownHostsPath.empty()) s.knownHostsPath = directoryOf(s.keyPath) + "/known_hosts";
  return s;
}

}  // namespace

// The first character cannot be a hyphen, so the name cannot start an option, and "@" is not
// accepted anywhere.
bool IsValidSupportUser(const std::string& user) {
  if (user.empty() || user.size() > 32) return false;
  if (!(isLower(user[0]) || user[0] == '_')) return false;
  for (char c : user) {
    if (!(isLower(c) || isDigit(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// For "[::1]:8080" the bracket closes at 4, the port is the text from 6 on and the host is the
// three characters from 1, "::1".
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
    // Splits at the first colon. A further one lands in the port and fails the digit check, so an
    // IPv6 address needs its brackets.
    auto colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return invalid();
    }
    if (!isHostName(host)) return invalid();
  }
  // The port is checked although just the host is returned, because Start puts the whole setting
  // into the request URL.
  for (char c : port) {
    if (!isDigit(c)) return invalid();
  }
  if (port.size() > 5) return invalid();
  return host;
}

SupportTunnel::SupportTunnel(ProcessRunner& runner, httpclient::Client& httpClient,
                             SupportTunnelSettings settings, storage::OutsideAccess* outsideAccess)
    : runner_(runner),
      httpClient_(httpClient),
      settings_(withDefaults(std::move(settings))),
      outsideAccess_(outsideAccess) {}

SupportTunnel::~SupportTunnel() {
  std::vector<std::thread> waiters;
  {
    std::lock_guard lock(mu_);
    // A tunnel must not outlive the object whose waiter watches it.
    if (ssh_ && session_.Active) (void)ssh_->Kill();
    waiters.swap(waiters_);
  }
  // Joined without the lock: a waiter takes mu_ before it ends, so joining under it would
  // deadlock.
  for (auto& t : waiters) {
    if (t.joinable()) t.join();
  }
}

SupportSession SupportTunnel::Session() {
  std::lock_guard lock(mu_);
  return session_;
}

Result<SupportSession> SupportTunnel::Start() {
  std::string serial = TRY(system::ShortSerialNumber(settings_.sysRoot));
  {
    std::unique_lock lock(mu_);
    startDone_.wait(lock, [this] { return !starting_; });
    // Tested after the wait, because the start just waited for may have opened a session.
    if (session_.Active) return fail(ErrSupportSessionAlreadyStarted);
    starting_ = true;
  }
  // The reservation keeps a second start waiting while this one talks to the
  // support server without the lock.
  struct Reservation {
    // Its destructor gives the turn back on each way out below, failed TRYs included; otherwise
    // later starts would wait forever.
    SupportTunnel* self;
    ~Reservation() {
      {
        std::lock_guard lock(self->mu_);
        self->starting_ = false;
      }
      self->startDone_.notify_all();
    }
  } reservation{this};

  // User and host are checked before the request, so bad settings cause no traffic.
  if (!IsValidSupportUser(settings_.user))
    return failf("invalid support user: {:?}", settings_.user);
  std::string host = TRY(SupportHost(settings_.supportServer));

  httpclient::Request request;
  request.url = fmt::format("http://{}/port/", settings_.supportServer);
  request.timeout = settings_.requestTimeout;
  auto response = TRY(httpClient_.Do(request));
  auto ports = TRY(decodePorts(response.body));
  log::Debugf("creating support session on ports: {} {}", ports.sshPort, ports.httpPort);

  // With port 4001 the first -R makes the server's port 4001 lead to port 22 here. BatchMode keeps
  // ssh from asking questions nobody can answer, and "--" ends the options before the destination.
  std::vector<std::string> argv{"ssh", "-N",
                                "-p",  std::to_string(settings_.sshPort),
                                "-i",  settings_.keyPath,
                                "-o",  "PreferredAuthentications=publickey",
                                "-o",  "StrictHostKeyChecking=yes",
                                "-o",  "UserKnownHostsFile=" + settings_.knownHostsPath,
                                "-o",  "BatchMode=yes",
                                "-R",  fmt::format("{}:localhost:22", ports.sshPort),
                                "-R",  fmt::format("{}:localhost:80", ports.httpPort),
                                "-R",  fmt::format("{}:localhost:3306", ports.mysqlPort),
                                "--",  fmt::format("{}@{}", settings_.user, host)};
  if (outsideAccess_) outsideAccess_->Begin();
  auto started = runner_.Start(argv);
  if (!started) {
    // No waiter exists for a failed start, so the Begin above is closed here.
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
    session_ = session;
    ssh_ = child;
    // Raised under the same lock that stores the session, so number and record always belong
    // together.
    uint64_t number = ++sessionNumber_;
    waiters_.emplace_back([this, child, number] { waitForTunnel(child, number); });
  }
  log::Debugf("SSH PID: {}", session.PID);
  log::Infof("started support session: {}", formatSession(session));
  return session;
}

void SupportTunnel::waitForTunnel(std::shared_ptr<ChildProcess> child, uint64_t sessionNumber) {
  // Waits without the lock; holding it would block Stop, which is what may end this wait.
  RunResult result = child->Wait();
  if (outsideAccess_) outsideAccess_->End();
  if (!result.Succeeded()) log::Error(result.ExitError().error().message());
  log::Infof("ssh exited {}", exitState(result));
  std::lock_guard lock(mu_);
  // If session 2 has started by the time the waiter of session 1 gets here, the numbers differ and
  // the new record is left alone.
  if (sessionNumber_ == sessionNumber) {
    session_.Active = false;
    ssh_.reset();
  }
}

Status SupportTunnel::Stop() {
  std::lock_guard lock(mu_);
  if (!session_.Active || !ssh_) return fail(ErrSupportSessionNotStarted);
  // When the kill fails, for example because ssh has already been reaped, the record stays and its
  // waiter marks it inactive.
  TRY(ssh_->Kill());
  // Cleared without waiting for ssh to end. The waiter holds its own reference to the child and
  // still closes the outside access.
  session_ = SupportSession{};
  ssh_.reset();
  return ok();
}

}  // namespace zorian::service
