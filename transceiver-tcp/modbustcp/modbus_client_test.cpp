/*
 * Tests ModbusClientImpl over real TCP connections to a fake slave. The fixture starts a new slave
 * for each test and gives the clients a hand-fired idle timer, so no connection is closed for
 * idleness unless a test asks for it. Tests preset registers and coils or push a Cue that spoils
 * an answer, then compare the returned map or ModbusError. The slave's own record of requests and
 * connections shows what really reached it and whether a connection was reused.
 */
#include "transceiver-tcp/modbustcp/modbus_client_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/pkg/modbuserror/modbus_error.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "test/support/closed_port.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

using namespace std::chrono_literals;
using Slave = zorian::testing::FakeTCPSlave;

// An idle timer that fires only when the test says so.
struct ManualTimers {
  // Keeps what it is armed with in the owner, because the client owns the timer itself and the
  // test has no access to it. With several clients the last Arm wins.
  struct Timer : IdleTimer {
    explicit Timer(ManualTimers* owner) : owner(owner) {}
    void Arm(std::chrono::milliseconds after, std::function<void()> fire) override {
      std::lock_guard lock(owner->mu);
      owner->armedAfter = after;
      owner->fire = std::move(fire);
    }
    void Disarm() override {}
    ManualTimers* owner;
  };
  IdleTimerFactory Factory() {
    return [this] { return std::make_unique<Timer>(this); };
  }
  // Runs the stored callback on the test's thread. That callback captures the client, so the
  // client that armed last must still be alive.
  void Fire() {
    std::function<void()> f;
    {
      // Copied under the lock but run outside it. A transaction holds the client's mutex when Arm
      // takes this one; running the callback here would take the two in the opposite order and
      // could deadlock.
      std::lock_guard lock(mu);
      f = fire;
    }
    ASSERT_TRUE(f);
    f();
  }
  std::mutex mu;
  std::chrono::milliseconds armedAfter{0};
  std::function<void()> fire;
};

class ModbusClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use slave_ without
  // checking it.
  void SetUp() override {
    auto s = Slave::Start();
    ASSERT_TRUE(s) << s.error().message();
    slave_ = std::move(*s);
  }
  // Leaves idleTimeout at its default, which IdleConnectionIsClosedAndReopened relies on. The
  // timers point into the fixture, so a client must not outlive it.
  std::unique_ptr<ModbusClientImpl> Client(std::chrono::milliseconds timeout = 2s,
                                           uint8_t slaveID = 1) {
    return std::make_unique<ModbusClientImpl>(
        "127.0.0.1", slave_->Port(), slaveID,
        ModbusClientOptions{.transactionTimeout = timeout, .timers = timers_.Factory()});
  }
  static std::string TypeOf(const Error& err) {
    auto m = AsModbusError(err);
    return m ? m->ErrorType : "not a modbus error: " + err.message();
  }

  ManualTimers timers_;
  std::unique_ptr<Slave> slave_;
};

TEST_F(ModbusClientTest, ReadsBecomeWordsByAddress) {
  slave_->SetHoldingRegister(100, 0x1234);
  slave_->SetHoldingRegister(101, 0xABCD);
  slave_->SetHoldingRegister(102, 7);
  slave_->SetInputRegister(30, 0xBEEF);
  // Coils 100, 101 and 108 of ten: bytes 03 01.
  for (int a : {100, 101, 108}) slave_->SetCoil(static_cast<uint16_t>(a), true);
  // Discrete inputs 5 and 7 of three: one byte 05, its word's low byte 0.
  slave_->SetDiscreteInput(5, true);
  slave_->SetDiscreteInput(7, true);
  // Seventeen coils make three bytes, 03 01 00, and so two words, the second padded with a low
  // byte of 0. Eight coils stop before coil 108, which leaves 03 alone and gives 0x0300.
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t address, count;
    RegisterMap want;
  } cases[] = {
      {"holding registers", 3, 100, 3, {{100, 0x1234}, {101, 0xABCD}, {102, 7}}},
      {"input register", 4, 30, 1, {{30, 0xBEEF}}},
      {"ten coils in one word", 1, 100, 10, {{100, 0x0301}}},
      {"eight coils, low byte 0", 1, 100, 8, {{100, 0x0300}}},
      {"seventeen coils in two words", 1, 100, 17, {{100, 0x0301}, {101, 0x0000}}},
      {"discrete inputs", 2, 5, 3, {{5, 0x0500}}},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client->ReadValue(c.function, c.address, c.count);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // One connection, reused.
  EXPECT_EQ(slave_->Connections(), 1);
}

