#pragma once
// ServiceImpl: the DALI daemon's central service. It opens the modules' I2C
// bus, loads the DALI buses and their instances from the core, runs one bus
// service per bus, routes the REST API's requests to them, reloads buses and
// instances when the core announces a change, probes for LW14 modules, and
// turns every level the bus services report into the instance's "level"
// output value, posted to the core.
//
// Threads and locks: REST requests call it from the server's threads.
// `reloadMu_` serialises Reload, ReloadBus and ReloadInstance, so no two
// reloads change the tables at once. `mu_` guards the two tables and the
// I2C handle for lookups and changes only; no client call, bus service call
// or core request runs under it (a bus service is held by shared pointer
// while it is used). Levels go through a LevelPoster: the bus services never
// wait for the core, changes of one instance reach it in order.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/pkg/i2c/bus.h"
#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-dali/busservice/dali_service.h"
#include "transceiver-dali/daliclient/client_impl.h"
#include "transceiver-dali/dispatcher/dispatcher.h"
#include "transceiver-dali/dispatcher/level_poster.h"

namespace zorian::dali {

struct ServiceOptions {
  std::chrono::milliseconds watchInterval = DALIService::kWatchInterval;
  ClientTiming clientTiming;
  size_t levelBacklog = LevelPoster::kBacklog;
};

class ServiceImpl : public DispatcherService {
 public:
  // The core client and the registry must outlive the service.
  ServiceImpl(transceiver::ZorianService& core, const i2c::Registry& registry,
              ServiceOptions options = {});
  ~ServiceImpl() override;

  Result<bool> CheckBusModuleStatus(int64_t moduleAddress) override;
  Result<std::vector<uint16_t>> FindModules() override;
  DispatcherService::Status GetStatus() override;
  Result<bool> IsBusBusy(int busID) override;
  zorian::Status PerformDALICommand(int busID, int64_t address, bool broadcast, bool group,
                                    int64_t command) override;
  zorian::Status PerformDAPC(int busID, int64_t address, bool broadcast, bool group,
                             int64_t level) override;
  zorian::Status PerformInstanceCommand(int instanceID, const std::string& commandName,
                                        const Dynamic& params) override;
  zorian::Status PerformInstanceQuery(int instanceID, const std::string& queryName,
                                      int64_t param) override;
  zorian::Status PerformSetScene(int busID, int64_t scene) override;
  zorian::Status Reload() override;
  zorian::Status ReloadBus(int busID) override;
  zorian::Status ReloadInstance(int instanceID) override;
  Result<BusStatus> ScanBus(int busID) override;
  zorian::Status ScanBusAsync(int busID) override;
  Result<BusStatusAsync> ScanBusAsyncStatus(int busID) override;
  zorian::Status Start() override;
  zorian::Status Stop() override;

 private:
  Result<std::shared_ptr<DALIService>> runningBus(int busID);
  std::shared_ptr<DALIService> findBus(int busID);
  zorian::Status addBus(const dto::HardwareBusDTO& bus);
  void stopBuses(std::vector<std::shared_ptr<DALIService>> buses, const char* errorFormat);
  void postLevel(const LevelChange& change);
  bool probe(uint16_t address);

  transceiver::ZorianService& core_;
  const i2c::Registry& registry_;
  const ServiceOptions options_;

  std::atomic<bool> isRunning_{false};
  std::atomic<bool> isReloading_{false};

  std::mutex lifeMu_;    // serialises Start and Stop
  std::mutex reloadMu_;  // serialises the reloads
  std::mutex mu_;        // guards the fields below
  std::shared_ptr<i2c::Bus> i2cBus_;
  std::unique_ptr<ModuleClients> clients_;
  std::map<int, dto::InstanceDTO> instances_;
  std::map<int, std::shared_ptr<DALIService>> buses_;
  std::unique_ptr<LevelPoster> poster_;
  // Those of an earlier start: a request still running may hold a bus
  // service that uses them.
  std::vector<std::unique_ptr<ModuleClients>> retiredClients_;
  std::vector<std::unique_ptr<LevelPoster>> retiredPosters_;
};

}  // namespace zorian::dali
