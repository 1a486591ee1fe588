#pragma once
// A simulated ATECC608B for the emulated I2C bus of the simulated board. It
// speaks the chip's I2C protocol (wake, command packets with CRC, idle and
// sleep) and answers Info, Read (configuration zone, data slot 8), GenKey,
// Nonce, Sign and ECDH with a real P-256 key, so that signatures made through
// it verify under the public key GenKey gives. The slot-8 record, the
// revision and the key come from one fixture file, so every program of the
// simulated gateway sees the same device. Faults can be injected for a given
// number of exchanges (an exchange begins with a wake pulse).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/i2c/emulated_bus.h"

namespace zorian::cryptochip {

struct SimulatedChipFixture {
  std::array<uint8_t, 4> revision{};
  std::array<uint8_t, 32> slot8{};
  crypto::EcPrivateKey key;
};

// A JSON document: {"revision": "<8 hex digits>", "slot8": "<64 hex digits>",
// "privateKey": "<PEM block of type EC PRIVATE KEY>"}.
Result<SimulatedChipFixture> LoadSimulatedChipFixture(const std::string& path);

class SimulatedATECC608B : public i2c::Device {
 public:
  enum class Fault {
    None,
    NoAnswer,  // no transfer is acknowledged, the wake pulse included
    BadCrc,    // the command's answer carries a wrong checksum
    Status,    // the command is answered with a status packet of the given code
  };

  explicit SimulatedATECC608B(SimulatedChipFixture fixture);
  static Result<std::shared_ptr<SimulatedATECC608B>> FromFixtureFile(const std::string& path);

  // The fault applies to the next `exchanges` exchanges; -1: until replaced.
  void InjectFault(Fault fault, int exchanges = -1, uint8_t status = 0x0F);
  void SetRevision(std::array<uint8_t, 4> revision);

  const crypto::EcPublicKey& PublicKey() const { return fixture_.key.PublicKey(); }
  // Every command packet written at word address 0x03, as received.
  std::vector<std::vector<uint8_t>> CommandPackets() const;
  int WakeCount() const;

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;

 private:
  std::vector<uint8_t> execute(std::span<const uint8_t> packet);
  std::vector<uint8_t> run(uint8_t opcode, uint8_t param1, std::array<uint8_t, 2> param2,
                           std::span<const uint8_t> data);
  std::vector<uint8_t> readZone(uint8_t param1, std::array<uint8_t, 2> param2);

  mutable std::mutex mu_;  // guards everything below
  SimulatedChipFixture fixture_;
  std::array<uint8_t, 128> config_{};
  std::vector<uint8_t> slot8Data_;
  bool awake_ = false;
  std::optional<std::array<uint8_t, 32>> tempKey_;
  std::vector<uint8_t> pending_;  // the answer waiting to be read at 0x03
  Fault fault_ = Fault::None;
  int faultExchanges_ = 0;
  uint8_t faultStatus_ = 0x0F;
  bool faultedExchange_ = false;
  int wakes_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
};

}  // namespace zorian::cryptochip