TEST_F(ModbusClientTest, WritesReachTheDevice) {
  auto client = Client();
  // The values 7 and 5 check that any non-zero value switches a coil on, while the returned map
  // still holds the number as given.
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t address, count;
    std::vector<uint16_t> values;
  } cases[] = {
      {"single coil on", 5, 10, 1, {1}},
      {"single coil on from any non-zero", 5, 11, 1, {7}},
      {"single register", 6, 20, 1, {0xFFFE}},
      {"multiple coils", 15, 30, 10, {1, 0, 1, 0, 0, 0, 0, 0, 0, 5}},
      {"multiple registers", 16, 40, 3, {1, 0x8000, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client->WriteValue(c.function, c.address, c.count, c.values);
    ASSERT_TRUE(got) << got.error().message();
    RegisterMap want;
    for (size_t i = 0; i < c.values.size(); ++i)
      want[c.address + static_cast<int>(i)] = c.values[i];
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(slave_->Coil(10));
  EXPECT_TRUE(slave_->Coil(11));
  EXPECT_EQ(slave_->HoldingRegister(20), 0xFFFE);
  // Only the values at 0, 2 and 9 are non-zero; the last one checks the step into the second byte
  // of packed coils.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(slave_->Coil(static_cast<uint16_t>(30 + i)), i == 0 || i == 2 || i == 9) << i;
  EXPECT_EQ(slave_->HoldingRegister(41), 0x8000);
  // Function 5 sends FF 00 for on.
  auto requests = slave_->Requests();
  ASSERT_FALSE(requests.empty());
  // A Modbus TCP request starts with a 7-byte header, so byte 7 is the function code, 8 and 9 are
  // the address, and 10 and 11 the value.
  EXPECT_EQ(requests[0][7], 5);
  EXPECT_EQ(requests[0][10], 0xFF);
  EXPECT_EQ(requests[0][11], 0x00);
  // The coil was on, so this also proves that 0 switches it off.
  ASSERT_TRUE(client->WriteValue(5, 10, 1, {0}));
  EXPECT_FALSE(slave_->Coil(10));
}

TEST_F(ModbusClientTest, WrongArgumentsFailBeforeTheDevice) {
  auto client = Client();
  // Two values with count 1 must fail on the length, not on the single-register rule, which fixes
  // the order of the checks in WriteValue.
  struct Case {
    const char* name;
    bool read;
    uint8_t function;
    uint16_t count;
    std::vector<uint16_t> values;
    const Error* want;
  } cases[] = {
      {"read function 5", true, 5, 1, {}, &ErrInvalidReadFunction},
      {"read function 0", true, 0, 1, {}, &ErrInvalidReadFunction},
      {"write function 3", false, 3, 1, {1}, &ErrInvalidWriteFunction},
      {"two values, count 1", false, 6, 1, {1, 2}, &ErrWriteValueLengthNotMatchCount},
      {"two registers on function 6",
       false,
       6,
       2,
       {1, 2},
       &ErrSingleRegisterOperationWithMultipleParams},
      {"two coils on function 5", false, 5, 2, {1, 2}, &ErrSingleCoilOperationWithMultipleParams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read ? client->ReadValue(c.function, 100, c.count)
                      : client->WriteValue(c.function, 100, c.count, c.values);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), *c.want)) << got.error().message();
  }
  EXPECT_EQ(client->WriteValue(6, 1, 1, {1, 2}).error().message(),
            "length of values slice does not match count");
  EXPECT_EQ(client->WriteValue(6, 1, 2, {1, 2}).error().message(),
            "single register write operation with multiple params");
  EXPECT_FALSE(client->WriteValueMasked(22, 1, 1, {1}, {1}));
  // Holds for the whole test: none of the refused calls sent a request.
  EXPECT_TRUE(slave_->Requests().empty());
}

