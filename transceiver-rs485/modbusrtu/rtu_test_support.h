#pragma once
// Shared pieces of the tests that run the RTU master against the fake slave
// on a pty pair.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/fakes/modbus/fake_rtu_slave.h"
#include "core/pkg/idletimer/idle_timer.h"
#include "transceiver-rs485/modbusrtu/rtu_transport.h"

namespace zorian::rs485 {

// An idle timer that fires only when the test says so; it keeps every
// callback it was armed with, so a test can also fire a stale one.
struct ManualIdleTimers {
  struct Timer : IdleTimer {
    explicit Timer(ManualIdleTimers* owner) : owner(owner) {}
    void Arm(std::chrono::milliseconds after, std::function<void()> fire) override {
      std::lock_guard lock(owner->mu);
      owner->armedAfter.push_back(after);
      owner->callbacks.push_back(std::move(fire));
    }
    void Disarm() override {}
    ManualIdleTimers* owner;
  };

  IdleTimerFactory Factory() {
    return [this] { return std::make_unique<Timer>(this); };
  }
  std::function<void()> Latest() {
    std::lock_guard lock(mu);
    return callbacks.back();
  }
  std::function<void()> At(size_t i) {
    std::lock_guard lock(mu);
    return callbacks.at(i);
  }

  std::mutex mu;
  std::vector<std::chrono::milliseconds> armedAfter;
  std::vector<std::function<void()>> callbacks;
};

// The frame lines one bus wrote.
struct FrameLines {
  FrameLog Log() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

inline std::string TestDir(const std::string& name) {
  static std::atomic<int> counter{0};
  auto dir =
      std::filesystem::temp_directory_path() /
      ("zorian-rtu-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// One fake slave (answering for the given addresses) and the serial lines
// of the process under test.
class RTUSlaveTest : public ::testing::Test {
 protected:
  void StartSlave(std::set<uint8_t> ids = {1},
                  std::chrono::milliseconds readTimeout = std::chrono::milliseconds(400)) {
    dir_ = TestDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto slave = testing::FakeRTUSlave::Start(dir_, std::move(ids));
    ASSERT_TRUE(slave) << slave.error().message();
    slave_ = std::move(*slave);
    lines_ = std::make_unique<SerialLines>(
        SerialLineOptions{.readTimeout = readTimeout, .timers = timers_.Factory()});
  }
  void TearDown() override {
    lines_.reset();
    slave_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<RTUTransport> Transport(SerialConfig config = {19200, "N", 8, 1},
                                          FrameLog log = nullptr) {
    return std::make_shared<RTUTransport>(lines_->Get(slave_->DevicePath()), config, log);
  }

  std::string dir_;
  ManualIdleTimers timers_;
  std::unique_ptr<testing::FakeRTUSlave> slave_;
  std::unique_ptr<SerialLines> lines_;
};

}  // namespace zorian::rs485
