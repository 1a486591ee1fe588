#pragma once
// A Modbus TCP slave for tests, listening on 127.0.0.1 (a free port): libmodbus
// answers each request from one data table, whatever its unit identifier.
// It records every request (the whole frame, MBAP header included) and the
// number of connections it accepted, and misbehaves on cue: one cue per
// request, in order.
//
// Threads: one thread accepts and serves one connection at a time (a new
// connection replaces the current one); mu_ guards the data table, the cues
// and the records.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pkg/errors/error.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace zorian::testing {

class FakeTCPSlave {
 public:
  enum class Fault {
    None,
    Silence,    // no answer; the connection stays open
    Late,       // the right answer, after `delay`
    Exception,  // an exception answer with `exceptionCode`
    Foreign,    // the right answer under another transaction identifier
    Hangup,     // the connection is closed without an answer
  };
  struct Cue {
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    uint8_t exceptionCode = 0;
  };

  static Result<std::unique_ptr<FakeTCPSlave>> Start();
  ~FakeTCPSlave();

  int Port() const { return port_; }

  void Push(Cue cue);

  void SetCoil(uint16_t address, bool on);
  void SetDiscreteInput(uint16_t address, bool on);
  void SetHoldingRegister(uint16_t address, uint16_t value);
  void SetInputRegister(uint16_t address, uint16_t value);
  bool Coil(uint16_t address);
  uint16_t HoldingRegister(uint16_t address);

  // Whole request frames, in arrival order.
  std::vector<std::vector<uint8_t>> Requests();
  int Connections();
  // True while a connection of the code under test is open.
  bool Connected();
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);
  bool WaitForDisconnect(std::chrono::milliseconds timeout);

 private:
  FakeTCPSlave() = default;
  void run();
  // Reads one request frame from the current connection; false on EOF,
  // error or stop.
  bool readFrame(std::vector<uint8_t>& frame);
  void handle(const std::vector<uint8_t>& request);
  void writeRaw(const std::vector<uint8_t>& bytes);
  void dropConnection();

  int listenFd_ = -1;
  int port_ = 0;
  int conn_ = -1;  // used by the slave's thread only
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Cue> cues_;
  std::vector<std::vector<uint8_t>> requests_;
  int connections_ = 0;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorian::testing
