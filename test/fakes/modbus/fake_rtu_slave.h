#pragma once
// A Modbus RTU slave for tests: libmodbus answers on one end of a socat pty
// pair, the code under test opens the other end (DevicePath) as its serial
// device. The slave answers for a set of slave addresses from one data
// table, records every request frame it hears (and every frame that was not
// a valid request, such as two requests run into each other), and misbehaves
// on cue: one cue per request, in order.
//
// Threads: one thread reads the line and answers; mu_ guards the data table,
// the cues and the records.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/process/process_runner.h"

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace zorian::testing {

class FakeRTUSlave {
 public:
  enum class Fault {
    None,
    Silence,    // no answer at all
    Garbage,    // noise of the answer's length
    Truncated,  // the answer without its last three bytes
    Late,       // the right answer, after `delay`
    Foreign,    // a valid answer from the next slave address
    BadCRC,     // the answer with a broken CRC
    Exception,  // an exception answer with `exceptionCode`
  };
  struct Cue {
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    uint8_t exceptionCode = 0;
    // Noise sent right behind the answer.
    std::vector<uint8_t> trailing;
  };

  // Starts socat with two links in `dir` and the slave on one of them.
  static Result<std::unique_ptr<FakeRTUSlave>> Start(const std::string& dir,
                                                     std::set<uint8_t> slaveIDs);
  ~FakeRTUSlave();

  // The serial device for the code under test.
  const std::string& DevicePath() const { return masterPath_; }

  void Push(Cue cue);
  // Writes bytes onto the line now, unasked.
  void SendUnsolicited(const std::vector<uint8_t>& bytes);

  void SetCoil(uint16_t address, bool on);
  void SetDiscreteInput(uint16_t address, bool on);
  void SetHoldingRegister(uint16_t address, uint16_t value);
  void SetInputRegister(uint16_t address, uint16_t value);
  bool Coil(uint16_t address);
  uint16_t HoldingRegister(uint16_t address);

  // Valid request frames (slave address to CRC), in arrival order.
  std::vector<std::vector<uint8_t>> Requests();
  // Byte runs that were not a valid request.
  std::vector<std::vector<uint8_t>> BadFrames();
  // Waits until `count` valid requests were heard.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout);

  // The slave side's own CRC-16/MODBUS, bit by bit.
  static uint16_t CRC(const uint8_t* data, size_t size);
  static std::vector<uint8_t> WithCRC(std::vector<uint8_t> frame);

 private:
  FakeRTUSlave() = default;
  void run();
  void handle(const std::vector<uint8_t>& request);
  std::vector<uint8_t> answerFor(const std::vector<uint8_t>& request);
  void writeRaw(const std::vector<uint8_t>& bytes);

  std::string masterPath_;
  std::string slavePath_;
  std::set<uint8_t> slaveIDs_;
  std::unique_ptr<ProcessRunnerImpl> runner_;
  std::unique_ptr<ChildProcess> socat_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int fd_ = -1;

  std::mutex mu_;
  std::condition_variable heard_;
  std::deque<Cue> cues_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::vector<uint8_t>> badFrames_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorian::testing
