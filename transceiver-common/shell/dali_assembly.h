#pragma once
// The DALI daemon's part of the shell: after the wait it builds the
// dispatcher and calls its Start (a failure is logged, start-up goes on),
// builds the REST server and starts it listening, then calls Reload (a
// failure is logged by the shell, the daemon runs on). A stop signal calls
// Stop; its error is logged.

#include <functional>
#include <memory>

#include "transceiver-common/shell/api_listener.h"
#include "transceiver-common/shell/daemon_shell.h"

namespace zorian::transceiver {

// The DALI dispatcher, as far as the shell and the REST API drive its
// life; the bus operations join it with the DALI bus service.
class IDispatcherService {
 public:
  virtual ~IDispatcherService() = default;
  virtual Status Reload() = 0;
  virtual Status ReloadBus(int busID) = 0;
  virtual Status ReloadInstance(int instanceID) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

struct DALIFactories {
  std::function<std::unique_ptr<IDispatcherService>(ShellContext&)> dispatcher;
  // The REST server (routerService) on the context's port.
  std::function<std::unique_ptr<APIListener>(ShellContext&, IDispatcherService&)> server;
};

class DALIAssembly : public DaemonAssembly {
 public:
  explicit DALIAssembly(DALIFactories factories) : factories_(std::move(factories)) {}
  Status Build(ShellContext& context) override;
  Status Start() override;
  void Stop() override;
  void Teardown() override;

 private:
  DALIFactories factories_;
  std::unique_ptr<IDispatcherService> dispatcherService_;
  std::unique_ptr<APIListener> routerService_;
};

}  // namespace zorian::transceiver
