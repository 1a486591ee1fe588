#include "transceiver-rs485/modbusrtu/serial_line.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-rs485/modbusrtu/modbus_rtu_client_impl.h"
#include "transceiver-rs485/modbusrtu/rtu_test_support.h"

namespace zorian::rs485 {
namespace {

using Fault = testing::FakeRTUSlave::Fault;

class SerialLineTest : public RTUSlaveTest {};

TEST_F(SerialLineTest, FrameLogLines) {
  StartSlave({1});
  slave_->SetHoldingRegister(100, 1);
  slave_->SetHoldingRegister(101, 2);
  FrameLines frames;
  ModbusRTUClientImpl client(Transport({19200, "N", 8, 1}, frames.Log()), 1);
  ASSERT_TRUE(client.ReadValue(3, 100, 2));
  slave_->Push({.fault = Fault::Truncated});
  ASSERT_FALSE(client.ReadValue(3, 100, 2));
  slave_->Push({.fault = Fault::Silence});
  ASSERT_FALSE(client.ReadValue(3, 100, 2));
  EXPECT_EQ(frames.Lines(), (std::vector<std::string>{
                                "modbus: sending 01 03 00 64 00 02 85 d4\n",
                                "modbus: received 01 03 04 00 01 00 02 2a 32\n",
                                "modbus: sending 01 03 00 64 00 02 85 d4\n",
                                // What came of a truncated answer is logged too.
                                "modbus: received 01 03 04 00 01 00\n",
                                "modbus: sending 01 03 00 64 00 02 85 d4\n",
                            }));
}

// The bytes a slave sent unasked before a request are dropped: the request
// gets the answer to itself, never the stale one.
TEST_F(SerialLineTest, StaleInputIsFlushed) {
  StartSlave({1});
  slave_->SetHoldingRegister(100, 1);
  slave_->SetHoldingRegister(101, 2);
  ModbusRTUClientImpl client(Transport(), 1);
  ASSERT_TRUE(client.ReadValue(3, 100, 2));
  // A valid answer of the same shape, sent between two requests.
  slave_->SendUnsolicited(
      testing::FakeRTUSlave::WithCRC({0x01, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = client.ReadValue(3, 100, 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RegisterMap{{100, 1}, {101, 2}}));
}

// Two devices of one bus, and two bus records that name the same device
// path, each asking from its own thread: every frame reaches the slave
// whole, every device gets its own answers, and every bus's frame log
// alternates between its requests and their answers.
TEST_F(SerialLineTest, DevicesSharingALineNeverInterleave) {
  StartSlave({1, 2, 3}, std::chrono::milliseconds(2000));
  for (uint16_t i = 0; i < 3; ++i) slave_->SetHoldingRegister(10 * (i + 1), 100 + i);
  FrameLines busA, busB;
  auto transportA = Transport({19200, "N", 8, 1}, busA.Log());
  auto transportB = Transport({19200, "N", 8, 1}, busB.Log());
  EXPECT_EQ(&transportA->Line(), &transportB->Line());

  struct Device {
    std::shared_ptr<RTUTransport> transport;
    uint8_t slave;
  } devices[] = {{transportA, 1}, {transportA, 2}, {transportB, 3}};
  constexpr int kRounds = 25;
  std::vector<int> failures(3, 0);
  std::vector<std::thread> threads;
  for (int d = 0; d < 3; ++d) {
    threads.emplace_back([&, d] {
      ModbusRTUClientImpl client(devices[d].transport, devices[d].slave);
      uint16_t address = static_cast<uint16_t>(10 * (d + 1));
      for (int i = 0; i < kRounds; ++i) {
        auto got = client.ReadValue(3, address, 1);
        if (!got || *got != RegisterMap{{address, static_cast<uint16_t>(100 + d)}}) ++failures[d];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(slave_->BadFrames().empty());
  EXPECT_EQ(slave_->Requests().size(), 3u * kRounds);
  for (auto* bus : {&busA, &busB}) {
    auto lines = bus->Lines();
    ASSERT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i < lines.size(); i += 2) {
      EXPECT_EQ(lines[i].rfind("modbus: sending ", 0), 0u) << lines[i];
      EXPECT_EQ(lines[i + 1].rfind("modbus: received ", 0), 0u) << lines[i + 1];
      // The answer names the slave the request named.
      EXPECT_EQ(lines[i].substr(16, 2), lines[i + 1].substr(17, 2));
    }
  }
}

// A line is opened by its first transaction, closed when the idle timer
// fires, and opened again by the next; a timer armed before a later
// transaction closes nothing.
TEST_F(SerialLineTest, IdleClose) {
  StartSlave({1});
  slave_->SetHoldingRegister(0, 9);
  FrameLines frames;
  auto transport = Transport({19200, "N", 8, 1}, frames.Log());
  auto line = lines_->Get(slave_->DevicePath());
  ModbusRTUClientImpl client(transport, 1);
  EXPECT_FALSE(line->IsOpen());

  ASSERT_TRUE(client.ReadValue(3, 0, 1));
  EXPECT_TRUE(line->IsOpen());
  ASSERT_EQ(timers_.armedAfter.back(), std::chrono::seconds(60));
  auto first = timers_.Latest();
  ASSERT_TRUE(client.ReadValue(3, 0, 1));
  first();
  EXPECT_TRUE(line->IsOpen());

  timers_.Latest()();
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(frames.Lines().back(), "modbus: closing connection due to idle timeout: 1m0s\n");

  auto again = client.ReadValue(3, 0, 1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (RegisterMap{{0, 9}}));
  EXPECT_TRUE(line->IsOpen());
}

// A real timer closes the line by itself.
TEST_F(SerialLineTest, ThreadTimerClosesAnIdleLine) {
  StartSlave({1});
  SerialLines lines(SerialLineOptions{.idleClose = std::chrono::milliseconds(100)});
  auto line = lines.Get(slave_->DevicePath());
  ModbusRTUClientImpl client(std::make_shared<RTUTransport>(line, SerialConfig{}, nullptr), 1);
  ASSERT_TRUE(client.ReadValue(3, 0, 1));
  EXPECT_TRUE(line->IsOpen());
  for (int i = 0; i < 100 && line->IsOpen(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(line->IsOpen());
}

// A setting the line cannot take fails every transaction with the message
// that names it, and nothing reaches the bus; another bus on the same line
// is not affected.
TEST_F(SerialLineTest, RefusedSettingsFailEveryTransaction) {
  StartSlave({1});
  struct Case {
    const char* name;
    SerialConfig config;
    const char* text;
  } cases[] = {
      {"parity X", {19200, "X", 8, 1}, "modbus error: unknown: serial: unsupported parity X"},
      {"baud 12345",
       {12345, "N", 8, 1},
       "modbus error: unknown: serial: unsupported baud rate 12345"},
      {"stop bits 3", {19200, "N", 8, 3}, "modbus error: unknown: serial: unsupported stop bits 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusRTUClientImpl client(Transport(c.config), 1);
    for (int i = 0; i < 2; ++i) {
      auto got = client.ReadValue(3, 0, 1);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
  EXPECT_TRUE(slave_->Requests().empty());
  ModbusRTUClientImpl good(Transport(), 1);
  EXPECT_TRUE(good.ReadValue(3, 0, 1));
}

TEST_F(SerialLineTest, MissingDeviceFailsAndIsRetried) {
  StartSlave({1});
  auto path = dir_ + "/absent";
  auto transport = std::make_shared<RTUTransport>(lines_->Get(path), SerialConfig{}, nullptr);
  ModbusRTUClientImpl client(transport, 1);
  auto got = client.ReadValue(3, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "modbus error: unknown: serial: could not open " + path +
                                       ": No such file or directory");
  // The device appears (an adapter plugged in): the next transaction opens it.
  std::filesystem::create_symlink(slave_->DevicePath(), path);
  EXPECT_TRUE(client.ReadValue(3, 0, 1));
}

}  // namespace
}  // namespace zorian::rs485
