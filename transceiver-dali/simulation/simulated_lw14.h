#pragma once
// A simulated LW14 DALI-master module with its control gear, for the emulated
// I2C bus of the simulated board. It has the module's two registers: register
// 0 reads the status byte; register 1 takes a forward frame (address byte,
// data byte) and reads the last frame received (three bytes). After each
// frame the module is busy for a set time, then shows the outcome: one answer
// byte (status 0x09), a damaged answer (0x10) or nothing (0). Reading
// register 1 clears the outcome from the status.
//
// The control gear answers the IEC 62386-102 frames the gateway sends:
// direct arc power, OFF, RECALL MAX LEVEL, RECALL MIN LEVEL, GO TO SCENE, and
// the queries of status, device type (with the next-device-type list),
// actual level, scene levels and groups, by short address, group or
// broadcast. Answers of several devices to one query collide: equal answers
// read as one, different ones as a damaged frame.
//
// Frames of other masters (wall panels) and faults come on cue. A frame of
// another master reaches the gear and shows in register 1 (status 0x08 plus
// its byte count) when the module is idle and holds nothing unread.
//
// Threads and locks: Transfer runs under the emulated bus's lock; the cue
// and inspection calls come from test threads, so everything is guarded by
// the module's own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/pkg/i2c/emulated_bus.h"

namespace zorian::dali::sim {

// One control gear on the DALI bus behind the module.
struct ControlGear {
  uint8_t shortAddress = 0;
  // In the order QUERY NEXT DEVICE TYPE gives them; empty: the gear reports
  // that it has no device type (254).
  std::vector<uint8_t> types;
  uint16_t groups = 0;  // bit g: member of group g
  // Level of each scene; 255: not in the scene.
  std::array<uint8_t, 16> scenes = filledScenes();
  uint8_t level = 0;  // actual level; 255 reads as "unknown"
  uint8_t minLevel = 1;
  uint8_t maxLevel = 254;
  // Never ends its device type list: QUERY NEXT DEVICE TYPE answers the
  // first type again and again.
  bool endlessTypes = false;

  static std::array<uint8_t, 16> filledScenes() {
    std::array<uint8_t, 16> s;
    s.fill(255);
    return s;
  }
};

class SimulatedLW14 : public i2c::Device {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kDefaultBusyTime{20};

  // clock: empty for the steady clock; tests pass one they advance.
  explicit SimulatedLW14(std::vector<ControlGear> gear,
                         std::chrono::milliseconds busyTime = kDefaultBusyTime, Clock clock = {});

  // Cues. Each holds until it is changed again.
  void SetBusyForEver(bool on);
  void SetBusFault(bool on);
  // No transfer is acknowledged, as when no module sits at the address.
  void SetAbsent(bool on);
  // No control gear answers any query (status 0 after each).
  void SetNoAnswer(bool on);
  // The next `count` query answers arrive damaged.
  void InjectFrameErrors(int count);
  // A frame another master sends on the DALI bus (1 to 3 bytes).
  void ReceiveFrame(std::vector<uint8_t> frame);

  // Forward frames the gateway wrote, in order.
  std::vector<std::array<uint8_t, 2>> SentFrames() const;
  void ClearSentFrames();
  std::optional<ControlGear> Gear(uint8_t shortAddress) const;
  void SetGear(const ControlGear& gear);

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override;

 private:
  std::chrono::steady_clock::time_point now() const;
  bool busy() const;
  uint8_t status();
  void forward(uint8_t addressByte, uint8_t dataByte, bool fromGateway);
  std::vector<ControlGear*> addressed(uint8_t addressByte);
  std::optional<uint8_t> answer(ControlGear& gear, uint8_t query);
  static void apply(ControlGear& gear, uint8_t addressByte, uint8_t dataByte);

  const std::chrono::milliseconds busyTime_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<ControlGear> gear_;
  std::map<uint8_t, size_t> nextType_;  // short address to its next-device-type position
  std::array<uint8_t, 3> command_{};    // register 1 as read
  uint8_t outcome_ = 0;                 // low status bits shown once not busy
  bool outcomeSeen_ = true;             // a status read has shown the outcome
  std::chrono::steady_clock::time_point busyUntil_{};
  bool busyForEver_ = false;
  bool busFault_ = false;
  bool absent_ = false;
  bool noAnswer_ = false;
  int frameErrors_ = 0;
  std::deque<std::vector<uint8_t>> foreignFrames_;
  std::vector<std::array<uint8_t, 2>> sent_;
};

}  // namespace zorian::dali::sim
