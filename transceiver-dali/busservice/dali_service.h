#pragma once
// DALIService: one DALI bus, that is one LW14 module. It finds the control
// gear when it starts (short addresses, device types, groups, scene levels),
// keeps the instances the core assigned to the bus, carries out their
// template queries and the direct DALI operations of the REST API, and looks
// at the bus every watch interval for frames of other masters, so that levels
// changed by wall panels are noticed too. Every level it learns or sets goes
// to the level sink as a LevelChange; it never talks to the core itself.
//
// Threads and locks: any thread may call it. `mu_` guards the instance table
// only, and is held for a lookup or a change, never across a client call or a
// report. The group and scene tables are written by Start before the watch
// loop runs and only read afterwards. `scanMu_` guards the background scan's
// record. Each LW14 transaction is serialised by the client's own lock, so
// actions, looks and scans interleave transaction by transaction. The level
// sink must not block (the dispatcher keeps a bounded backlog), so member
// reports are made on the calling thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/error.h"
#include "transceiver-dali/daliclient/client.h"
#include "transceiver-dali/model/model.h"

namespace zorian::dali {

using LevelSink = std::function<void(const LevelChange&)>;

class IDALIService {
 public:
  virtual ~IDALIService() = default;
  virtual Status AddInstance(const dto::InstanceDTO& instance) = 0;
  virtual bool IsBusBusy() = 0;
  virtual Status PerformAction(int instanceID, const std::string& queryName, int64_t param) = 0;
  virtual Status PerformCommand(int64_t address, bool broadcast, bool group, int64_t command) = 0;
  virtual Status PerformDAPC(int64_t address, bool broadcast, bool group, int64_t level) = 0;
  virtual Status PerformSetScene(int64_t scene) = 0;
  virtual Status RemoveInstance(int instanceID) = 0;
  virtual Result<BusStatus> ScanDALIBus() = 0;
  virtual void ScanDALIBusAsync() = 0;
  virtual BusStatusAsync ScanDALIBusAsyncStatus() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// The DALI address of an instance: the low 8 bits of its DALI connector
// setting; none without DALI settings.
std::optional<uint8_t> InstanceDALIAddress(const dto::InstanceDTO& instance);

class DALIService : public IDALIService {
 public:
  static constexpr std::chrono::milliseconds kWatchInterval{300};

  // The client must outlive the service.
  DALIService(Client& client, dto::HardwareBusDTO bus, LevelSink sink,
              std::chrono::milliseconds watchInterval = kWatchInterval);
  ~DALIService() override;

  Status AddInstance(const dto::InstanceDTO& instance) override;
  bool IsBusBusy() override;
  Status PerformAction(int instanceID, const std::string& queryName, int64_t param) override;
  Status PerformCommand(int64_t address, bool broadcast, bool group, int64_t command) override;
  Status PerformDAPC(int64_t address, bool broadcast, bool group, int64_t level) override;
  Status PerformSetScene(int64_t scene) override;
  Status RemoveInstance(int instanceID) override;
  Result<BusStatus> ScanDALIBus() override;
  void ScanDALIBusAsync() override;
  BusStatusAsync ScanDALIBusAsyncStatus() override;
  Status Start() override;
  // Ends the watch loop and waits for it; the bus is not used afterwards
  // by the loop. A running background scan is waited for as well.
  Status Stop() override;

  // One look at the bus for a frame of another master (the watch loop's step).
  void CheckBusForChanges();

  const dto::HardwareBusDTO& Bus() const { return bus_; }

 private:
  enum class Target { Device, Group, Broadcast };

  std::optional<int> findInstanceByDALIAddress(uint8_t address, bool group, bool broadcast,
                                               bool sceneCommand);
  Result<bool> checkGroupStatus(uint8_t group);
  void report(int instanceID, int level);
  void reportGroupMembers(uint8_t group, int level);
  void reportSceneMembers(uint8_t scene);
  Status send(Target target, int64_t address, int64_t command);
  Status sendDAPC(Target target, int64_t address, int64_t level);
  void serviceLoop();
  void runAsyncScan();

  Client& client_;
  const dto::HardwareBusDTO bus_;
  const LevelSink sink_;
  const std::chrono::milliseconds watchInterval_;

  std::atomic<bool> isRunning_{false};
  std::atomic<bool> isBusy_{false};

  std::mutex mu_;  // guards instances_
  std::map<int, dto::InstanceDTO> instances_;
  // Written by Start only, before the loop runs.
  std::map<uint8_t, Group> groups_;
  std::map<uint8_t, Scene> scenes_;

  std::mutex loopMu_;  // guards stopRequested_
  std::condition_variable loopCv_;
  bool stopRequested_ = false;
  std::thread loop_;

  std::mutex scanMu_;  // guards asyncScan_ and scanThread_
  BusStatusAsync asyncScan_;
  std::thread scanThread_;
};

}  // namespace zorian::dali
