/*
 * Sends commands to the chip over I2C and checks what comes back. ExecuteCommand is the retry
 * loop; each attempt runs executeCommand, which wakes the chip, sends a packet from
 * BuildCommandPacket, waits, reads the answer and puts the chip in idle. VerifyAnswer checks both
 * the wake reply and the command's answer, and separates status packets from data. The delays and
 * the attempt count come from timing_.
 */
#include "core/pkg/cryptochip/atecc608b_client.h"

#include <map>
#include <thread>

#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/logger/logger.h"

namespace zorian::cryptochip {

namespace {

// One count byte, at least one byte of content and two CRC bytes.
constexpr size_t kMinAnswerSize = 4;
constexpr uint8_t kStatusPacketSize = 4;
// The ECDH answer is the shared secret in clear: never written to the log.
constexpr uint8_t kOpcodeECDH = 0x43;

// A status with `failure` false, such as 0x11 after a wake, passes VerifyAnswer; the others become
// errors.
struct StatusEntry {
  std::string message;
  bool failure;
};

const std::map<uint8_t, StatusEntry>& statusTable() {
  static const std::map<uint8_t, StatusEntry> table = {
      {0x00, {"successful command execution", false}},
      {0x01, {"checkmac or verify miscompare", true}},
      {0x03, {"parse error", true}},
      {0x05, {"ECC fault", true}},
      {0x07, {"self test error", true}},
      {0x08, {"health test error", true}},
      {0x0F, {"execution error", true}},
      {0x11, {"after wake, prior to first command", false}},
      {0xEE, {"watchdog about to expire", false}},
      {0xFF, {"CRC or other communications error", true}},
  };
  return table;
}

// "%#x" of a byte sequence: one hexadecimal run after "0x"; nothing when empty.
std::string hexRun(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "";
  std::string out = "0x";
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// "%v" of a byte sequence: decimal numbers in square brackets.
std::string decimalList(std::span<const uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

}  // namespace

// The layout is count, opcode, param1, two bytes of param2, data, CRC. The count includes itself
// and the CRC, so 32 data bytes give 39; data may not exceed 248 bytes if the count is to fit its
// byte. The CRC covers everything before it, so it is computed last.
std::vector<uint8_t> BuildCommandPacket(uint8_t opcode, uint8_t param1,
                                        std::array<uint8_t, 2> param2,
                                        std::span<const uint8_t> data) {
  std::vector<uint8_t> packet;
  packet.reserve(data.size() + 7);
  packet.push_back(static_cast<uint8_t>(data.size() + 7));
  packet.push_back(opcode);
  packet.push_back(param1);
  packet.push_back(param2[0]);
  packet.push_back(param2[1]);
  packet.insert(packet.end(), data.begin(), data.end());
  auto crc = CRC16(packet, kCrcPolynomial);
  packet.push_back(crc[0]);
  packet.push_back(crc[1]);
  return packet;
}

std::string StatusMessage(uint8_t status) {
  auto it = statusTable().find(status);
  return it == statusTable().end() ? "" : it->second.message;
}

Result<std::vector<uint8_t>> VerifyAnswer(std::span<const uint8_t> answer) {
  // Keeps size() - 2 below from wrapping around.
  if (answer.size() < kMinAnswerSize)
    return failf("invalid response, got less than {} bytes", kMinAnswerSize);
  auto crc = CRC16(answer.data(), answer.size() - 2, kCrcPolynomial);
  if (crc[0] != answer[answer.size() - 2] || crc[1] != answer[answer.size() - 1])
    return fail("checksum verification failure");
  // A count of 4 leaves room for one content byte, which is taken as a status. Other answers carry
  // data: 35 bytes lose the count and CRC and return 32.
  if (answer[0] == kStatusPacketSize) {
    uint8_t status = answer[1];
    auto it = statusTable().find(status);
    if (it == statusTable().end()) return failf("invalid status/error code: {:x}", status);
    if (it->second.failure) return fail(it->second.message);
  }
  return std::vector<uint8_t>(answer.begin() + 1, answer.end() - 2);
}

ATECC608BClientI2C::ATECC608BClientI2C(std::shared_ptr<i2c::Bus> bus, uint16_t address,
                                       Timing timing)
    : bus_(std::move(bus)), address_(address), timing_(std::move(timing)) {}

void ATECC608BClientI2C::sleep(std::chrono::milliseconds d) const {
  if (timing_.sleep) {
    timing_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The word address and data go out in one transaction; with no data, as for idle, just the address
// is sent.
Status ATECC608BClientI2C::write(uint8_t wordAddress, std::span<const uint8_t> data) {
  log::Tracef("I2C write addr:{:#x} reg:{:#x} val:{}", address_, wordAddress, hexRun(data));
  std::vector<uint8_t> bytes{wordAddress};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bus_->Tx(address_, bytes, {});
}

// `secret` changes just the log line, which then gives the length without the bytes.
Result<std::vector<uint8_t>> ATECC608BClientI2C::read(uint8_t wordAddress, size_t length,
                                                      bool secret) {
  log::Tracef("I2C read addr:{:#x} reg:{:#x}", address_, wordAddress);
  std::vector<uint8_t> out(length);
  const uint8_t reg[] = {wordAddress};
  TRY(bus_->Tx(address_, reg, out));
  if (secret) {
    log::Tracef("I2C read: <{} secret bytes>", out.size());
  } else {
    log::Tracef("I2C read: {}", hexRun(out));
  }
  return out;
}

Result<std::vector<uint8_t>> ATECC608BClientI2C::executeCommand(uint8_t opcode, uint8_t param1,
                                                                std::array<uint8_t, 2> param2,
                                                                std::span<const uint8_t> data) {
  // The wake pulse: the chip does not acknowledge it while asleep.
  const uint8_t wakeByte[] = {0x00};
  (void)write(kWordAddressWake, wakeByte);
  sleep(timing_.wakeDelay);
  // The wake reply is a full 4-byte packet, so it gets the same CRC and status check as an answer.
  auto wake = TRY(read(kWordAddressWake, 4, false));
  log::Debugf("wake result: {}", decimalList(wake));
  TRY(VerifyAnswer(wake));

  // Run as a lambda so that a failing TRY leaves only the exchange, and the idle write below still
  // follows.
  auto result = [&]() -> Result<std::vector<uint8_t>> {
    auto packet = BuildCommandPacket(opcode, param1, param2, data);
    TRY(write(kWordAddressCommand, packet));
    log::Debugf("i2c: sent data: {}", decimalList(packet));
    sleep(timing_.executionDelay);
    const bool secret = opcode == kOpcodeECDH;
    // The first read learns the length; the second fetches the whole answer including the count
    // byte, which VerifyAnswer expects at index 0. A count below 4 is rejected there.
    auto count = TRY(read(kWordAddressCommand, 1, false));
    auto answer = TRY(read(kWordAddressCommand, count[0], secret));
    if (secret) {
      log::Debugf("i2c: received data: <{} secret bytes>", answer.size());
    } else {
      log::Debugf("i2c: received data: {}", decimalList(answer));
    }
    return VerifyAnswer(answer);
  }();

  // Idle keeps TempKey, so a Nonce survives until the Sign that follows it.
  (void)write(kWordAddressIdle, {});
  return result;
}

Result<std::vector<uint8_t>> ATECC608BClientI2C::ExecuteCommand(uint8_t opcode, uint8_t param1,
                                                                std::array<uint8_t, 2> param2,
                                                                std::span<const uint8_t> data) {
  std::vector<Error> last;
  // Bus errors, CRC errors and failing chip statuses are all retried alike, each time from the
  // wake onward.
  for (int attempt = 0; attempt < timing_.attempts; ++attempt) {
    auto result = executeCommand(opcode, param1, param2, data);
    if (result) return result;
    // Replaces the previous error, so at most one cause is kept; with zero attempts there is none.
    last = {result.error()};
    log::Errorf("error communicating with atecc, retrying {}/{}: {}", attempt, timing_.attempts,
                result.error().message());
    sleep(timing_.retryDelay);
  }
  // The text stays the same whatever went wrong; the last attempt's error
  // rides along as its cause, for callers that report the chip's status.
  return fail(Error::withCauses("error communicating with atecc after retries", std::move(last)));
}

}  // namespace zorian::cryptochip
