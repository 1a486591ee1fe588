#pragma once
// The client of one LW14 DALI-master module: DALI operations as IEC 62386-102
// forward frames (an address byte and a data byte) written to the module, and
// one-byte backward frames read back as query answers. The bus services and
// the dispatcher use it only through this interface, so a fake module can
// stand in for it.
//
// Every number is taken as a wide integer and checked before anything is
// sent: device addresses 0-63, group and scene numbers 0-15, levels and
// command codes 0-255. A number cut to a byte on the way in would address
// another lamp or set another level, so no caller narrows it first.

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::dali {

using DALICommand = uint8_t;     // data byte of a command frame
using DALIQuery = uint8_t;       // data byte of a query frame
using DALIDeviceType = uint8_t;  // a device type as the control gear reports it

// The I2C bus the LW14 modules sit on, as the registry names it.
inline constexpr std::string_view kLW14BusName = "1";

// DALI command codes the gateway sends or recognises.
inline constexpr DALICommand kCommandOff = 0;
inline constexpr DALICommand kCommandRecallMaxLevel = 5;
inline constexpr DALICommand kCommandGoToScene = 16;  // + scene number

// DALI query codes.
inline constexpr DALIQuery kQueryStatus = 0x90;
inline constexpr DALIQuery kQueryDeviceType = 0x99;
inline constexpr DALIQuery kQueryActualLevel = 0xA0;
inline constexpr DALIQuery kQueryNextDeviceType = 0xA7;
inline constexpr DALIQuery kQuerySceneLevel = 0xB0;  // + scene number
inline constexpr DALIQuery kQueryGroups0To7 = 0xC0;
inline constexpr DALIQuery kQueryGroups8To15 = 0xC1;

// LW14 registers and status bits.
inline constexpr uint8_t kLW14StatusRegister = 0;
inline constexpr uint8_t kLW14CommandRegister = 1;
inline constexpr uint8_t kLW14StatusBusFault = 0x80;
inline constexpr uint8_t kLW14StatusBusy = 0x40;
inline constexpr uint8_t kLW14StatusFrameError = 0x10;
inline constexpr uint8_t kLW14StatusValidAnswer = 0x09;  // both bits: one answer byte waits
inline constexpr uint8_t kLW14StatusByteCount = 0x03;

inline constexpr int kMaxDeviceAddress = 63;
inline constexpr int kMaxGroupNumber = 15;
inline constexpr int kMaxSceneNumber = 15;

struct ActualLevel {
  uint8_t level = 0;
  bool on = false;  // the level is neither 0 (off) nor 255 (unknown)
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<ActualLevel> ReadDeviceActualLevel(int64_t address) = 0;
  // Group numbers in the order 0, 8, 1, 9, ... 7, 15, only those the device is in.
  virtual Result<std::vector<uint8_t>> ReadDeviceGroups(int64_t address) = 0;
  // Scene number to level, only the scenes the device is in.
  virtual Result<std::map<uint8_t, uint8_t>> ReadDeviceScenes(int64_t address) = 0;
  virtual Result<uint8_t> ReadDeviceStatus(int64_t address) = 0;
  virtual Result<std::vector<DALIDeviceType>> ReadDeviceTypes(int64_t address) = 0;
  virtual Result<std::array<uint8_t, 3>> ReadLW14Command() = 0;
  virtual Result<uint8_t> ReadLW14Status() = 0;
  virtual Status SendCommandBroadcast(int64_t command) = 0;
  virtual Status SendCommandToDevice(int64_t address, int64_t command) = 0;
  virtual Status SendCommandToGroup(int64_t group, int64_t command) = 0;
  virtual Status SendDAPCBroadcast(int64_t level) = 0;
  virtual Status SendDAPCToDevice(int64_t address, int64_t level) = 0;
  virtual Status SendDAPCToGroup(int64_t group, int64_t level) = 0;
  // GO TO SCENE to every device (broadcast).
  virtual Status SendScene(int64_t scene) = 0;
  // Switches a device that is on off, and one that is off (or whose level is
  // unknown) to its maximum level. True when it switched the device on.
  virtual Result<bool> ToggleDeviceState(int64_t address) = 0;
};

}  // namespace zorian::dali
