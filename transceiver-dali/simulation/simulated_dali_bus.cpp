/*
 * Builds a simulated DALI bus from a JSON population file and lets a running simulation be changed
 * through a cue file. The text is parsed into plain setups, each setup becomes a simulated module,
 * and the modules are attached to one emulated I2C bus that is registered under the LW14 bus name.
 * Optional wrappers around a module look for cues before a transfer and log frames after it. The
 * wrappers, the cue watch and the returned result share the same module objects, so a cue shows up
 * everywhere at once. Errors carry the place in the input where they arose.
 */
#include "transceiver-dali/simulation/simulated_dali_bus.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"
#include "transceiver-dali/daliclient/client.h"

namespace zorian::dali::sim {

namespace {

using nlohmann::json;

// Reads an optional whole number and checks it against low and high, both included. The fallback
// is returned unchecked when the key is missing, so a caller can pass one outside the range to
// recognise absence, as ApplyCue does with -1. A value such as 3.0 is refused, since JSON holds it
// as a float.
Result<int64_t> number(const json& object, const char* key, int64_t low, int64_t high,
                       int64_t fallback, std::string_view where) {
  if (!object.contains(key)) return fallback;
  const json& value = object.at(key);
  if (!value.is_number_integer()) return failf("{}: \"{}\" is not a whole number", where, key);
  // An unsigned number too large for int64_t turns negative here and then fails the lower bound,
  // which is 0 or 1 for every caller.
  const int64_t n = value.get<int64_t>();
  if (n < low || n > high) return failf("{}: \"{}\" {} is outside {}-{}", where, key, n, low, high);
  return n;
}

// Turns one gear entry into a ControlGear, stopping at the first error. Only the address is
// required; other keys left out keep the defaults.
Result<ControlGear> parseGear(const json& item, std::string_view module) {
  if (!item.is_object()) return failf("{}: a gear entry is not an object", module);
  ControlGear gear;
  // Checked separately because number() would quietly turn a missing address into its fallback, 0,
  // which is a valid short address.
  if (!item.contains("address")) return failf("{}: a gear entry has no address", module);
  gear.shortAddress = TRY(number(item, "address", 0, kMaxDeviceAddress, 0, module));
  // Made only once the address is known, so that later messages can name the gear, as in "module
  // 0x20: gear 3".
  const std::string where = fmt::format("{}: gear {}", module, gear.shortAddress);
  if (item.contains("types")) {
    if (!item.at("types").is_array()) return failf("{}: \"types\" is not a list", where);
    for (const auto& t : item.at("types")) {
      if (!t.is_number_integer() || t.get<int64_t>() < 0 || t.get<int64_t>() > 253)
        return failf("{}: device type {} is not 0-253", where, t.dump());
      gear.types.push_back(t.get<uint8_t>());
    }
  }
  if (item.contains("groups")) {
    if (!item.at("groups").is_array()) return failf("{}: \"groups\" is not a list", where);
    for (const auto& g : item.at("groups")) {
      if (!g.is_number_integer() || g.get<int64_t>() < 0 || g.get<int64_t>() > kMaxGroupNumber)
        return failf("{}: group {} is not 0-15", where, g.dump());
      // Sets one bit for each group: [0, 3] gives 0x0009, and a group listed twice changes
      // nothing. The range check above keeps the shift within the 16 bits.
      gear.groups |= static_cast<uint16_t>(1u << g.get<int>());
    }
  }
  if (item.contains("scenes")) {
    if (!item.at("scenes").is_object()) return failf("{}: \"scenes\" is not an object", where);
    // JSON keys are strings, so the scene number is read from text. The eof test refuses trailing
    // characters: "3" is scene 3, "3x" is an error. "03" also reads as 3.
    for (const auto& [key, level] : item.at("scenes").items()) {
      int scene = -1;
      std::istringstream in(key);
      if (!(in >> scene) || !in.eof() || scene < 0 || scene > kMaxSceneNumber)
        return failf("{}: scene \"{}\" is not 0-15", where, key);
      // 255 is left out because DALI uses it as the mask for a gear that does not belong to the
      // scene, not as a level.
      if (!level.is_number_integer() || level.get<int64_t>() < 0 || level.get<int64_t>() > 254)
        return failf("{}: level {} of scene {} is not 0-254", where, level.dump(), scene);
      gear.scenes[scene] = level.get<uint8_t>();
    }
  }
  gear.level = TRY(number(item, "level", 0, 255, 0, where));
  gear.minLevel = TRY(number(item, "minLevel", 1, 254, 1, where));
  gear.maxLevel = TRY(number(item, "maxLevel", 1, 254, 254, where));
  // Compared after the defaults are filled in, so giving only one of the limits works: the other
  // is then 1 or 254. The starting level is not checked against them.
  if (gear.minLevel > gear.maxLevel) return failf("{}: minLevel is above maxLevel", where);
  if (item.contains("endlessTypes")) {
    if (!item.at("endlessTypes").is_boolean())
      return failf("{}: \"endlessTypes\" is not true or false", where);
    gear.endlessTypes = item.at("endlessTypes").get<bool>();
  }
  return gear;
}

// Turns one module entry into a setup without creating the module. The address is limited to 0x7F,
// the top of the 7-bit I2C range, and gives the hexadecimal prefix of later messages: 32 becomes
// "module 0x20".
Result<ModuleSetup> parseModule(const json& item) {
  if (!item.is_object()) return fail("a module entry is not an object");
  if (!item.contains("address")) return fail("a module entry has no address");
  ModuleSetup setup;
  setup.address = TRY(number(item, "address", 0, 0x7F, 0, "module"));
  const std::string where = fmt::format("module 0x{:x}", setup.address);
  setup.busyTime = std::chrono::milliseconds(
      TRY(number(item, "busyMs", 0, 10000, SimulatedLW14::kDefaultBusyTime.count(), where)));
  setup.frameErrors = TRY(number(item, "frameErrors", 0, 1000000, 0, where));
  if (item.contains("fault")) {
    const json& fault = item.at("fault");
    // "none" is not accepted here, unlike in a cue: a module without a fault simply leaves the key
    // out, and the fault stays empty.
    static const std::set<std::string> known{"busy-forever", "bus-fault", "no-answer", "absent"};
    if (!fault.is_string() || !known.count(fault.get<std::string>()))
      return failf("{}: unknown fault {}", where, fault.dump());
    setup.fault = fault.get<std::string>();
  }
  std::set<uint8_t> seen;
  if (item.contains("gear")) {
    if (!item.at("gear").is_array()) return failf("{}: \"gear\" is not a list", where);
    for (const auto& g : item.at("gear")) {
      auto gear = TRY(parseGear(g, where));
      // Two gears with one short address would both answer on a real bus, so a repeat within a
      // module is refused. The same address on another module is fine, as the set is made anew for
      // each.
      if (!seen.insert(gear.shortAddress).second)
        return failf("{}: short address {} given twice", where, gear.shortAddress);
      setup.gear.push_back(std::move(gear));
    }
  }
  return setup;
}

// Writes all four switches each time, so at most one fault is active and a new one replaces the
// old: "no-answer" after "absent" brings the module back but silent. "none" clears them all. An
// empty string would clear them too, so both callers test for it first.
void applyFault(SimulatedLW14& module, const std::string& fault) {
  const bool none = fault == "none";
  module.SetBusyForEver(!none && fault == "busy-forever");
  module.SetBusFault(!none && fault == "bus-fault");
  module.SetNoAnswer(!none && fault == "no-answer");
  module.SetAbsent(!none && fault == "absent");
}

// Looks for the cue file while the modules are used, at most once per
// interval; runs inside the bus's transfers, one at a time.
class CueWatch {
 public:
  CueWatch(std::string path, SimulatedLW14::Clock clock)
      : path_(std::move(path)), clock_(std::move(clock)) {}

