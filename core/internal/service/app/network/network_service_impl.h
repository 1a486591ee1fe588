#pragma once
// NetworkService over NetworkManager's D-Bus API on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set).
//
// Locking: `mutex_` guards `apCheckpoint_` and `scanCache_`; StartAccessPoint
// and StopAccessPoint hold it for their whole run so that two starts cannot
// interleave their checkpoint and activation. NetworkManager calls themselves
// are not serialised by the service (the bus connection has its own lock).
// Delayed re-activations run on tasks started through `runTask` and keep the
// bus connection alive on their own.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/internal/service/network_service.h"

namespace zorian::service {

namespace network {
class NmBus;
}

struct NetworkServiceOptions {
  // Waits of seconds (the scan's settling time, the re-activation delay).
  // Empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts a task that nobody waits for. Empty: a detached thread.
  std::function<void(std::function<void()>)> runTask;
};

class NetworkServiceImpl final : public NetworkService {
 public:
  NetworkServiceImpl(std::shared_ptr<network::NmBus> bus, NetworkServiceOptions options);
  ~NetworkServiceImpl() override;

  Status ConfigureLan(const NetworkLanConfig& config) override;
  Status ConfigureWlan(const NetworkWlanConfig& config) override;
  Result<NetworkAPState> GetAccessPointState() override;
  Result<NetworkLanConfig> GetLanConfiguration() override;
  Result<NetworkLanState> GetLanState() override;
  Result<NetworkWlanConfig> GetWlanConfiguration() override;
  Result<NetworkWlanState> GetWlanState() override;
  Result<NetworkWlanScan> ScanWlan() override;
  Status StartAccessPoint(const NetworkAPConfig& config) override;
  Status StopAccessPoint() override;

 private:
  // ScanWlan with `mutex_` already held by the caller when `locked`.
  Result<NetworkWlanScan> scan(bool locked);
  void reactivateLater(std::string activeConnection, std::string profile, std::string device);

  std::shared_ptr<network::NmBus> bus_;
  NetworkServiceOptions options_;
  std::mutex mutex_;
  std::optional<std::string> apCheckpoint_;
  NetworkWlanScan scanCache_;
};

// Connects to the system bus; start-up stops on an error. NetworkManager
// itself is first reached by the operations.
Result<std::unique_ptr<NetworkService>> NewNetworkService(NetworkServiceOptions options = {});

}  // namespace zorian::service
