// Fuzzes the secure element's answer handling: a bus stands in for the chip
// and answers every read with the next bytes of the input. The first byte
// chooses the operation, the second whether the bus fixes the checksum of
// each answer (so the parsing behind the checksum is reached).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/pkg/cryptochip/atecc608b_client.h"
#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/i2c/bus.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;

class AnsweringBus : public i2c::Bus {
 public:
  AnsweringBus(fuzz::Input& input, bool fixChecksums)
      : input_(input), fixChecksums_(fixChecksums) {}

  Status Tx(uint16_t, std::span<const uint8_t>, std::span<uint8_t> read) override {
    if (read.empty()) return ok();
    if (input_.Empty()) return fail("no answer");
    for (auto& b : read) b = input_.Byte();
    if (fixChecksums_ && read.size() >= 4) {
      auto crc = CRC16(read.data(), read.size() - 2, cryptochip::kCrcPolynomial);
      read[read.size() - 2] = crc[0];
      read[read.size() - 1] = crc[1];
    }
    return ok();
  }
  Status SetSpeed(uint32_t) override { return ok(); }
  Status Close() override { return ok(); }
  std::string Name() const override { return "fuzz"; }

 private:
  fuzz::Input& input_;
  bool fixChecksums_;
};

void Operate(uint8_t choice, bool fixChecksums, fuzz::Input& input) {
  cryptochip::Timing timing;
  timing.attempts = 2;
  timing.sleep = [](std::chrono::milliseconds) {};
  auto bus = std::make_shared<AnsweringBus>(input, fixChecksums);
  cryptochip::ATECC608BDevice device(
      std::make_unique<cryptochip::ATECC608BClientI2C>(bus, 0x60, timing));
  const uint8_t digest[32] = {1, 2, 3};
  const uint8_t coordinate[32] = {4, 5, 6};
  switch (choice % 8) {
    case 0: (void)device.InfoRevision(); break;
    case 1: (void)device.CheckConnection(); break;
    case 2: (void)device.InfoDeviceState(); break;
    case 3: (void)device.ReadConfiguration(0, 128); break;
    case 4: (void)device.ReadGeneralData(8, 72); break;
    case 5: (void)device.GeneratePublicKey(0); break;
    case 6: (void)device.SignPrimaryECC(digest); break;
    case 7: (void)device.ECDH(2, coordinate, coordinate); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.Byte();
  bool fixChecksums = input.Byte() % 2;
  // A lone answer packet goes through the checker as well.
  (void)cryptochip::VerifyAnswer(std::span<const uint8_t>(data, size));
  fuzz::OnWorkerStack([&] { Operate(choice, fixChecksums, input); });
  return 0;
}