  // Takes a waiting cue, if there is one. One watch serves all modules, so the interval is counted
  // over the traffic of the whole bus, and no cue is noticed while there are no transfers.
  void Look(const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>& modules) {
    std::lock_guard lock(mu_);
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // looked_ lets the first call through whatever the clock reads; a simulated clock that starts
    // near zero would otherwise seem to be within an interval of the zeroed last_.
    if (looked_ && now - last_ < kCueInterval) return;
    looked_ = true;
    // Set before the file is looked for, so finding none also uses up the interval and busy
    // traffic does not query the file system each time.
    last_ = now;
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    // Read and removed before it is applied, so a refused cue is not tried again. The cue should
    // therefore appear complete, for instance by renaming a finished file. A failed read gives an
    // empty text, which ApplyCue refuses as not being JSON.
    const std::string text = utils::ReadFile(path_).value_or("");
    std::filesystem::remove(path_, ec);
    if (auto applied = ApplyCue(modules, text); !applied)
      log::Error("simulated DALI: cue refused", {{"error", applied.error().message()}});
  }

 private:
  const std::string path_;
  const SimulatedLW14::Clock clock_;
  std::mutex mu_;  // guards last_ and looked_
  std::chrono::steady_clock::time_point last_{};
  bool looked_ = false;
};

// A module that first lets the cue watch look.
class CuedModule : public i2c::Device {
 public:
  CuedModule(std::shared_ptr<SimulatedLW14> module, std::shared_ptr<CueWatch> watch,
             std::shared_ptr<const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>> all)
      : module_(std::move(module)), watch_(std::move(watch)), all_(std::move(all)) {}

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override {
    // Looks before passing the transfer on, so a cue already affects the transfer that found it.
    // The whole map is handed over because the cue may name another module than the one being
    // addressed.
    watch_->Look(*all_);
    return module_->Transfer(write, read);
  }

