#pragma once
// The transport to the ATECC608B secure element: one command exchange per
// attempt (wake, command packet, fixed wait, answer, idle), retried a few
// times. The chip is never polled for early completion, so every exchange
// costs the full wake and execution waits; tests inject the waits.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/i2c/bus.h"

namespace zorian::cryptochip {

class ATECC608BClient {
 public:
  virtual ~ATECC608BClient() = default;
  // The answer without its count byte and its two checksum bytes.
  virtual Result<std::vector<uint8_t>> ExecuteCommand(uint8_t opcode, uint8_t param1,
                                                      std::array<uint8_t, 2> param2,
                                                      std::span<const uint8_t> data) = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct Timing {
  int attempts = 4;
  std::chrono::milliseconds wakeDelay{130};
  std::chrono::milliseconds executionDelay{250};
  std::chrono::milliseconds retryDelay{250};
  // Empty: the calling thread sleeps.
  Sleeper sleep;
};

// Word addresses of the chip's I2C interface.
inline constexpr uint8_t kWordAddressWake = 0x00;
inline constexpr uint8_t kWordAddressSleep = 0x01;
inline constexpr uint8_t kWordAddressIdle = 0x02;
inline constexpr uint8_t kWordAddressCommand = 0x03;

inline constexpr uint16_t kCrcPolynomial = 0x8005;

// The command packet: count, opcode, param1, param2, data, CRC low, CRC high.
std::vector<uint8_t> BuildCommandPacket(uint8_t opcode, uint8_t param1,
                                        std::array<uint8_t, 2> param2,
                                        std::span<const uint8_t> data);
// Checks an answer packet (count byte included) and gives the bytes between
// the count byte and the checksum.
Result<std::vector<uint8_t>> VerifyAnswer(std::span<const uint8_t> answer);
// The message of a status byte from the chip's status table; empty when the
// code is not in the table.
std::string StatusMessage(uint8_t status);

class ATECC608BClientI2C : public ATECC608BClient {
 public:
  ATECC608BClientI2C(std::shared_ptr<i2c::Bus> bus, uint16_t address, Timing timing = {});

  Result<std::vector<uint8_t>> ExecuteCommand(uint8_t opcode, uint8_t param1,
                                              std::array<uint8_t, 2> param2,
                                              std::span<const uint8_t> data) override;

 private:
  Result<std::vector<uint8_t>> executeCommand(uint8_t opcode, uint8_t param1,
                                              std::array<uint8_t, 2> param2,
                                              std::span<const uint8_t> data);
  Status write(uint8_t wordAddress, std::span<const uint8_t> data);
  Result<std::vector<uint8_t>> read(uint8_t wordAddress, size_t length, bool secret);
  void sleep(std::chrono::milliseconds d) const;

  std::shared_ptr<i2c::Bus> bus_;
  uint16_t address_;
  Timing timing_;
};

}  // namespace zorian::cryptochip
