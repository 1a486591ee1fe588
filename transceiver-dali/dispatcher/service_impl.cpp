/*
 * Loads buses and instances from the core, runs one DALIService for each bus and passes bus and
 * instance operations on to it. Start must come before a reload, since addBus needs the module
 * clients and the poster it makes; Reload then fills buses_ and instances_, where the operations
 * look. Level changes travel the other way: a bus service posts them to the LevelPoster, whose
 * workers run postLevel to compute the output value and send it to the core. mu_ guards the maps
 * and pointers and is released before bus stops, core calls and module reads.
 */
#include "transceiver-dali/dispatcher/service_impl.h"

#include <cmath>

#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-dali/errors/dali_errors.h"

namespace zorian::dali {
namespace {

constexpr uint16_t kFirstModule = 0x20;
constexpr uint16_t kLastModule = 0x23;
const std::string kLevel = "level";

// The parameter of an instance command: no value, a number or a list whose
// first element is a number. A number becomes its whole part, which must
// fit in one byte: a cut number would set another level or another scene.
Result<int64_t> commandParameter(const Dynamic& params) {
  const Dynamic* value = &params;
  if (const auto* list = params.getIf<Dynamic::List>()) {
    if (list->empty()) return 0;
    value = &list->front();
  }
  // Only a parameter that is null as a whole counts as 0; a null inside a list goes on to the
  // number check.
  if (value->isNull() && value == &params) return 0;
  if (!value->isNumeric())
    return failf("parameter is not valid type excpected: (float64, []float64),  got ({}): {}",
                 KindName(params), FormatV(params));
  // The fraction goes before the range check: 255.7 becomes 255 and passes, -0.5 becomes 0 and
  // passes, 256 is refused. The list [12.9, 3] gives 12.
  double number = std::trunc(ToFloat64(*value));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(number >= 0 && number <= 255))
    return failf("parameter is out of range 0-255: {}", FormatV(*value));
  return static_cast<int64_t>(number);
}

}  // namespace

ServiceImpl::ServiceImpl(transceiver::ZorianService& core, const i2c::Registry& registry,
                         ServiceOptions options)
    : core_(core), registry_(registry), options_(std::move(options)) {}

// The poster's workers call back into this object, so they must end before its members go.
ServiceImpl::~ServiceImpl() {
  if (isRunning_) (void)Stop();
  std::map<int, std::shared_ptr<DALIService>> buses;
  {
    std::lock_guard lock(mu_);
    buses.swap(buses_);
  }
  for (auto& [_, bus] : buses) (void)bus->Stop();
  if (poster_) poster_->Stop();
}

zorian::Status ServiceImpl::Start() {
  std::lock_guard life(lifeMu_);
  if (isRunning_) return fail(ErrStartingRunningDispatcherService);
  auto bus = registry_.Open(kLW14BusName);
  if (!bus) return fail(bus.error());
  {
    std::lock_guard lock(mu_);
    i2cBus_ = *bus;
    // Replaced clients and posters are kept, not destroyed: addBus and probe take raw pointers
    // under mu_ and use them after releasing it, and a bus's level callback holds the poster's
    // pointer for as long as the bus lives.
    if (clients_) retiredClients_.push_back(std::move(clients_));
    if (poster_) retiredPosters_.push_back(std::move(poster_));
    clients_ = std::make_unique<ModuleClients>(**bus, options_.clientTiming);
    poster_ = std::make_unique<LevelPoster>([this](const LevelChange& c) { postLevel(c); },
                                            options_.levelBacklog);
  }
  // Set last, once the clients and the poster exist, because other methods take the flag as leave
  // to use them.
  isRunning_ = true;
  log::Debugf("dispatcher service: started service");
  return ok();
}

