#pragma once
// Helpers shared by the driver's tests: a simulated chip on an emulated bus
// with recorded waits.

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/i2c/emulated_bus.h"

namespace zorian::cryptochip::testing {

inline std::string FixturePath(const std::string& name) {
  const char* root = std::getenv("ZORIAN_SOURCE_DIR");
  return std::string(root && *root ? root : ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/" +
         name;
}

// A chip at 0x60 on an emulated bus registered as "sim"; waits are recorded.
struct SimulatedBoard {
  SimulatedBoard() {
    auto loaded = SimulatedATECC608B::FromFixtureFile(FixturePath("simulated-chip.json"));
    if (!loaded) throw std::runtime_error(loaded.error().message());
    chip = *loaded;
    bus = std::make_shared<i2c::EmulatedBus>("sim");
    (void)bus->Attach(0x60, chip);
    (void)registry.Register("sim", {}, i2c::Registry::kNoNumber, bus->opener());
  }
  Timing timing() {
    Timing t;
    t.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    return t;
  }
  std::unique_ptr<ATECC608BDevice> device() {
    auto dev = NewATECC608BDeviceI2C(registry, "sim", 0x60, timing());
    if (!dev) throw std::runtime_error(dev.error().message());
    return std::move(*dev);
  }

  i2c::Registry registry;
  std::shared_ptr<i2c::EmulatedBus> bus;
  std::shared_ptr<SimulatedATECC608B> chip;
  std::vector<long> waits;
};

}  // namespace zorian::cryptochip::testing
