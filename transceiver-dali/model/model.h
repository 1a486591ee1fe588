#pragma once
// The records the DALI bus services, the dispatcher and the REST API share:
// what a bus scan finds and the light levels the bus services report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::dali {

struct Device {
  uint8_t ID = 0;  // short address
  std::vector<uint8_t> Types;
  std::vector<uint8_t> Groups;
  std::vector<uint8_t> Scenes;
  bool operator==(const Device&) const = default;
};

struct Group {
  uint8_t ID = 0;
  std::vector<uint8_t> Devices;  // short addresses
  bool operator==(const Group&) const = default;
};

struct Scene {
  uint8_t ID = 0;
  std::vector<uint8_t> Devices;
  std::map<uint8_t, uint8_t> Levels;  // short address to its level in the scene
  bool operator==(const Scene&) const = default;
};

struct BusStatus {
  std::vector<Device> Devices;
  std::vector<Group> Groups;
  std::vector<Scene> Scenes;
  bool operator==(const BusStatus&) const = default;
};

struct ScanOperation {
  std::string Operation;
  std::optional<int> Param;
};

// A background scan as it goes: the result is filled in once it finished.
struct BusStatusAsync {
  BusStatus Status;
  bool Running = false;
  std::optional<Error> Err;
  float Progress = 0;
  ScanOperation CurrentOperation;
};

// One light level learnt or set for one instance.
struct LevelChange {
  int InstanceID = 0;
  int Level = 0;  // 0-255
  bool operator==(const LevelChange&) const = default;
};

// Builds the group and scene lists of a scan from its devices (ascending
// address order) and each device's scene levels.
BusStatus AssembleBusStatus(std::vector<Device> devices,
                            const std::map<uint8_t, std::map<uint8_t, uint8_t>>& sceneLevels);

}  // namespace zorian::dali