zorian::Status ServiceImpl::Stop() {
  std::lock_guard life(lifeMu_);
  if (!isRunning_) return fail(ErrStoppingStoppedDispatcherService);
  // The watch loops read the module registers: they end before the handle
  // is closed.
  std::map<int, std::shared_ptr<DALIService>> buses;
  {
    std::lock_guard lock(mu_);
    buses.swap(buses_);
  }
  // The buses stop first because they post to the poster. Neither stop runs under mu_: a poster
  // worker may be waiting for it in postLevel, and joining that worker with mu_ held would never
  // end.
  for (auto& [_, bus] : buses) (void)bus->Stop();
  poster_->Stop();
  isRunning_ = false;
  log::Debugf("dispatcher service: terminated");
  std::shared_ptr<i2c::Bus> handle;
  {
    std::lock_guard lock(mu_);
    handle = i2cBus_;
  }
  return handle->Close();
}

DispatcherService::Status ServiceImpl::GetStatus() {
  return {isRunning_.load(), isReloading_.load()};
}

std::shared_ptr<DALIService> ServiceImpl::findBus(int busID) {
  std::lock_guard lock(mu_);
  auto it = buses_.find(busID);
  return it == buses_.end() ? nullptr : it->second;
}

// The bus is looked up before the running flag, so an unknown bus gives ErrNonexistentBus even
// while the service is stopped.
Result<std::shared_ptr<DALIService>> ServiceImpl::runningBus(int busID) {
  auto bus = findBus(busID);
  if (!bus) return fail(ErrNonexistentBus);
  if (!isRunning_) return fail(ErrServiceNotRunning);
  return bus;
}

void ServiceImpl::stopBuses(std::vector<std::shared_ptr<DALIService>> buses,
                            const char* errorFormat) {
  for (auto& bus : buses)
    if (auto st = bus->Stop(); !st) log::Errorf(fmt::runtime(errorFormat), st.error().message());
}

zorian::Status ServiceImpl::Reload() {
  std::lock_guard serial(reloadMu_);
  isReloading_ = true;
  // Clears the flag on every way out, the early return after a failed fetch included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{isReloading_};

  std::vector<std::shared_ptr<DALIService>> old;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, bus] : buses_) old.push_back(bus);
    buses_.clear();
    instances_.clear();
  }
  stopBuses(std::move(old), "dispatcher service: reload: stopping bus error: {}");

  // By now the old buses are gone, so a failed fetch leaves the service with none until a later
  // reload succeeds. A single bus that fails to load is logged and the others still load.
  auto buses = core_.GetBuses();
  if (!buses) return fail(Error::wrap(buses.error(), "error fetching buses"));
  for (const auto& bus : *buses)
    if (auto st = addBus(bus); !st)
      log::Errorf("dispatcher service: bus {}: reload error: {}", bus.ID, st.error().message());
  return ok();
}

zorian::Status ServiceImpl::addBus(const dto::HardwareBusDTO& bus) {
  log::Debugf("dispatcher service: adding bus {}", bus.ID);
  Client* client = nullptr;
  LevelPoster* poster = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!isRunning_ || !i2cBus_) return fail(ErrServiceNotRunning);
    client = TRY(clients_->For(bus.Properties.Address));
    poster = poster_.get();
  }
  auto service = std::make_shared<DALIService>(
      *client, bus, [poster](const LevelChange& c) { poster->Post(c); }, options_.watchInterval);
  TRY(service->Start());
  {
    std::lock_guard lock(mu_);
    buses_[bus.ID] = service;
  }
  auto instances = TRY(core_.GetInstancesByBus(bus.ID));
  for (const auto& instance : instances) {
    if (auto st = service->AddInstance(instance); !st) {
      log::Errorf("dispatcher service: bus {}: add instance error: {}", bus.ID,
                  st.error().message());
      continue;
    }
    std::lock_guard lock(mu_);
    instances_[instance.General.InstanceID] = instance;
  }
  return ok();
}

zorian::Status ServiceImpl::ReloadBus(int busID) {
  std::lock_guard serial(reloadMu_);
  std::vector<std::shared_ptr<DALIService>> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = buses_.find(busID); it != buses_.end()) {
      old.push_back(it->second);
      buses_.erase(it);
    }
  }
  // The old service is told to stop before the core is asked; if that request fails, the bus stays
  // removed.
  stopBuses(std::move(old), "dispatcher service: failed to stop bus: {}");
  auto bus = TRY(core_.GetDALIBus(busID));
  return addBus(bus);
}

