#pragma once
// Helpers shared by the driver's tests: a simulated chip on an emulated bus
// with recorded waits, and a captured text log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/pkg/cryptochip/atecc608b_device.h"
#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/logger/logger.h"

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

// Sends the log at trace level to a private file for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    path_ = std::filesystem::temp_directory_path() /
            ("zorian-cryptochip-log-" + std::to_string(::getpid()) + "-" +
             std::to_string(counter()++) + ".log");
    log::Options options;
    options.level = log::Level::Trace;
    options.filePath = path_.string();
    options.console = false;
    log::Setup(options);
  }
  ~CapturedLog() {
    log::Setup(log::Options{});
    std::filesystem::remove(path_);
  }
  std::string Text() {
    log::Flush();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Lines(const std::string& containing) {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace zorian::cryptochip::testing
