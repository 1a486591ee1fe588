/*
 * Turns a scan's per-device findings round into one list per group and scene.
 */
#include "transceiver-dali/model/model.h"

namespace zorian::dali {

BusStatus AssembleBusStatus(std::vector<Device> devices,
                            const std::map<uint8_t, std::map<uint8_t, uint8_t>>& sceneLevels) {
  // Ordered maps, so both lists come out once per number, ascending.
  std::map<uint8_t, Group> groups;
  std::map<uint8_t, Scene> scenes;
  for (const auto& device : devices) {
    for (uint8_t g : device.Groups) {
      auto& group = groups[g];
      group.ID = g;
      group.Devices.push_back(device.ID);
    }
    auto levels = sceneLevels.find(device.ID);
    // A device without scene levels still counts in its groups.
    if (levels == sceneLevels.end()) continue;
    for (const auto& [s, level] : levels->second) {
      auto& scene = scenes[s];
      scene.ID = s;
      scene.Devices.push_back(device.ID);
      scene.Levels[device.ID] = level;
    }
  }
  BusStatus out;
  // Moved only now, since the loop reads it.
  out.Devices = std::move(devices);
  for (auto& [_, g] : groups) out.Groups.push_back(std::move(g));
  for (auto& [_, s] : scenes) out.Scenes.push_back(std::move(s));
  return out;
}

}  // namespace zorian::dali
