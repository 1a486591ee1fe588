#pragma once
// ModbusClient over libmodbus's TCP client (`modbus_new_tcp_pi`), bound to
// one device address ("<address>:<port>") and unit identifier.
//
// The connection is opened by the first transaction and reused by the next
// ones; it is closed after an idle time without traffic, and also after a
// transaction that timed out or whose answer did not fit, so that a late or
// stray answer is never taken for the next request's. An exception answer
// keeps it open. Transactions run one at a time: the query tasks and
// commands of one instance take turns, different instances (different
// clients) work in parallel.
//
// Threads: mu_ guards the libmodbus context; the idle timer's callback runs
// on the timer's thread and takes mu_ to close the connection.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/pkg/idletimer/idle_timer.h"
#include "transceiver-tcp/modbustcp/modbus_client.h"

typedef struct _modbus modbus_t;

namespace zorian::tcp {

struct ModbusClientOptions {
  // The whole exchange: connecting, and waiting for the answer.
  std::chrono::milliseconds transactionTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Empty: a ThreadIdleTimer.
  IdleTimerFactory timers;
};

class ModbusClientImpl final : public ModbusClient {
 public:
  ModbusClientImpl(std::string ipAddress, int port, uint8_t slaveID,
                   ModbusClientOptions options = {});
  ~ModbusClientImpl() override;
  ModbusClientImpl(const ModbusClientImpl&) = delete;
  ModbusClientImpl& operator=(const ModbusClientImpl&) = delete;

  Result<RegisterMap> ReadValue(uint8_t function, uint16_t address, uint16_t count) override;
  Result<RegisterMap> WriteValue(uint8_t function, uint16_t address, uint16_t count,
                                 const std::vector<uint16_t>& values) override;
  Result<std::vector<uint16_t>> WriteValueMasked(uint8_t function, uint16_t address, uint16_t count,
                                                 const std::vector<uint16_t>& values,
                                                 const std::vector<uint16_t>& mask) override;

  const std::string& IPAddress() const { return ipAddress_; }
  int Port() const { return port_; }
  uint8_t SlaveID() const { return slaveID_; }

 private:
  // Runs one libmodbus call on an open connection (opening it first); on
  // failure the errno of libmodbus is classified into a ModbusError.
  template <typename Call>
  Status transact(Call&& call);
  Error classify(int err, const std::string& what);
  void closeLocked();
  void armIdle();

  const std::string ipAddress_;
  const int port_;
  const uint8_t slaveID_;
  const ModbusClientOptions options_;

  std::mutex mu_;
  modbus_t* ctx_ = nullptr;  // created lazily; null also when creation failed
  bool connected_ = false;
  std::unique_ptr<IdleTimer> idleTimer_;  // last member: stopped first
};

std::unique_ptr<ModbusClient> NewClient(const std::string& ipAddress, int port, uint8_t slaveID,
                                        ModbusClientOptions options = {});

}  // namespace zorian::tcp
