/*
 * Keeps the set of running device instances and carries commands to the connector service each one
 * uses. Loading fetches an instance from the core, plans its polling intervals, and schedules it
 * with a sink through which results pass into an inbox that the instance's task was given. Two
 * locks divide the work: reloadMutex_ puts load, reload and stop in sequence, while mutex_ guards
 * just the map and is held briefly. Where both are needed, reloadMutex_ is taken first; the
 * reverse order could deadlock.
 */
#include "transceiver-tcp/dispatcher/dispatcher_service_impl.h"

#include <fmt/format.h>

#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-common/planning/interval_planning.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

const log::Field kModule{"module", "dispatcher"};

// Failed posts are only logged here. The lambdas capture nothing, so the report stays valid after
// this function returns.
transceiver::CorePosterReport postReport() {
  return {
      .stateFailed =
          [](int instanceID, transceiver::DeviceState, const Error& error) {
            log::Error(fmt::format("error: {}", error.message()),
                       {kModule, {"instance_id", instanceID}});
          },
      .valueFailed =
          [](const transceiver::OutputValue& value, const Error& error) {
            log::Error(fmt::format("error posting value to zorian: {}", error.message()),
                       {kModule, {"instance_id", value.InstanceID}});
          },
  };
}

}  // namespace

// Members are initialised in the order the class declares them, and poster_ reads
// options_.postBacklog, so options_ must be declared before poster_.
DispatcherServiceImpl::DispatcherServiceImpl(transceiver::ZorianService& core,
                                             ConnectorServices services, DispatcherOptions options)
    : core_(core),
      services_(services),
      options_(options),
      poster_(core, options_.postBacklog, kModule, postReport()) {}

// After an explicit Stop() this finds an empty map, but it calls poster_.Stop() a second time.
DispatcherServiceImpl::~DispatcherServiceImpl() { Stop(); }

// Fails only when the list itself cannot be fetched. An instance that does not load is logged and
// the others go on, so ok() does not mean that all are running.
Status DispatcherServiceImpl::LoadAllInstances() {
  auto instances = core_.GetInstances();
  if (!instances) return fail(instances.error());
  for (const auto& instance : *instances) {
    const int id = instance.General.InstanceID;
    if (auto loaded = LoadInstance(id); !loaded) {
      log::Error(fmt::format("can not load instance {}: {}", id, loaded.error().message()),
                 {kModule});
    }
  }
  return ok();
}

Status DispatcherServiceImpl::LoadInstance(int instanceID) {
  std::lock_guard reload(reloadMutex_);
  return loadInstance(instanceID);
}

Status DispatcherServiceImpl::ReloadInstance(int instanceID) {
  std::lock_guard reload(reloadMutex_);
  std::shared_ptr<ScheduledInstance> loaded;
  {
    std::lock_guard lock(mutex_);
    if (auto it = instances_.find(instanceID); it != instances_.end()) {
      // Taken out of the map before it is stopped: loadInstance would otherwise return
      // ErrInstanceAlreadyExists. Until the new one is in place, PerformCommand answers
      // ErrInstanceNotRegistered, and it keeps doing so if the load fails.
      loaded = std::move(it->second);
      instances_.erase(it);
    }
  }
  if (loaded) {
    stopInstance(*loaded);
  } else {
    log::Warning("reloading not registered instance", {kModule, {"instance_id", instanceID}});
  }
  return loadInstance(instanceID);
}

Result<List<transceiver::InputValue>> DispatcherServiceImpl::PerformCommand(
    int instanceID, const std::string& commandName, const Dynamic& params) {
  std::shared_ptr<ScheduledInstance> scheduled;
  {
    std::lock_guard lock(mutex_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrInstanceNotRegistered);
    // The copied pointer keeps the instance alive if a reload or stop removes it during the query,
    // so mutex_ need not be held while the device answers.
    scheduled = it->second;
  }
  const auto& deviceTemplate = scheduled->instance.Device.Template;
  auto command = deviceTemplate.Commands.find(commandName);
  if (command == deviceTemplate.Commands.end()) return fail(ErrCommandNotFound);
  auto connector =
      command->second.Connectors.find(scheduled->instance.Configuration.ActiveConnector);
  if (connector == command->second.Connectors.end()) return fail(ErrUnsupportedConnector);
  const auto& entry = connector->second;

  if (entry.Type.empty() || entry.Type == device_command_type::Normal) {
    return runQuery(*scheduled, entry.Query, params);
  }
  // An update reads, transforms and writes in turn, and a failing step ends it before the next. No
  // lock spans the steps.
  if (entry.Type == device_command_type::Update) {
    auto read = runQuery(*scheduled, entry.UpdateCommand.ReadQuery, params);
    if (!read) return fail(wrap(read.error(), "error performing read query"));
    std::map<std::string, Dynamic> transformParams;
    // A read value named "level" reaches the transform as "_level". The underscore also means no
    // value can take the place of the "params" entry added below.
    for (const auto& value : *read) transformParams["_" + value.Name] = value.Value.Value;
    transformParams["params"] = params;
    auto value = EvaluateValue(entry.UpdateCommand.Transform, transformParams);
    if (!value) return fail(wrap(value.error(), "error performing transform"));
    // The write query gets the transform's result as its parameters, not those of the caller.
    return runQuery(*scheduled, entry.UpdateCommand.WriteQuery, value->Value);
  }
  return failf("invalid command type: {}", entry.Type);
}