// Pairs each spoiled exchange with a normal one on the same client, so both the error and the
// recovery after it are checked.
TEST_F(ModbusClientTest, FailuresAreClassified) {
  struct Case {
    const char* name;
    Slave::Cue cue;
    std::string type;
    int code;
  } cases[] = {
      {"exception", {.fault = Slave::Fault::Exception, .exceptionCode = 2}, "exception", 2},
      {"exception code beyond the known ones",
       {.fault = Slave::Fault::Exception, .exceptionCode = 0x20},
       "exception",
       0},
      {"silence", {.fault = Slave::Fault::Silence}, "timeout", 0},
      {"late answer", {.fault = Slave::Fault::Late, .delay = 700ms}, "timeout", 0},
      {"answer of another transaction", {.fault = Slave::Fault::Foreign}, "unknown", 0},
      {"hang-up", {.fault = Slave::Fault::Hangup}, "unknown", 0},
  };
  // Shorter than the 700 ms of the late answer, so that case ends in a time-out.
  auto client = Client(300ms);
  uint16_t value = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The register changes between the two reads. In the first case it is 1 for the spoiled read
    // and 2 for the next, so a leftover answer would show as the wrong value.
    slave_->SetHoldingRegister(5, value);
    slave_->Push(c.cue);
    auto got = client->ReadValue(3, 5, 1);
    ASSERT_FALSE(got);
    auto m = AsModbusError(got.error());
    ASSERT_TRUE(m) << got.error().message();
    EXPECT_EQ(m->ErrorType, c.type) << got.error().message();
    // An exception code unknown to libmodbus arrives without its number, so 0x20 is reported as 0,
    // while 2 stays 2.
    EXPECT_EQ(m->ExceptionCode, c.code);
    // The next transaction gets its own answer, never a late one of the
    // failed transaction.
    std::this_thread::sleep_for(c.cue.delay);
    slave_->SetHoldingRegister(5, ++value);
    auto next = client->ReadValue(3, 5, 1);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, (RegisterMap{{5, value}}));
  }
}

// The second read must succeed over the connection that carried the exception, hence one
// connection in total.
TEST_F(ModbusClientTest, AnExceptionKeepsTheConnection) {
  auto client = Client();
  slave_->Push({.fault = Slave::Fault::Exception, .exceptionCode = 3});
  EXPECT_FALSE(client->ReadValue(3, 0, 1));
  EXPECT_TRUE(client->ReadValue(3, 0, 1));
  EXPECT_EQ(slave_->Connections(), 1);
}

TEST_F(ModbusClientTest, UnreachableDevices) {
  uint16_t closed = zorian::testing::ClosedPort();
  struct Case {
    const char* name;
    std::string address;
    int port;
    std::string type;
  } cases[] = {
      {"refused", "127.0.0.1", closed, "connection-refused"},
      {"port 0", "127.0.0.1", 0, "unknown"},
      {"port 70000", "127.0.0.1", 70000, "unknown"},
      {"negative port", "127.0.0.1", -1, "unknown"},
      {"unresolvable name", "no-such-device.invalid", 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, since Client() fixes the address and port to those of the slave.
    ModbusClientImpl client(c.address, c.port, 1,
                            {.transactionTimeout = 2s, .timers = timers_.Factory()});
    auto start = std::chrono::steady_clock::now();
    auto got = client.ReadValue(3, 0, 1);
    ASSERT_FALSE(got);
    auto m = AsModbusError(got.error());
    ASSERT_TRUE(m) << got.error().message();
    // An empty type leaves the kind open: how a failed name lookup is classified depends on the
    // errno left behind. It must only not look like an answer from the device.
    if (!c.type.empty()) {
      EXPECT_EQ(m->ErrorType, c.type) << got.error().message();
    }
    EXPECT_NE(m->ErrorType, "exception");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_TRUE(slave_->Requests().empty());
}

TEST_F(ModbusClientTest, IdleConnectionIsClosedAndReopened) {
  auto client = Client();
  ASSERT_TRUE(client->ReadValue(3, 0, 1));
  // The default of ModbusClientOptions, armed by the read just made.
  EXPECT_EQ(timers_.armedAfter, 60s);
  EXPECT_TRUE(slave_->Connected());
  timers_.Fire();
  // The slave notices the closed socket on its own time, so the test waits instead of checking at
  // once.
  EXPECT_TRUE(slave_->WaitForDisconnect(2s));
  ASSERT_TRUE(client->ReadValue(3, 0, 1));
  EXPECT_EQ(slave_->Connections(), 2);
}

TEST_F(ModbusClientTest, OneTransactionAtATime) {
  slave_->SetHoldingRegister(1, 11);
  slave_->SetHoldingRegister(2, 22);
  // One delayed answer per thread, so that the calls overlap and would mix their answers if the
  // client did not run them in turn.
  for (int i = 0; i < 8; ++i) slave_->Push({.fault = Slave::Fault::Late, .delay = 20ms});
  auto client = Client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint16_t address = static_cast<uint16_t>(t % 2 + 1);
      auto got = client->ReadValue(3, address, 1);
      // Register 1 holds 11 and register 2 holds 22, so 11 * address exposes an answer that went
      // to the wrong thread.
      if (got && *got == RegisterMap{{address, static_cast<uint16_t>(11 * address)}}) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 8);
}

}  // namespace
}  // namespace zorian::tcp
