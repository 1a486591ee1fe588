/*
 * Keeps the loaded RS485 buses and their scheduled instances in line with the core's configuration
 * and runs device commands on them. An instance's bus service and its InstanceTask share an inbox
 * of query results, and the task is given poster_ to report to the core. The public reload methods
 * hold reloadMutex_ throughout; the private load and remove helpers rely on that and take mutex_
 * themselves, briefly, to touch buses_ and instances_. Reloads do not hold mutex_ while calling
 * the core or stopping anything. Where both are held, reloadMutex_ comes first.
 */
#include "transceiver-rs485/dispatcher/dispatcher_service_impl.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-common/planning/interval_planning.h"
#include "transceiver-rs485/busservice/modbus_rtu_service_impl.h"
#include "transceiver-rs485/errors/rs485_errors.h"

namespace zorian::rs485 {
namespace {

const log::Field kModule{"module", "dispatcher"};

// Callbacks through which poster_ reports its work. They only log: sends at trace level, failures
// at error level.
transceiver::CorePosterReport postReport() {
  return {
      .sendingState =
          [](int instanceID, transceiver::DeviceState state) {
            log::Trace(fmt::format("new state {}->{}", instanceID, state), {kModule});
          },
      .sendingValue =
          [](const transceiver::OutputValue& value) {
            log::Trace(fmt::format("new outputValue: {}->{}: {}", value.InstanceID, value.Name,
                                   FormatV(value.Value.Value)),
                       {kModule});
          },
      .stateFailed =
          [](int instanceID, transceiver::DeviceState state, const Error& error) {
            log::Error(
                fmt::format("cannot post state {}->{}: {}", instanceID, state, error.message()),
                {kModule});
          },
      .valueFailed =
          [](const transceiver::OutputValue& value, const Error& error) {
            log::Error(fmt::format("cannot post output value {}->{}: {}", value.InstanceID,
                                   value.Name, error.message()),
                       {kModule});
          },
  };
}

// Joins the template's query with the interval and schedule flag planned for it. Commands pass a
// default PlannedQuery, since they run the query once on request and have no plan.
ModbusQuery toModbusQuery(const DeviceQueryRS485ModbusRTU& query,
                          const transceiver::PlannedQuery& planned) {
  ModbusQuery out;
  out.MinimalInterval = query.MinimalInterval;
  for (const auto& iv : query.InputValues) out.InputValues.push_back({iv.InputValue, iv.Transform});
  out.Function = query.Function;
  out.RegisterAddress = query.Register;
  out.RegistersQuantity = query.RegistersCount;
  out.Interval = planned.Interval;
  out.Scheduled = planned.Scheduled;
  return out;
}

}  // namespace

// Turns a logical flag into a pin level by the board's polarity: with "high", true gives 1 and
// false gives 0; with "low", true gives 0 and false gives 1. Any other polarity fails before the
// line is looked up, so the pin is left as it was.
Status SetBusLine(GpioLines& gpio, const std::string& lineName, bool flag,
                  const std::string& polarity, const std::string& missingText) {
  int level = 0;
  if (polarity == "high") {
    level = flag ? 1 : 0;
  } else if (polarity == "low") {
    level = flag ? 0 : 1;
  } else {
    return failf("invalid polarity: {}", polarity);
  }
  auto line = gpio.FindLine(lineName);
  if (!line) {
    // Only the not-found error is replaced by the caller's text, which says what the line was
    // needed for; other lookup errors pass through unchanged.
    if (is(line.error(), ErrGpioLineNotFound)) return fail(missingText);
    return fail(line.error());
  }
  return (*line)->SetOutput(level);
}

// poster_ reads options_, not the moved-from parameter, so options_ must be declared before
// poster_ in the class: members are initialised in declaration order.
DispatcherServiceImpl::DispatcherServiceImpl(transceiver::ZorianService& core,
                                             USBSerialService& usbSerial,
                                             transceiver::ZorianLogger& forwarder, GpioLines& gpio,
                                             SerialLines& lines, DispatcherOptions options)
    : core_(core),
      usbSerial_(usbSerial),
      forwarder_(forwarder),
      gpio_(gpio),
      lines_(lines),
      options_(std::move(options)),
      poster_(core, options_.postBacklog, kModule, postReport()) {}

// Stops the instance tasks and the poster first, then waits for a running reload by taking
// reloadMutex_ before it stops the buses and drops them.
DispatcherServiceImpl::~DispatcherServiceImpl() {
  Stop();
  std::lock_guard reload(reloadMutex_);
  std::lock_guard lock(mutex_);
  for (auto& [id, bus] : buses_) bus->StopAll();
  buses_.clear();
}

TransceiverStatus DispatcherServiceImpl::GetTransceiverStatus() {
  TransceiverStatus status{.Status = "ok", .RS485ModbusRTU = {}};
  std::lock_guard lock(mutex_);
  for (const auto& [id, bus] : buses_) status.RS485ModbusRTU.push_back(bus->GetStatus());
  return status;
}

// Takes mutex_ only to look up the instance and its bus. The shared pointers keep both alive
// afterwards, so a slow query does not block other users of the maps, and a reload may drop the
// bus from buses_ meanwhile.
Result<List<transceiver::InputValue>> DispatcherServiceImpl::PerformInstanceCommand(
    int instanceID, const std::string& commandName, const Dynamic& params) {
  std::shared_ptr<ScheduledInstance> scheduled;
  std::shared_ptr<ModbusRTUService> bus;
  {
    std::lock_guard lock(mutex_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrNonexistentInstance);
    scheduled = it->second;
    auto busID = scheduled->instance.Configuration.BusID;
    auto busIt = busID ? buses_.find(*busID) : buses_.end();
    if (busIt == buses_.end()) return fail(ErrNonexistentBus);
    bus = busIt->second;
  }
  const auto& deviceTemplate = scheduled->instance.Device.Template;
  auto command = deviceTemplate.Commands.find(commandName);
  if (command == deviceTemplate.Commands.end()) return fail(ErrNonexistentCommand);

  DeviceCommandConnector entry;
  auto connector =
      command->second.Connectors.find(scheduled->instance.Configuration.ActiveConnector);
  // A command without an entry for the active connector is not rejected here: entry keeps its
  // defaults, and the type and query checks below decide the outcome.
  if (connector != command->second.Connectors.end()) entry = connector->second;

  const auto& rtu = deviceTemplate.Connectors.RS485ModbusRTU;
  auto findQuery = [&](const std::string& name) -> std::optional<ModbusQuery> {
    if (!rtu) return std::nullopt;
    auto q = rtu->Queries.find(name);
    if (q == rtu->Queries.end()) return std::nullopt;
    return toModbusQuery(q->second, {});
  };

  if (entry.Type.empty() || entry.Type == device_command_type::Normal) {
    auto query = findQuery(entry.Query);
    if (!query) return fail(ErrNonexistentQuery);
    return bus->PerformQuery(instanceID, *query, params);
  }
  // Read, transform, write. If the read query yields a value named "state", the transform sees it
  // as "_state", next to the caller's "params"; its result becomes the parameters of the write
  // query. A failed read or transform returns before anything is written.
  if (entry.Type == device_command_type::Update) {
    auto readQuery = findQuery(entry.UpdateCommand.ReadQuery);
    auto writeQuery = findQuery(entry.UpdateCommand.WriteQuery);
    if (!readQuery || !writeQuery) return fail(ErrNonexistentCommand);
    auto read = bus->PerformQuery(instanceID, *readQuery, nullptr);
    if (!read) return fail(wrap(read.error(), "error performing read query"));
    std::map<std::string, Dynamic> transformParams;
    // The underscore keeps read values apart from the caller's parameters: a value named "params"
    // becomes "_params" and does not collide with the entry set below.
    for (const auto& value : *read) transformParams["_" + value.Name] = value.Value.Value;
    transformParams["params"] = params;
    auto value = EvaluateValue(entry.UpdateCommand.Transform, transformParams);
    if (!value) return fail(wrap(value.error(), "error performing transform"));
    return bus->PerformQuery(instanceID, *writeQuery, value->Value);
  }
  return failf("invalid command type: {}", entry.Type);
}

// Removes the loaded buses before asking the core for the list, so if that request fails, the
// error is returned with no bus loaded. A single bus that cannot be loaded is only logged, and the
// rest still get their turn.
Status DispatcherServiceImpl::ReloadAllBuses() {
  std::lock_guard reload(reloadMutex_);
  std::vector<int> loaded;
  {
    std::lock_guard lock(mutex_);
    // The ids are copied because removeBus locks mutex_ itself and erases from buses_, which would
    // invalidate this iteration.
    for (const auto& [id, bus] : buses_) loaded.push_back(id);
  }
  for (int id : loaded) {
    if (auto removed = removeBus(id); !removed) {
      log::Error(fmt::format("cannot remove bus {}: {}", id, removed.error().message()), {kModule});
    }
  }
  auto buses = core_.GetRS485Buses();
  if (!buses) return fail(buses.error());
  for (const auto& bus : *buses) {
    if (auto reloaded = reloadBus(bus.ID); !reloaded) {
      log::Error(fmt::format("cannot reload bus {}: {}", bus.ID, reloaded.error().message()),
                 {kModule});
    }
  }
  return ok();
}

// Failing to fetch a list ends the reload with an error, and instances handled up to then stay
// reloaded. Failing to reload one instance is only logged.
Status DispatcherServiceImpl::ReloadAllInstances() {
  std::lock_guard reload(reloadMutex_);
  auto buses = core_.GetRS485Buses();
  if (!buses) return fail(buses.error());
  for (const auto& bus : *buses) {
    auto instances = core_.GetInstancesByBus(bus.ID);
    if (!instances) return fail(instances.error());
    for (const auto& instance : *instances) {
      if (auto done = reloadInstance(instance.General.InstanceID); !done) {
        log::Error(fmt::format("error reloading instance: {}", done.error().message()), {kModule});
      }
    }
  }
  return ok();
}

Status DispatcherServiceImpl::ReloadBus(int busID) {
  std::lock_guard reload(reloadMutex_);
  return reloadBus(busID);
}

Status DispatcherServiceImpl::ReloadInstance(int instanceID) {
  std::lock_guard reload(reloadMutex_);
  return reloadInstance(instanceID);
}

// Tasks are stopped before the poster they hold a reference to. The destructor calls this again,
// so it has to tolerate a repeated call; the message is logged only when poster_.Stop() returns
// true.
void DispatcherServiceImpl::Stop() {
  UnloadAll();
  if (poster_.Stop()) log::Info("stopping dispatcher", {kModule});
}

void DispatcherServiceImpl::UnloadAll() {
  std::map<int, std::shared_ptr<ScheduledInstance>> instances;
  {
    std::lock_guard lock(mutex_);
    // Swapping the map out empties instances_ in one step and lets the tasks stop without mutex_
    // held. buses_ is not touched.
    instances.swap(instances_);
  }
  for (auto& [id, instance] : instances) instance->task->Stop();
}

// Replaces the bus service, then reloads the bus's instances. Those still hold the old service
// through their own pointer, so their StopDevice goes to the old one and they are scheduled on the
// new one. A bus that was not loaded gives only a warning, as happens on first load.
Status DispatcherServiceImpl::reloadBus(int busID) {
  if (auto removed = removeBus(busID); !removed) {
    log::Warning(fmt::format("cannot remove bus {}: {}", busID, removed.error().message()),
                 {kModule});
  }
  if (auto loaded = loadBus(busID); !loaded) return loaded;
  return reloadInstancesForBus(busID);
}

Status DispatcherServiceImpl::reloadInstancesForBus(int busID) {
  auto instances = core_.GetInstancesByBus(busID);
  if (!instances) return fail(instances.error());
  for (const auto& instance : *instances) {
    if (auto done = reloadInstance(instance.General.InstanceID); !done) {
      log::Error(fmt::format("error reloading instance: {}", done.error().message()), {kModule});
    }
  }
  return ok();
}

// An instance that was not loaded yet is only worth a warning here, so this also serves as the
// first load.
Status DispatcherServiceImpl::reloadInstance(int instanceID) {
  if (auto removed = removeInstance(instanceID); !removed) {
    log::Warning(fmt::format("dispatcher: cannot remove instance {}: {}", instanceID,
                             removed.error().message()),
                 {kModule});
  }
  return loadInstance(instanceID);
}

// Fetches the bus and the board's capabilities, sets the board's lines for a local bus, and stores
// a new service under the bus id. On any error buses_ is left unchanged.
Status DispatcherServiceImpl::loadBus(int busID) {
  auto bus = core_.GetRS485Bus(busID);
  if (!bus) return fail(bus.error());
  auto caps = core_.GetSystemCapabilities();
  if (!caps) return fail(caps.error());
  if (bus->Type != hardware_bus_type::RS485) {
    // The text names the offending type, while ErrUnsupportedProtocol is attached as the cause.
    return fail(
        Error::withCauses(fmt::format("{}: {}", ErrUnsupportedProtocol.message(), bus->Type),
                          {ErrUnsupportedProtocol}));
  }
  // A missing device is reported after the lines were set, so a board
  // still gets its terminator right.
  auto address = getBusAddress(*bus);
  if (bus->IsLocal) {
    if (caps->RS485TerminatorPresent) {
      auto set =
          SetBusLine(gpio_, "GPIO26", bus->Properties.Terminator, caps->RS485TerminatorPolarity,
                     "not possible to enable terminator: GPIO26 not found");
      if (!set) return set;
    }
    if (caps->RS485ConnectorSwappable) {
      auto set =
          SetBusLine(gpio_, "GPIO23", bus->Properties.SwapAB, caps->RS485ConnectorSwapPolarity,
                     "not possible to swap AB: GPIO23 not found");
      if (!set) return set;
    }
  }
  if (!address) return fail(address.error());
  auto service = std::make_shared<ModbusRTUServiceImpl>(
      *bus, *address, lines_, forwarder_,
      [](const Error& err) { log::Error(err.message(), {kModule}); });
  std::lock_guard lock(mutex_);
  buses_[busID] = std::move(service);
  return ok();
}

// The check and the load are two steps, because loadBus takes mutex_ itself. The caller's
// reloadMutex_ keeps another reload from loading the same bus in between.
Status DispatcherServiceImpl::ensureBus(int busID) {
  {
    std::lock_guard lock(mutex_);
    if (buses_.contains(busID)) return ok();
  }
  return loadBus(busID);
}

// Takes the service out of the map under the lock and stops it after release, so StopAll does not
// hold up status calls or commands. Instances on the bus stay in instances_.
Status DispatcherServiceImpl::removeBus(int busID) {
  std::shared_ptr<ModbusRTUService> bus;
  {
    std::lock_guard lock(mutex_);
    auto it = buses_.find(busID);
    if (it == buses_.end()) return fail(ErrNonexistentBus);
    bus = std::move(it->second);
    buses_.erase(it);
  }
  bus->StopAll();
  return ok();
}

Result<std::string> DispatcherServiceImpl::getBusAddress(const dto::HardwareBusDTO& bus) {
  if (bus.Properties.PortPath == "onboard") {
    std::error_code ec;
    // With an error code exists() does not throw. A file that is simply absent leaves ec clear,
    // which is why the warning supplies its own text for that case.
    if (std::filesystem::exists(options_.onboardDevice, ec)) return options_.onboardDevice;
    log::Warning(fmt::format("trying onboard serial: {}, error: {}", options_.onboardDevice,
                             ec ? ec.message() : "no such file or directory"),
                 {kModule});
    return fail(ErrOnboardSerialNotPresent);
  }
  return usbSerial_.GetSystemPath(bus.Properties.PortPath);
}

// Validates the instance, loads its bus if needed, plans the queries, and registers the instance
// only once its device is scheduled. The bus comes before the connector check, so an instance with
// another active connector fails but may leave its bus loaded.
Status DispatcherServiceImpl::loadInstance(int instanceID) {
  const log::Field instanceField{"instance_id", instanceID};
  auto instance = core_.GetInstance(instanceID);
  if (!instance) return fail(instance.error());
  const auto& configuration = instance->Configuration;
  const auto& deviceTemplate = instance->Device.Template;
  if (!configuration.BusID) return failf("instance {} has no bus", instanceID);
  if (!configuration.ConnectorSettings.RS485ModbusRTU) {
    return failf("instance {} has no rs485ModbusRTU connector settings", instanceID);
  }
  if (!deviceTemplate.Connectors.RS485ModbusRTU) {
    return failf("instance {} has a template without the rs485ModbusRTU connector", instanceID);
  }

  auto inputIntervals =
      transceiver::PlanInputValueIntervals(deviceTemplate, configuration.Variables);
  if (auto bus = ensureBus(*configuration.BusID); !bus) {
    return fail(wrap(bus.error(), fmt::format("cannot load bus {}", *configuration.BusID)));
  }
  std::shared_ptr<ModbusRTUService> bus;
  {
    std::lock_guard lock(mutex_);
    // at() cannot miss: ensureBus has just succeeded, and buses are erased only under
    // reloadMutex_, which the caller holds.
    bus = buses_.at(*configuration.BusID);
  }
  if (configuration.ActiveConnector != connector_type::RS485ModbusRTU) {
    return failf("cannot start, invalid connector: {}", configuration.ActiveConnector);
  }

  ModbusDevice device{.DeviceID = instanceID,
                      .SlaveID = configuration.ConnectorSettings.RS485ModbusRTU->Settings.SlaveID,
                      .Queries = {}};
  for (const auto& [name, query] : deviceTemplate.Connectors.RS485ModbusRTU->Queries) {
    auto planned = transceiver::PlanQuery(query, inputIntervals);
    log::Debug(fmt::format("interval for query {}: {}ms", name, planned.Interval),
               {kModule, instanceField});
    device.Queries.push_back(toModbusQuery(query, planned));
  }

  auto inbox = std::make_shared<QueryResults>(16);
  auto scheduled = std::make_shared<ScheduledInstance>();
  // configuration and deviceTemplate refer into the object moved from here, so they must not be
  // read after this line; the queries are built above for that reason.
  scheduled->instance = std::move(*instance);
  scheduled->bus = bus;
  scheduled->task = std::make_unique<transceiver::InstanceTask>(
      instanceID, scheduled->instance.Device.Template.OutputValues, inbox, poster_);
  // A device that cannot be scheduled returns here with its task never started and nothing added
  // to instances_.
  if (auto scheduledDevice = bus->ScheduleDevice(std::move(device), inbox); !scheduledDevice) {
    return scheduledDevice;
  }
  scheduled->task->Start();
  std::lock_guard lock(mutex_);
  instances_[instanceID] = std::move(scheduled);
  return ok();
}

// Erases the entry under the lock, then stops the instance outside it; the local pointer keeps it
// alive until that is done.
Status DispatcherServiceImpl::removeInstance(int instanceID) {
  std::shared_ptr<ScheduledInstance> instance;
  {
    std::lock_guard lock(mutex_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrNonexistentInstance);
    instance = std::move(it->second);
    instances_.erase(it);
  }
  stopInstance(*instance);
  return ok();
}

void DispatcherServiceImpl::stopInstance(ScheduledInstance& instance) {
  const int id = instance.instance.General.InstanceID;
  log::Info("stopping scheduled instance", {kModule, {"instance_id", id}});
  // The task stops before the device leaves the bus. A StopDevice failure is only logged, so the
  // removal still counts as done and a reload can go on.
  instance.task->Stop();
  if (auto stopped = instance.bus->StopDevice(id); !stopped) {
    log::Error(fmt::format("cannot stop device: {}", stopped.error().message()),
               {kModule, {"instance_id", id}});
  }
}

}  // namespace zorian::rs485
