/*
 * Emulates an I2C-attached DALI master module and the control gear behind it as a state machine
 * driven by register transfers. A three-byte write goes through Transfer to forward, which picks
 * the addressed gear and either changes levels or collects answers into command_ and outcome_.
 * Reads of register 0 show busy until the clock passes busyUntil_ and the outcome after that; a
 * read of register 1 fetches the bytes and clears the outcome. Queued frames of other masters
 * enter only through a status read. Transfer, the cues and the inspection calls take mu_; the
 * private helpers expect it held.
 */
#include "transceiver-dali/simulation/simulated_lw14.h"

#include <algorithm>

namespace zorian::dali::sim {

namespace {

constexpr uint8_t kStatusBusFault = 0x80;
constexpr uint8_t kStatusBusy = 0x40;
constexpr uint8_t kStatusFrameError = 0x10;
constexpr uint8_t kStatusValid = 0x08;
constexpr uint8_t kValidOneByte = kStatusValid | 1;
constexpr uint8_t kFirstQuery = 0x90;
constexpr uint8_t kMask = 255;

// The lowest address bit separates the two kinds of frame: 0x06 carries an arc power level for
// short address 3, 0x07 a command or query for it.
bool isCommand(uint8_t addressByte) { return addressByte & 1; }

}  // namespace

SimulatedLW14::SimulatedLW14(std::vector<ControlGear> gear, std::chrono::milliseconds busyTime,
                             Clock clock)
    : busyTime_(busyTime), clock_(std::move(clock)), gear_(std::move(gear)) {}

// Called with mu_ held, so a supplied clock must not call back into this module: the mutex is not
// recursive.
std::chrono::steady_clock::time_point SimulatedLW14::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SimulatedLW14::SetBusyForEver(bool on) {
  std::lock_guard lock(mu_);
  busyForEver_ = on;
}

void SimulatedLW14::SetBusFault(bool on) {
  std::lock_guard lock(mu_);
  busFault_ = on;
}

void SimulatedLW14::SetAbsent(bool on) {
  std::lock_guard lock(mu_);
  absent_ = on;
}

void SimulatedLW14::SetNoAnswer(bool on) {
  std::lock_guard lock(mu_);
  noAnswer_ = on;
}

void SimulatedLW14::InjectFrameErrors(int count) {
  std::lock_guard lock(mu_);
  frameErrors_ = std::max(count, 0);
}

void SimulatedLW14::ReceiveFrame(std::vector<uint8_t> frame) {
  // Register 1 holds three bytes, so a longer frame could not be shown; it is dropped without an
  // error, like an empty one.
  if (frame.empty() || frame.size() > 3) return;
  std::lock_guard lock(mu_);
  foreignFrames_.push_back(std::move(frame));
}

std::vector<std::array<uint8_t, 2>> SimulatedLW14::SentFrames() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void SimulatedLW14::ClearSentFrames() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

std::optional<ControlGear> SimulatedLW14::Gear(uint8_t shortAddress) const {
  std::lock_guard lock(mu_);
  for (const auto& g : gear_)
    if (g.shortAddress == shortAddress) return g;
  return std::nullopt;
}

void SimulatedLW14::SetGear(const ControlGear& gear) {
  std::lock_guard lock(mu_);
  for (auto& g : gear_) {
    if (g.shortAddress == gear.shortAddress) {
      g = gear;
      return;
    }
  }
  gear_.push_back(gear);
}

bool SimulatedLW14::busy() const { return busyForEver_ || now() < busyUntil_; }

uint8_t SimulatedLW14::status() {
  const uint8_t fault = busFault_ ? kStatusBusFault : 0;
  // Returns before outcomeSeen_ is set, so polling while busy neither reveals the outcome nor lets
  // a foreign frame overwrite it.
  if (busy()) return fault | kStatusBusy;
  // Another master's frame shows only once the gateway has seen the outcome
  // of its own last frame and read what the register held.
  if (outcome_ == 0 && outcomeSeen_ && !foreignFrames_.empty()) {
    auto frame = std::move(foreignFrames_.front());
    foreignFrames_.pop_front();
    if (frame.size() == 2) forward(frame[0], frame[1], false);
    command_ = {};
    std::copy(frame.begin(), frame.end(), command_.begin());
    outcome_ = kStatusValid | static_cast<uint8_t>(frame.size());
  }
  outcomeSeen_ = true;
  return fault | outcome_;
}

// The pointers go into gear_, so they hold only under the same lock and until gear_ grows. Address
// 0x83 gives (0x83 >> 1) & 0x0F = 1, group 1.
std::vector<ControlGear*> SimulatedLW14::addressed(uint8_t addressByte) {
  std::vector<ControlGear*> out;
  for (auto& g : gear_) {
    bool hit = false;
    if (addressByte <= 0x7F) {
      hit = g.shortAddress == (addressByte >> 1);
    } else if (addressByte <= 0x9F) {
      hit = g.groups & (1u << ((addressByte >> 1) & 0x0F));
    } else if (addressByte >= 0xFE) {
      hit = true;
    }  // 0xA0-0xFD: special commands, which no gear here obeys
    if (hit) out.push_back(&g);
  }
  return out;
}

void SimulatedLW14::apply(ControlGear& gear, uint8_t addressByte, uint8_t dataByte) {
  if (!isCommand(addressByte)) {
    if (dataByte == kMask) return;  // "no change"
    // Level 0 bypasses the clamp, as it means off. With limits 20 and 200, 5 becomes 20 and 250
    // becomes 200; minLevel must not exceed maxLevel, or std::clamp is undefined.
    gear.level = dataByte == 0 ? 0 : std::clamp(dataByte, gear.minLevel, gear.maxLevel);
    return;
  }
  if (dataByte == 0) {
    gear.level = 0;
  } else if (dataByte == 5) {
    gear.level = gear.maxLevel;
  } else if (dataByte == 6) {
    gear.level = gear.minLevel;
  } else if (dataByte >= 16 && dataByte <= 31) {
    if (uint8_t level = gear.scenes[dataByte - 16]; level != kMask) gear.level = level;
  }
}

std::optional<uint8_t> SimulatedLW14::answer(ControlGear& gear, uint8_t query) {
  switch (query) {
    case 0x90:  // QUERY STATUS: bit 2, lamp arc power on
      return static_cast<uint8_t>(gear.level != 0 && gear.level != kMask ? 0x04 : 0);
    case 0x99:  // QUERY DEVICE TYPE
      // Restarts the list: types {6, 1} give 255 here, then 6, 1 and 254 to the next-type queries.
      nextType_[gear.shortAddress] = 0;
      if (gear.types.empty()) return 254;
      if (gear.types.size() == 1 && !gear.endlessTypes) return gear.types[0];
      return 255;
    case 0xA7: {  // QUERY NEXT DEVICE TYPE
      size_t& next = nextType_[gear.shortAddress];
      if (gear.endlessTypes) return gear.types.empty() ? 0 : gear.types[next++ % gear.types.size()];
      if (next < gear.types.size()) return gear.types[next++];
      return 254;
    }
    case 0xA0: return gear.level;
    case 0xA1: return gear.maxLevel;
    case 0xA2: return gear.minLevel;
    case 0xC0: return static_cast<uint8_t>(gear.groups & 0xFF);
    case 0xC1: return static_cast<uint8_t>(gear.groups >> 8);
    default:
      if (query >= 0xB0 && query <= 0xBF) return gear.scenes[query - 0xB0];
      return std::nullopt;  // a query this gear does not know: no answer
  }
}

void SimulatedLW14::forward(uint8_t addressByte, uint8_t dataByte, bool fromGateway) {
  auto targets = addressed(addressByte);
  if (!isCommand(addressByte) || dataByte < kFirstQuery) {
    for (auto* g : targets) apply(*g, addressByte, dataByte);
    return;
  }
  std::vector<uint8_t> answers;
  if (!noAnswer_) {
    for (auto* g : targets)
      if (auto a = answer(*g, dataByte)) answers.push_back(*a);
  }
  if (!fromGateway) return;  // another master reads its own answers
  // Protects this outcome until a status read has shown it: with outcome_ 0 for no answer, a
  // waiting one-byte foreign frame would otherwise read as 0x09, the same as an answer.
  outcomeSeen_ = false;
  // Only neighbours need comparing: if no adjacent pair differs, all answers are equal.
  const bool collision =
      std::adjacent_find(answers.begin(), answers.end(), std::not_equal_to<>()) != answers.end();
  if (frameErrors_ > 0 || collision) {
    if (frameErrors_ > 0) --frameErrors_;
    command_ = {0xFF, 0xFF, 0xFF};
    outcome_ = kStatusFrameError;
  } else if (answers.empty()) {
    outcome_ = 0;
  } else {
    command_ = {answers.front(), 0, 0};
    outcome_ = kValidOneByte;
  }
}

Status SimulatedLW14::Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) {
  std::lock_guard lock(mu_);
  if (absent_) return fail("simulated LW14: address not acknowledged");
  if (write.size() == 1 && write[0] == 0 && read.size() == 1) {
    read[0] = status();
    return ok();
  }
  if (write.size() == 1 && write[0] == 1 && !read.empty() && read.size() <= 3) {
    std::copy_n(command_.begin(), read.size(), read.begin());
    outcome_ = 0;
    outcomeSeen_ = true;
    return ok();
  }
  if (write.size() == 3 && write[0] == 1 && read.empty()) {
    sent_.push_back({write[1], write[2]});
    busyUntil_ = now() + busyTime_;
    // Cleared before forward, which sets an outcome only for queries. After a level change the
    // status is 0, and a foreign frame may follow once the busy time is over.
    outcome_ = 0;
    outcomeSeen_ = true;
    forward(write[1], write[2], true);
    return ok();
  }
  return failf("simulated LW14: unsupported transfer: {} bytes written, {} to read", write.size(),
               read.size());
}

}  // namespace zorian::dali::sim