zorian::Status ServiceImpl::ReloadInstance(int instanceID) {
  std::lock_guard serial(reloadMu_);
  // Asked first but checked only after the removal below, so any failed fetch, not just an unknown
  // instance, takes the instance out of service.
  auto fetched = core_.GetInstance(instanceID);

  std::optional<dto::InstanceDTO> old;
  std::shared_ptr<DALIService> oldBus;
  {
    std::lock_guard lock(mu_);
    if (auto it = instances_.find(instanceID); it != instances_.end()) {
      old = it->second;
      // An instance the core no longer has is no longer served.
      instances_.erase(it);
      // The old bus comes from the old record, because the instance may have moved: if it went
      // from bus 1 to bus 2, it is removed from 1 and added to 2.
      if (old->Configuration.BusID)
        if (auto b = buses_.find(*old->Configuration.BusID); b != buses_.end()) oldBus = b->second;
    }
  }
  if (oldBus) {
    if (auto st = oldBus->RemoveInstance(instanceID); !st)
      log::Errorf("dispatcher service: failed to remove instance from bus: {}",
                  st.error().message());
    log::Debugf("dispatcher service: reload instance: removed instance {}", instanceID);
  }
  if (!fetched) return fail(fetched.error());

  std::shared_ptr<DALIService> bus;
  if (fetched->Configuration.BusID) bus = findBus(*fetched->Configuration.BusID);
  if (!bus) return fail(ErrNonexistentBus);
  {
    std::lock_guard lock(mu_);
    // Recorded before the bus gets it, so that postLevel already knows the instance when its first
    // level change arrives.
    instances_[instanceID] = *fetched;
  }
  TRY(bus->AddInstance(*fetched));
  log::Debugf("dispatcher service: reload instance: added instance {}", instanceID);
  return ok();
}

zorian::Status ServiceImpl::PerformInstanceCommand(int instanceID, const std::string& commandName,
                                                   const Dynamic& params) {
  dto::InstanceDTO instance;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrNonexistentInstance);
    // Copied, so that a reload may replace the record while the template is read without the lock.
    instance = it->second;
  }
  auto bus = instance.Configuration.BusID ? findBus(*instance.Configuration.BusID) : nullptr;
  if (!bus) return fail(ErrNonexistentBus);
  if (!isRunning_) return fail(ErrServiceNotRunning);

  const auto& commands = instance.Device.Template.Commands;
  auto command = commands.find(commandName);
  if (command == commands.end()) return fail(ErrNonexistentCommand);
  std::string query;
  const auto& connectors = command->second.Connectors;
  if (auto c = connectors.find(instance.Configuration.ActiveConnector); c != connectors.end())
    query = c->second.Query;
  auto param = TRY(commandParameter(params));
  return bus->PerformAction(instanceID, query, param);
}

// Unlike PerformInstanceCommand, the query name goes to the bus as given, without a look in the
// template, and param is not checked here.
zorian::Status ServiceImpl::PerformInstanceQuery(int instanceID, const std::string& queryName,
                                                 int64_t param) {
  std::optional<int> busID;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(instanceID);
    if (it == instances_.end()) return fail(ErrNonexistentInstance);
    busID = it->second.Configuration.BusID;
  }
  auto bus = busID ? findBus(*busID) : nullptr;
  if (!bus) return fail(ErrNonexistentBus);
  if (!isRunning_) return fail(ErrServiceNotRunning);
  return bus->PerformAction(instanceID, queryName, param);
}

Result<bool> ServiceImpl::IsBusBusy(int busID) {
  auto bus = findBus(busID);
  if (!bus) return fail(ErrNonexistentBus);
  return bus->IsBusBusy();
}

zorian::Status ServiceImpl::PerformDALICommand(int busID, int64_t address, bool broadcast,
                                               bool group, int64_t command) {
  auto bus = TRY(runningBus(busID));
  return bus->PerformCommand(address, broadcast, group, command);
}

