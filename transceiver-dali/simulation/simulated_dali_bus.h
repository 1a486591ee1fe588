#pragma once
// The simulated board's DALI side: LW14 modules with their control gear on
// an emulated I2C bus registered as the modules' bus ("1"). Only a simulated
// gateway builds it; on the gateway the daemon opens the kernel's bus 1.
//
// The population comes from a JSON file in the simulation directory
// (<directory>/dali.json; transceiver-dali/simulation/dali.json is an example
// with two modules):
//
//   {"modules": [
//     {"address": 32,            // the module's 7-bit I2C address (0x20-0x23 on the board)
//      "busyMs": 20,             // optional: busy time after each frame
//      "fault": "bus-fault",     // optional, from the start: "busy-forever",
//                                // "bus-fault", "no-answer" or "absent"
//      "frameErrors": 3,         // optional: the first n query answers arrive damaged
//      "gear": [
//        {"address": 4,          // short address 0-63
//         "types": [6, 1],       // optional: device types in answer order (not 254, 255)
//         "groups": [0, 2],      // optional: group numbers 0-15
//         "scenes": {"3": 128},  // optional: scene number 0-15 to level 0-254
//         "level": 0,            // optional: actual level 0-255 (255: unknown)
//         "minLevel": 1, "maxLevel": 254,  // optional
//         "endlessTypes": false} // optional: never ends its device type list
//      ]}
//   ]}
//
// A running simulated gateway takes cues from <directory>/dali-cue.json: the
// modules look for the file at most every kCueInterval while they are used, apply it
// and remove it (its removal tells the sender that it was taken):
//
//   {"module": 33,                 // the module's address
//    "fault": "bus-fault",         // optional: as above, or "none" to clear every fault
//    "frameErrors": 2,             // optional: the next n query answers arrive damaged
//    "frames": [[20, 128], [255, 5]]}  // optional: frames another master sends
//
// Every forward frame the gateway sends through a module is appended to
// <directory>/dali-frames.log, one line each: the module's address in
// decimal, then the frame's address and data bytes as two hexadecimal
// digits ("32 07 05": RECALL MAX LEVEL to short address 3 on module 32).
// Outside the daemon this is how a test or a user sees what reached the bus.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/i2c/emulated_bus.h"
#include "transceiver-dali/simulation/simulated_lw14.h"

namespace zorian::dali::sim {

inline constexpr std::string_view kPopulationFile = "dali.json";
inline constexpr std::string_view kCueFile = "dali-cue.json";
inline constexpr std::string_view kFrameLogFile = "dali-frames.log";
inline constexpr std::chrono::milliseconds kCueInterval{50};

struct ModuleSetup {
  uint16_t address = 0;
  std::chrono::milliseconds busyTime = SimulatedLW14::kDefaultBusyTime;
  std::string fault;  // empty: none
  int frameErrors = 0;
  std::vector<ControlGear> gear;
};

// Refuses a file that does not follow the format above: unknown faults,
// numbers out of range, a module or short address given twice.
Result<std::vector<ModuleSetup>> ParsePopulation(std::string_view text);
Result<std::vector<ModuleSetup>> LoadPopulation(const std::string& path);

// Builds one simulated module per setup, with its faults applied.
Result<std::shared_ptr<SimulatedLW14>> BuildModule(const ModuleSetup& setup,
                                                   SimulatedLW14::Clock clock = {});

struct SimulatedDALIBus {
  std::shared_ptr<i2c::EmulatedBus> bus;  // keep as long as the registry names it
  std::map<uint16_t, std::shared_ptr<SimulatedLW14>> modules;
};

// Applies one cue (the format above) to the modules.
Status ApplyCue(const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>& modules,
                std::string_view text);

// Loads the population at `path`, attaches its modules to a new emulated bus
// and registers that bus in `registry` under kLW14BusName. With a cue path,
// the modules take cues from that file while they run; with a frame log
// path, the frames they are sent are appended to it (format above).
Result<SimulatedDALIBus> RegisterSimulatedDALIBus(i2c::Registry& registry, const std::string& path,
                                                  SimulatedLW14::Clock clock = {},
                                                  std::string cuePath = {},
                                                  std::string frameLogPath = {});

}  // namespace zorian::dali::sim