 private:
  std::shared_ptr<SimulatedLW14> module_;
  std::shared_ptr<CueWatch> watch_;
  std::shared_ptr<const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>> all_;
};

// Appends each forward frame a module took to the frame log. The module
// runs under the emulated bus's lock, so lines never interleave.
class FrameLoggedModule : public i2c::Device {
 public:
  FrameLoggedModule(uint16_t address, std::shared_ptr<i2c::Device> module, std::string path)
      : address_(address), module_(std::move(module)), path_(std::move(path)) {}

  Status Transfer(std::span<const uint8_t> write, std::span<uint8_t> read) override {
    auto status = module_->Transfer(write, read);
    // Only a successful write of three bytes that starts with 1 and reads nothing back is logged;
    // other transfers pass through unrecorded. Module 0x20 taking 0x0A and 100 gives "32 0a 64":
    // the address in decimal, the frame in hexadecimal.
    if (status && write.size() == 3 && write[0] == 1 && read.empty()) {
      // Opened and closed for each frame, so a line is in the file before the transfer returns and
      // can be read while the simulation runs. The status returned does not depend on the log.
      std::ofstream out(path_, std::ios::app);
      out << fmt::format("{} {:02x} {:02x}\n", address_, write[1], write[2]);
    }
    return status;
  }

 private:
  uint16_t address_;
  std::shared_ptr<i2c::Device> module_;
  std::string path_;
};

}  // namespace

// Applies one cue, such as {"module": 32, "fault": "none", "frames": [[10, 100]]}, to the module
// it names. The whole text is checked before anything is changed, so a refused cue leaves the
// module as it was.
Status ApplyCue(const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>& modules,
                std::string_view text) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  json cue = json::parse(text, nullptr, false);
  if (cue.is_discarded() || !cue.is_object()) return fail("DALI cue: not a JSON object");
  // -1 marks a missing "module" key, so it ends in the "no module" error and is not taken for
  // address 0.
  const int64_t address = TRY(number(cue, "module", 0, 0x7F, -1, "DALI cue"));
  auto it = modules.find(static_cast<uint16_t>(address));
  if (address < 0 || it == modules.end()) return failf("DALI cue: no module {}", address);
  SimulatedLW14& module = *it->second;
  std::vector<std::vector<uint8_t>> frames;
  if (cue.contains("frames")) {
    if (!cue.at("frames").is_array()) return fail("DALI cue: \"frames\" is not a list");
    for (const auto& f : cue.at("frames")) {
      if (!f.is_array() || f.empty() || f.size() > 3)
        return failf("DALI cue: frame {} is not a list of 1 to 3 bytes", f.dump());
      std::vector<uint8_t> frame;
      for (const auto& b : f) {
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
          return failf("DALI cue: frame {} is not a list of bytes", f.dump());
        frame.push_back(b.get<uint8_t>());
      }
      frames.push_back(std::move(frame));
    }
  }
  std::string fault;
  if (cue.contains("fault")) {
    static const std::set<std::string> known{"busy-forever", "bus-fault", "no-answer", "absent",
                                             "none"};
    if (!cue.at("fault").is_string() || !known.count(cue.at("fault").get<std::string>()))
      return failf("DALI cue: unknown fault {}", cue.at("fault").dump());
    fault = cue.at("fault").get<std::string>();
  }
  // Parsed up here, ahead of the first change, because a bad count must still be able to refuse
  // the cue.
  const int64_t frameErrors = TRY(number(cue, "frameErrors", 0, 1000000, 0, "DALI cue"));
  // The fault and the error count are set before the frames are delivered, so the frames meet the
  // module in its new state.
  if (!fault.empty()) applyFault(module, fault);
  // Tests for the key and not for a count above 0, so that an explicit 0 is also passed on to the
  // module.
  if (cue.contains("frameErrors")) module.InjectFrameErrors(static_cast<int>(frameErrors));
  for (auto& frame : frames) module.ReceiveFrame(std::move(frame));
  log::Warning("simulated DALI: cue taken", {{"module", address}, {"cue", std::string(text)}});
  return ok();
}