zorian::Status ServiceImpl::PerformDAPC(int busID, int64_t address, bool broadcast, bool group,
                                        int64_t level) {
  auto bus = TRY(runningBus(busID));
  return bus->PerformDAPC(address, broadcast, group, level);
}

zorian::Status ServiceImpl::PerformSetScene(int busID, int64_t scene) {
  auto bus = TRY(runningBus(busID));
  return bus->PerformSetScene(scene);
}

Result<BusStatus> ServiceImpl::ScanBus(int busID) {
  auto bus = TRY(runningBus(busID));
  return bus->ScanDALIBus();
}

zorian::Status ServiceImpl::ScanBusAsync(int busID) {
  auto bus = TRY(runningBus(busID));
  bus->ScanDALIBusAsync();
  return ok();
}

Result<BusStatusAsync> ServiceImpl::ScanBusAsyncStatus(int busID) {
  auto bus = TRY(runningBus(busID));
  return bus->ScanDALIBusAsyncStatus();
}

// A client that cannot be had and a status read that fails both count as no module. The read runs
// without mu_, so a slow module does not hold up calls that need the maps.
bool ServiceImpl::probe(uint16_t address) {
  Client* client = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!clients_) return false;
    auto c = clients_->For(address);
    if (!c) return false;
    client = *c;
  }
  return client->ReadLW14Status().has_value();
}

Result<std::vector<uint16_t>> ServiceImpl::FindModules() {
  if (!isRunning_) return fail(ErrServiceNotRunning);
  std::vector<uint16_t> found;
  // Both ends are probed, four addresses in all; an address without a module is skipped, and
  // finding none gives an empty list.
  for (uint16_t address = kFirstModule; address <= kLastModule; ++address) {
    if (probe(address))
      found.push_back(address);
    else
      log::Debugf("Bus {} not found", address);
  }
  return found;
}

Result<bool> ServiceImpl::CheckBusModuleStatus(int64_t moduleAddress) {
  if (!isRunning_) return fail(ErrServiceNotRunning);
  // Checked before the cast, which would cut a wide number: 0x10020 would become 0x20 and probe
  // another module. An address out of range is an answer of false, not an error.
  if (moduleAddress < 0 || moduleAddress > 0xFF) return false;
  return probe(static_cast<uint16_t>(moduleAddress));
}

void ServiceImpl::postLevel(const LevelChange& change) {
  log::Debugf("level change: {{{} {}}}", change.InstanceID, change.Level);
  dto::InstanceDTO instance;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(change.InstanceID);
    if (it == instances_.end()) {
      log::Errorf("invalid instanceID: {}", change.InstanceID);
      return;
    }
    instance = it->second;
  }
  const auto& outputs = instance.Device.Template.OutputValues;
  auto output = outputs.find(kLevel);
  if (output == outputs.end()) {
    log::Errorf("instance {}: template has no output value \"level\": level change dropped",
                change.InstanceID);
    return;
  }
  const auto& transform = output->second.Transform;
  std::map<std::string, Dynamic> parameters;
  // Every component gets the same level under its name with an underscore in front: a component
  // "x" at level 128 becomes _x = 128 for the transform code.
  for (const auto& component : transform.Components)
    parameters["_" + component] = Dynamic::Int{change.Level};
  log::Debugf("calculating variable {} (instance {}): {}, {}", kLevel, change.InstanceID,
              transform.TransformCode, FormatV(Dynamic(Dynamic::Map(parameters))));
  auto value = EvaluateValue(transform.TransformCode, parameters);
  if (!value) {
    log::Errorf("err: {}", value.error().message());
    return;
  }
  transceiver::OutputValue out;
  out.InstanceID = change.InstanceID;
  out.Name = kLevel;
  out.Timestamp = Time::Now();
  out.Value = *value;
  // A failed post is logged and the change is not tried again.
  if (auto st = core_.PostOutputValue(out); !st)
    log::Errorf("error posting value to zorian: {}", st.error().message());
}

}  // namespace zorian::dali
