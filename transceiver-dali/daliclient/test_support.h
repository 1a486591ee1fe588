#pragma once
// Helpers of the LW14 tests: one simulated module at 0x20 on an emulated bus
// registered as the modules' bus, a clock that only the client's waits move,
// every transfer recorded, and a captured text log.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/pkg/i2c/emulated_bus.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-dali/daliclient/client_impl.h"
#include "transceiver-dali/simulation/simulated_lw14.h"

namespace zorian::dali::testing {

// Passes transfers on and records every write; a status filter may replace
// what status reads give.
class RecordingBus : public i2c::Bus {
 public:
  explicit RecordingBus(std::shared_ptr<i2c::Bus> inner) : inner_(std::move(inner)) {}

  Status Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(write.begin(), write.end());
    }
    TRY(inner_->Tx(address, write, read));
    if (statusFilter && write.size() == 1 && write[0] == 0 && read.size() == 1)
      if (auto s = statusFilter(read[0])) read[0] = *s;
    return ok();
  }
  Status SetSpeed(uint32_t hertz) override { return inner_->SetSpeed(hertz); }
  Status Close() override { return inner_->Close(); }
  std::string Name() const override { return inner_->Name(); }

  // Writes of three bytes: the forward frames with their register number.
  std::vector<std::vector<uint8_t>> FrameWrites() const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& w : writes_)
      if (w.size() == 3) out.push_back(w);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }

  std::function<std::optional<uint8_t>(uint8_t)> statusFilter;

 private:
  std::shared_ptr<i2c::Bus> inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
};

struct SimulatedModule {
  static constexpr uint16_t kAddress = 0x20;

  explicit SimulatedModule(std::vector<sim::ControlGear> gear = {},
                           std::chrono::milliseconds busyTime = std::chrono::milliseconds(10)) {
    module = std::make_shared<sim::SimulatedLW14>(std::move(gear), busyTime,
                                                  [this] { return now.load(); });
    emulated = std::make_shared<i2c::EmulatedBus>("1");
    (void)emulated->Attach(kAddress, module);
    (void)registry.Register("1", {}, i2c::Registry::kNoNumber, emulated->opener());
    auto opened = registry.Open(kLW14BusName);
    if (!opened) throw std::runtime_error(opened.error().message());
    bus = std::make_shared<RecordingBus>(*opened);
  }

  ClientTiming timing() {
    ClientTiming t;
    t.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d.count());
      now = now.load() + d;
    };
    return t;
  }
  std::unique_ptr<ClientImpl> client() {
    return std::make_unique<ClientImpl>(*bus, kAddress, timing());
  }

  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  i2c::Registry registry;
  std::shared_ptr<i2c::EmulatedBus> emulated;
  std::shared_ptr<sim::SimulatedLW14> module;
  std::shared_ptr<RecordingBus> bus;
  std::vector<long> sleeps;
};

inline sim::ControlGear Gear(uint8_t address, uint8_t level = 0) {
  sim::ControlGear g;
  g.shortAddress = address;
  g.level = level;
  return g;
}

// Sends the log at trace level to a private file for the life of the object.
class CapturedLog {
 public:
  CapturedLog() {
    static int counter = 0;
    path_ =
        std::filesystem::temp_directory_path() / ("zorian-dali-log-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(counter++) + ".log");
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
  std::vector<std::string> Lines(const std::string& containing) {
    log::Flush();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zorian::dali::testing
