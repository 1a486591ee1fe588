#pragma once
// The TCP daemon's part of the shell: after the wait it builds the
// dispatcher (with its three protocol services), builds the REST server and
// starts it listening, then calls LoadAllInstances (a failure is logged by
// the shell, the daemon runs on with its REST API). A stop signal stops
// nothing.

#include <functional>
#include <memory>
#include <string>

#include "core/pkg/genericvalue/dynamic.h"
#include "transceiver-common/records/records.h"
#include "transceiver-common/shell/api_listener.h"
#include "transceiver-common/shell/daemon_shell.h"

namespace zorian::transceiver {

// The TCP dispatcher.
class DispatcherService {
 public:
  virtual ~DispatcherService() = default;
  virtual Status LoadAllInstances() = 0;
  virtual Status LoadInstance(int instanceID) = 0;
  virtual Status ReloadInstance(int instanceID) = 0;
  virtual Result<List<InputValue>> PerformCommand(int instanceID, const std::string& commandName,
                                                  const Dynamic& params) = 0;
};

struct TCPFactories {
  std::function<std::unique_ptr<DispatcherService>(ShellContext&)> dispatcher;
  std::function<std::unique_ptr<APIListener>(ShellContext&, DispatcherService&)> server;
};

class TCPAssembly : public DaemonAssembly {
 public:
  explicit TCPAssembly(TCPFactories factories) : factories_(std::move(factories)) {}
  Status Build(ShellContext& context) override;
  Status Start() override;
  void Stop() override {}
  void Teardown() override;

 private:
  TCPFactories factories_;
  std::unique_ptr<DispatcherService> dispatcher_;
  std::unique_ptr<APIListener> apiServer_;
};

}  // namespace zorian::transceiver
