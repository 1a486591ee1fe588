#pragma once
// DispatcherServiceImpl: the TCP daemon's scheduled instances.
//
// Every instance carries its own network settings; nothing is shared
// between instances. An instance is loaded with its template: its input
// values' intervals are planned, it is handed to the service of its active
// connector (Modbus TCP, raw TCP or HTTP), and its instance task turns the
// results that the service delivers into output values and states.
//
// States and output values of every instance go, in the order they were
// computed, into one backlog (1024 entries, the oldest dropped with a
// warning) that one sender thread posts to the core; no query task and no
// instance task ever waits for the core, so instances never wait for each
// other. Results for a stopped instance are dropped.
//
// Threads: the sender; REST requests call in concurrently. Loads and
// reloads are serialised by reloadMutex_; mutex_ guards the registry and is
// never held across an exchange or a call to the core.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/dto/wire_records.h"
#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-common/instance/core_poster.h"
#include "transceiver-common/instance/instance_task.h"
#include "transceiver-common/lifecycle/backlog.h"
#include "transceiver-common/shell/tcp_assembly.h"
#include "transceiver-tcp/services/connector_service.h"

namespace zorian::tcp {

// The service of each connector; every one must outlive the dispatcher.
struct ConnectorServices {
  ConnectorService& modbus;
  ConnectorService& raw;
  ConnectorService& http;
};

struct DispatcherOptions {
  size_t postBacklog = 1024;
  size_t resultBacklog = 16;
};

class DispatcherServiceImpl : public transceiver::DispatcherService {
 public:
  // Everything handed in must outlive the dispatcher.
  DispatcherServiceImpl(transceiver::ZorianService& core, ConnectorServices services,
                        DispatcherOptions options = {});
  ~DispatcherServiceImpl() override;
  DispatcherServiceImpl(const DispatcherServiceImpl&) = delete;
  DispatcherServiceImpl& operator=(const DispatcherServiceImpl&) = delete;

  // Loads every instance of the core that one of the three connectors
  // serves; the others are logged and skipped.
  Status LoadAllInstances() override;
  Status LoadInstance(int instanceID) override;
  Status ReloadInstance(int instanceID) override;
  Result<List<transceiver::InputValue>> PerformCommand(int instanceID,
                                                       const std::string& commandName,
                                                       const Dynamic& params) override;
  // Unloads every instance and ends the sender.
  void Stop();

 private:
  struct ScheduledInstance {
    dto::InstanceDTO instance;
    ConnectorService* service = nullptr;
    std::shared_ptr<transceiver::Backlog<transceiver::QueryResult>> inbox;
    std::unique_ptr<transceiver::InstanceTask> task;
  };
  // The callers below hold reloadMutex_.
  Status loadInstance(int instanceID);
  void stopInstance(ScheduledInstance& instance);
  // The service of a connector type; none for any other connector.
  ConnectorService* serviceFor(const std::string& connector);
  Result<List<transceiver::InputValue>> runQuery(const ScheduledInstance& instance,
                                                 const std::string& query, const Dynamic& params);

  transceiver::ZorianService& core_;
  const ConnectorServices services_;
  const DispatcherOptions options_;

  std::mutex reloadMutex_;  // serialises loads, reloads and the stop
  std::mutex mutex_;        // guards instances_
  std::map<int, std::shared_ptr<ScheduledInstance>> instances_;

  transceiver::CorePoster poster_;
};

}  // namespace zorian::tcp