// One bad entry refuses the whole population, while an empty "modules" list is valid and gives no
// modules.
Result<std::vector<ModuleSetup>> ParsePopulation(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("DALI population: not valid JSON");
  if (!doc.is_object() || !doc.contains("modules") || !doc.at("modules").is_array())
    return fail("DALI population: no \"modules\" list");
  std::vector<ModuleSetup> modules;
  std::set<uint16_t> seen;
  for (const auto& item : doc.at("modules")) {
    auto module = TRY_WRAP(parseModule(item), "DALI population");
    // A repeat has to be caught here: RegisterSimulatedDALIBus stores modules by address, and the
    // second would silently replace the first.
    if (!seen.insert(module.address).second)
      return failf("DALI population: module 0x{:x} given twice", module.address);
    modules.push_back(std::move(module));
  }
  return modules;
}

// Puts the path in front of a parse error, since ParsePopulation sees only the text.
Result<std::vector<ModuleSetup>> LoadPopulation(const std::string& path) {
  auto text = utils::ReadFile(path);
  if (!text) return failf("DALI population: can't read {}", path);
  return TRY_WRAP(ParsePopulation(*text), path);
}

Result<std::shared_ptr<SimulatedLW14>> BuildModule(const ModuleSetup& setup,
                                                   SimulatedLW14::Clock clock) {
  auto module = std::make_shared<SimulatedLW14>(setup.gear, setup.busyTime, std::move(clock));
  if (!setup.fault.empty()) applyFault(*module, setup.fault);
  if (setup.frameErrors > 0) module->InjectFrameErrors(setup.frameErrors);
  return module;
}

// Loads, builds, wraps, attaches and registers, in that order. The registry is touched last, so a
// bad file or a failed attach leaves it without the bus. An empty cuePath or frameLogPath leaves
// out that wrapper.
Result<SimulatedDALIBus> RegisterSimulatedDALIBus(i2c::Registry& registry, const std::string& path,
                                                  SimulatedLW14::Clock clock, std::string cuePath,
                                                  std::string frameLogPath) {
  auto setups = TRY(LoadPopulation(path));
  SimulatedDALIBus out;
  out.bus = std::make_shared<i2c::EmulatedBus>(std::string(kLW14BusName));
  for (const auto& setup : setups) out.modules[setup.address] = TRY(BuildModule(setup, clock));
  // A copy of the finished map, made once all modules are in it. It points to the same modules,
  // and the wrappers hold it themselves, so they do not depend on the returned struct staying
  // alive.
  auto all =
      std::make_shared<const std::map<uint16_t, std::shared_ptr<SimulatedLW14>>>(out.modules);
  auto watch = cuePath.empty() ? nullptr : std::make_shared<CueWatch>(std::move(cuePath), clock);
  for (const auto& [address, module] : out.modules) {
    std::shared_ptr<i2c::Device> device = module;
    if (watch) device = std::make_shared<CuedModule>(module, watch, all);
    // The logger goes outside the cue wrapper, so it sees the result after a cue was taken: a
    // frame that fails because of a fault just cued is not logged.
    if (!frameLogPath.empty())
      device = std::make_shared<FrameLoggedModule>(address, device, frameLogPath);
    // The bus gets the wrapped device while out.modules keeps the bare one, so calls made directly
    // on out.modules trigger no cue and are not logged.
    TRY(out.bus->Attach(address, device));
  }
  TRY(registry.Register(std::string(kLW14BusName), {}, i2c::Registry::kNoNumber,
                        out.bus->opener()));
  return out;
}

}  // namespace zorian::dali::sim
