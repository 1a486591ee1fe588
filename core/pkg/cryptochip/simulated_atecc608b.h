#pragma once
// A simulated ATECC608B for the emulated I2C bus of the simulated board. It
// speaks the chip's I2C protocol (wake, command packets with CRC, idle and
// sleep) and answers Info, Read, Write, Lock, GenKey, Nonce, Sign and ECDH
// with real P-256 keys, so that signatures made through it verify under the
// public key GenKey gives. The slot-8 record, the revision and the primary
// key come from one fixture file, so every program of the simulated gateway
// sees the same device; each program loads its own copy, so what one writes
// the others do not see. Faults can be injected for a given number of
// exchanges (an exchange begins with a wake pulse).
//
// A provisioned chip starts with the gateway's configuration template and
// both zones locked. A blank chip starts with both zones unlocked and no
// keys; it keeps the zone rules of the real chip: the configuration zone is
// written (bytes 16-83 and 88-127) only while unlocked; the data and OTP
// zones are written only after the configuration is locked and read only
// after the data zone is locked; once locked, a slot is written in clear
// only when its WriteConfig allows it always and it is not locked itself,
// secret slots are never read, and the OTP zone is read-only.

#include <array>
#include <cstdint>
#include <map>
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

  enum class Provisioning { Provisioned, Blank };

  explicit SimulatedATECC608B(SimulatedChipFixture fixture,
                              Provisioning provisioning = Provisioning::Provisioned);
  static Result<std::shared_ptr<SimulatedATECC608B>> FromFixtureFile(
      const std::string& path, Provisioning provisioning = Provisioning::Provisioned);

  // The fault applies to the next `exchanges` exchanges; -1: until replaced.
  void InjectFault(Fault fault, int exchanges = -1, uint8_t status = 0x0F);
  void SetRevision(std::array<uint8_t, 4> revision);

  const crypto::EcPublicKey& PublicKey() const { return fixture_.key.PublicKey(); }
  // What the zones hold now.
  std::array<uint8_t, 128> ConfigZone() const;
  std::array<uint8_t, 64> OtpZone() const;
  std::vector<uint8_t> Slot(int slot) const;
  // The public key of the private key in a slot; empty when it holds none.
  std::optional<crypto::EcPublicKey> SlotPublicKey(int slot) const;
  // Every command packet written at word address 0x03, as received.
  std::vector<std::vector<uint8_t>> CommandPackets() const;
  int WakeCount() const;

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;

 private:
  std::vector<uint8_t> execute(std::span<const uint8_t> packet);
  std::vector<uint8_t> run(uint8_t opcode, uint8_t param1, std::array<uint8_t, 2> param2,
                           std::span<const uint8_t> data);
  std::vector<uint8_t> readZone(uint8_t param1, std::array<uint8_t, 2> param2);
  std::vector<uint8_t> writeZone(uint8_t param1, std::array<uint8_t, 2> param2,
                                 std::span<const uint8_t> data);
  std::vector<uint8_t> lock(uint8_t mode, std::array<uint8_t, 2> param2);
  std::vector<uint8_t> genKey(uint8_t mode, std::array<uint8_t, 2> param2);
  bool configLocked() const;
  bool dataLocked() const;
  bool slotLocked(int slot) const;

  mutable std::mutex mu_;  // guards everything below
  SimulatedChipFixture fixture_;
  std::array<uint8_t, 128> config_{};
  std::array<std::vector<uint8_t>, 16> slots_;
  std::array<uint8_t, 64> otp_{};
  std::map<int, crypto::EcPrivateKey> keys_;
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