void DispatcherServiceImpl::Stop() {
  {
    std::lock_guard reload(reloadMutex_);
    std::map<int, std::shared_ptr<ScheduledInstance>> instances;
    {
      std::lock_guard lock(mutex_);
      instances.swap(instances_);
    }
    for (auto& [id, instance] : instances) stopInstance(*instance);
  }
  // Comes last because the tasks were built with poster_ and must be stopped before it.
  poster_.Stop();
}

// Returns nullptr for any other connector, which both callers turn into ErrUnsupportedConnector.
ConnectorService* DispatcherServiceImpl::serviceFor(const std::string& connector) {
  if (connector == connector_type::TCPModbusTCP) return &services_.modbus;
  if (connector == connector_type::TCPRaw) return &services_.raw;
  if (connector == connector_type::TCPHTTP) return &services_.http;
  return nullptr;
}

Result<List<transceiver::InputValue>> DispatcherServiceImpl::runQuery(
    const ScheduledInstance& instance, const std::string& query, const Dynamic& params) {
  auto* service = serviceFor(instance.instance.Configuration.ActiveConnector);
  if (service == nullptr) return fail(ErrUnsupportedConnector);
  return service->PerformQuery(instance.instance.General.InstanceID, query, params);
}

// The caller must hold reloadMutex_. The check here and the insertion at the end take mutex_
// separately, and only the outer lock keeps a second load of the same id from slipping in between.
Status DispatcherServiceImpl::loadInstance(int instanceID) {
  {
    std::lock_guard lock(mutex_);
    if (instances_.contains(instanceID)) return fail(ErrInstanceAlreadyExists);
  }
  auto instance = core_.GetInstance(instanceID);
  if (!instance) return fail(instance.error());
  auto* service = serviceFor(instance->Configuration.ActiveConnector);
  if (service == nullptr) return fail(ErrUnsupportedConnector);

  IntervalPlan plan;
  for (const auto& [name, interval] : transceiver::PlanInputValueIntervals(
           instance->Device.Template, instance->Configuration.Variables)) {
    plan[name] = interval;
  }

  auto scheduled = std::make_shared<ScheduledInstance>();
  scheduled->instance = std::move(*instance);
  scheduled->service = service;
  scheduled->inbox =
      std::make_shared<transceiver::Backlog<transceiver::QueryResult>>(options_.resultBacklog);
  scheduled->task = std::make_unique<transceiver::InstanceTask>(
      instanceID, scheduled->instance.Device.Template.OutputValues, scheduled->inbox, poster_);

  // A result for a stopped instance is dropped: its inbox is closed then.
  std::weak_ptr<transceiver::Backlog<transceiver::QueryResult>> inbox = scheduled->inbox;
  ResultSink sink = [inbox, instanceID](const transceiver::QueryResult& result) {
    auto queue = inbox.lock();
    if (!queue || queue->Closed()) return false;
    if (size_t dropped = queue->Push(result); dropped > 0) {
      log::Warning(fmt::format("result backlog full, {} oldest results dropped", dropped),
                   {kModule, {"instance_id", instanceID}});
    }
    return true;
  };
  // Scheduled before the task starts, so a refusal leaves no started task and no map entry.
  // Results that arrive in between go into the inbox.
  if (auto done = service->ScheduleInstance(scheduled->instance, plan, std::move(sink)); !done) {
    return done;
  }
  scheduled->task->Start();
  std::lock_guard lock(mutex_);
  instances_[instanceID] = std::move(scheduled);
  return ok();
}

// The service is told to stop first, then the task that was given the inbox. Callers have already
// removed the instance from the map and do not hold mutex_, so commands to other instances are not
// held up meanwhile.
void DispatcherServiceImpl::stopInstance(ScheduledInstance& instance) {
  const int id = instance.instance.General.InstanceID;
  log::Info("stopping scheduled instance", {kModule, {"instance_id", id}});
  instance.service->StopInstance(id);
  instance.task->Stop();
}

}  // namespace zorian::tcp
