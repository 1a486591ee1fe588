#pragma once
// ClientImpl speaks to one LW14 module through the module's two registers on
// an I2C bus: register 0 is the status byte, register 1 takes a forward frame
// (two bytes) and gives the last received frame (three bytes).
//
// Threads and locks: any thread may call a client. The client lock is held
// for one whole transaction: a send (ready wait and write), a register read
// (ready wait and read), a query from its write to its answer read. The
// command-register read that opens a query holds the lock on its own, so
// another caller's transaction may run between the two. The waits sleep with
// the lock held (up to 100 polls of 10 ms each), and the client calls nothing
// outside while holding it. A module must have one client and one lock only,
// however many bus records name its address: ModuleClients hands them out.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/pkg/i2c/bus.h"
#include "transceiver-dali/daliclient/client.h"

namespace zorian::dali {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct ClientTiming {
  // Status reads of one ready or answer wait, each after one interval.
  int polls = 100;
  std::chrono::milliseconds pollInterval{10};
  // Empty: the calling thread sleeps.
  Sleeper sleep;
};

class ClientImpl : public Client {
 public:
  // Attempts of a query in all when the module reports a damaged answer.
  static constexpr int kMaxRetries = 10;
  // QUERY NEXT DEVICE TYPE answers read of one device at most: a control gear
  // that never ends its list would otherwise hold the module for ever.
  static constexpr int kMaxNextDeviceTypes = 32;

  // The bus must outlive the client; address is the module's 7-bit address.
  ClientImpl(i2c::Bus& bus, uint16_t address, ClientTiming timing = {});

  uint16_t Address() const { return address_; }

  Result<ActualLevel> ReadDeviceActualLevel(int64_t address) override;
  Result<std::vector<uint8_t>> ReadDeviceGroups(int64_t address) override;
  Result<std::map<uint8_t, uint8_t>> ReadDeviceScenes(int64_t address) override;
  Result<uint8_t> ReadDeviceStatus(int64_t address) override;
  Result<std::vector<DALIDeviceType>> ReadDeviceTypes(int64_t address) override;
  Result<std::array<uint8_t, 3>> ReadLW14Command() override;
  Result<uint8_t> ReadLW14Status() override;
  Status SendCommandBroadcast(int64_t command) override;
  Status SendCommandToDevice(int64_t address, int64_t command) override;
  Status SendCommandToGroup(int64_t group, int64_t command) override;
  Status SendDAPCBroadcast(int64_t level) override;
  Status SendDAPCToDevice(int64_t address, int64_t level) override;
  Status SendDAPCToGroup(int64_t group, int64_t level) override;
  Status SendScene(int64_t scene) override;
  Result<bool> ToggleDeviceState(int64_t address) override;

 private:
  // The caller holds mu_ for each of these.
  Result<uint8_t> readStatus();
  Status waitForReady();
  Status waitForValidData();
  Status writeFrame(uint8_t addressByte, uint8_t dataByte);

  Status send(uint8_t addressByte, uint8_t dataByte);
  Result<uint8_t> performDeviceQuery(uint8_t device, DALIQuery query);
  Result<uint8_t> performDeviceQueryWithRetry(uint8_t device, DALIQuery query);
  void sleep(std::chrono::milliseconds d) const;

  i2c::Bus& bus_;
  const uint16_t address_;
  const ClientTiming timing_;
  const int maxRetries_ = kMaxRetries;
  std::mutex mu_;  // the client lock: one transaction with the module at a time
};

// The clients of the modules on one opened bus, one per module address, made
// on first use and kept as long as the bus. Two bus records that name one
// address get the same client, so their traffic shares one lock. Safe for
// concurrent use.
class ModuleClients {
 public:
  explicit ModuleClients(i2c::Bus& bus, ClientTiming timing = {});

  // Fails for an address outside the 7-bit range (no module can answer there).
  Result<Client*> For(int64_t address);

 private:
  i2c::Bus& bus_;
  const ClientTiming timing_;
  std::mutex mu_;  // guards clients_
  std::map<uint16_t, std::unique_ptr<ClientImpl>> clients_;
};

}  // namespace zorian::dali
