#pragma once
// SupportTunnel: the support session, a reverse ssh tunnel to the support
// server that forwards the gateway's ssh, web and database ports to ports
// the server hands out.
//
// Threads: request tasks call it at once. mu_ guards the session record, its
// ssh process, the session number and the start reservation; it is never
// held across the request to the support server or the start of ssh, only
// across the SIGKILL of a stop. A start that finds another start under way
// waits for its outcome (startDone_), so that it answers with the session
// that start opened, or opens one itself when that start failed. Each tunnel
// has a waiter thread that marks only its own session inactive when ssh ends
// (sessions are numbered). The destructor kills a running tunnel and joins
// every waiter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/service/system_service.h"
#include "core/internal/storage/outside_access.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/process/process_runner.h"

namespace zorian::service {

// A login name that ssh cannot take for an option or a second user@host.
bool IsValidSupportUser(const std::string& user);
// The host part of the supportServer setting ("host" or "host:port"; an IPv6
// literal in brackets), or an error when it is not a plain host name or
// address.
Result<std::string> SupportHost(const std::string& supportServer);

struct SupportTunnelSettings {
  // "host" or "host:port" of the support server's port service; ssh reaches
  // the same host on sshPort.
  std::string supportServer;
  int sshPort = 0;
  std::string user;
  std::string keyPath;
  // The support server's host keys; empty: "known_hosts" beside the key.
  std::string knownHostsPath;
  // Below it, class/net/eth0/address gives the serial in the session id.
  std::string sysRoot = "/sys";
  // Time limit of the request for ports.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
};

class SupportTunnel {
 public:
  // The runner, the client and `outsideAccess` (when given) must outlive the
  // tunnel. The tunnel forwards the database port: `outsideAccess` is open
  // from before ssh starts until its waiter saw it end, so caches of the
  // store know rows may change from outside.
  SupportTunnel(ProcessRunner& runner, httpclient::Client& httpClient,
                SupportTunnelSettings settings, storage::OutsideAccess* outsideAccess = nullptr);
  ~SupportTunnel();
  SupportTunnel(const SupportTunnel&) = delete;
  SupportTunnel& operator=(const SupportTunnel&) = delete;

  // The current session, or the last one marked inactive after its ssh
  // ended by itself; empty after a stop.
  SupportSession Session();
  // ErrSupportSessionAlreadyStarted (unwrapped) while a session is active.
  Result<SupportSession> Start();
  // ErrSupportSessionNotStarted (unwrapped) when none is active.
  Status Stop();

 private:
  void waitForTunnel(std::shared_ptr<ChildProcess> child, uint64_t sessionNumber);

  ProcessRunner& runner_;
  httpclient::Client& httpClient_;
  const SupportTunnelSettings settings_;
  storage::OutsideAccess* const outsideAccess_;

  std::mutex mu_;
  SupportSession session_;
  std::shared_ptr<ChildProcess> ssh_;
  uint64_t sessionNumber_ = 0;  // of session_
  bool starting_ = false;
  std::condition_variable startDone_;  // signalled when starting_ falls
  std::vector<std::thread> waiters_;
};

}  // namespace zorian::service
