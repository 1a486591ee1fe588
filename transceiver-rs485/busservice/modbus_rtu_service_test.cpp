/*
 * Drives the service against a fake slave and checks what comes out at each end: the requests the
 * slave saw, the values returned to the caller, the results in the instance's inbox, the errors
 * given to the sink and the recorded bus traffic. Most tests schedule a device without queries, so
 * that nothing runs by itself, and then call PerformQuery. The tests of scheduled polling use
 * short intervals and wait on the inbox or on the slave's request count before they stop the
 * device.
 */
#include "transceiver-rs485/busservice/modbus_rtu_service_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "transceiver-rs485/busservice/recording_forwarder.h"
#include "transceiver-rs485/errors/rs485_errors.h"
#include "transceiver-rs485/modbusrtu/rtu_test_support.h"

namespace zorian::rs485 {
namespace {

using namespace std::chrono_literals;
using Fault = testing::FakeRTUSlave::Fault;

// Builds a read with function 3. It is marked as scheduled exactly when an interval is given, so
// with the default it runs through PerformQuery alone.
ModbusQuery ReadQuery(uint16_t address, uint16_t count, std::vector<ModbusQueryInputValue> ivs,
                      int interval = 0) {
  return ModbusQuery{.MinimalInterval = 0,
                     .InputValues = std::move(ivs),
                     .Function = 3,
                     .RegisterAddress = address,
                     .RegistersQuantity = count,
                     .Interval = interval,
                     .Scheduled = interval > 0};
}

// Each test holds its service in a local variable, so the service is destroyed, and its threads
// joined, before the forwarder and error list they use.
class ModbusRTUServiceTest : public RTUSlaveTest {
 protected:
  std::unique_ptr<ModbusRTUServiceImpl> Service(std::string parity = "N") {
    dto::HardwareBusDTO bus;
    bus.ID = 7;
    bus.Name = "main";
    // This path is just reported in the status; the line itself is opened at the fake slave's
    // device path, passed as the bus address.
    bus.Properties.PortPath = "ttyUSB0";
    bus.Properties.Baud = 19200;
    bus.Properties.Parity = std::move(parity);
    return std::make_unique<ModbusRTUServiceImpl>(bus, slave_->DevicePath(), *lines_, forwarder_,
                                                  [this](const Error& err) {
                                                    // Scheduled queries report from their own threads,
                                                    // while the test reads the list from its own.
                                                    std::lock_guard lock(mu_);
                                                    errors_.push_back(err.message());
                                                  });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Waits for the next result in the inbox.
  transceiver::QueryResult Next(QueryResults& inbox) {
    // If nothing arrives in time, the test is marked as failed and goes on with a default result
    // instead of reading an empty optional.
    auto result = inbox.Pop(3s);
    EXPECT_TRUE(result.has_value());
    return result.value_or(transceiver::QueryResult{});
  }

  RecordingForwarder forwarder_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// Registers 100 and 101 hold 1 and 2, so the second transform gives 1 + 2 * 10 = 21. Values come
// back in the order in which the query lists them, both to the caller and in the inbox.
TEST_F(ModbusRTUServiceTest, RegistersReachTheTransformsByAddress) {
  StartSlave();
  slave_->SetHoldingRegister(100, 1);
  slave_->SetHoldingRegister(101, 2);
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(16);
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}}, inbox));

  auto query = ReadQuery(100, 2, {{"first", "_100"}, {"sum", "_100 + _101 * 10"}});
  auto values = service->PerformQuery(5, query, nullptr);
  ASSERT_TRUE(values) << values.error().message();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].Name, "first");
  EXPECT_EQ((*values)[0].InstanceID, 5);
  EXPECT_EQ((*values)[0].Value.AsNumber().first, 1);
  EXPECT_EQ((*values)[1].Value.AsNumber().first, 21);

  // The instance gets the same values as the caller.
  auto first = Next(*inbox);
  EXPECT_FALSE(first.Error);
  EXPECT_EQ(first.State, transceiver::kDeviceStateOk);
  EXPECT_EQ(first.Value, (*values)[0]);
  EXPECT_EQ(Next(*inbox).Value, (*values)[1]);
}

// "_7 +" is an incomplete expression, so its evaluation fails although the read itself worked. The
// call still succeeds with two values, and the error appears in the first inbox result alone.
TEST_F(ModbusRTUServiceTest, FailedTransformCarriesItsErrorAndStateMinusTwo) {
  StartSlave();
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(16);
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}}, inbox));
  auto values = service->PerformQuery(5, ReadQuery(0, 1, {{"bad", "_7 +"}, {"good", "_0"}}), {});
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(values->size(), 2u);
  auto bad = Next(*inbox);
  EXPECT_TRUE(bad.Error);
  EXPECT_EQ(bad.State, transceiver::kDeviceStateDeviceError);
  EXPECT_EQ(Next(*inbox).State, transceiver::kDeviceStateOk);
}

// Silence and a bad checksum leave no valid answer, while an exception is a proper answer that
// refuses the request, hence the different state. The message prefix shows function 3, address 100
// and count 2. Each failure leaves one result without a value name in the inbox.
TEST_F(ModbusRTUServiceTest, TransactionFailuresGiveTheirStates) {
  struct Case {
    Fault fault;
    transceiver::DeviceState state;
  } cases[] = {
      {Fault::Silence, transceiver::kDeviceStateTransactionFailed},
      {Fault::BadCRC, transceiver::kDeviceStateTransactionFailed},
      {Fault::Exception, transceiver::kDeviceStateDeviceError},
  };
  StartSlave();
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(16);
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}}, inbox));
  for (const auto& c : cases) {
    slave_->Push({.fault = c.fault, .exceptionCode = 2});
    auto values = service->PerformQuery(5, ReadQuery(100, 2, {{"v", "_100"}}), {});
    ASSERT_FALSE(values);
    EXPECT_TRUE(values.error().message().starts_with("query: [3 100 2]: modbus error:"))
        << values.error().message();
    auto result = Next(*inbox);
    EXPECT_TRUE(result.Error);
    EXPECT_EQ(result.State, c.state) << values.error().message();
    EXPECT_EQ(result.Value.Name, "");
  }
}

// 1.9 is truncated to 1, and -1 is stored as its 16-bit two's complement, 65535.
TEST_F(ModbusRTUServiceTest, WriteParametersBecomeRegisterValues) {
  StartSlave();
  auto service = Service();
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}},
                                      std::make_shared<QueryResults>(16)));
  ModbusQuery write{.Function = 16, .RegisterAddress = 10, .RegistersQuantity = 2};
  auto done = service->PerformQuery(5, write, Dynamic::List{Dynamic(1.9), Dynamic(-1.0)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(slave_->HoldingRegister(10), 1);
  EXPECT_EQ(slave_->HoldingRegister(11), 65535);
}

// Covers a wrong container, a wrong element type and values just outside the range: 65536 and
// -32769 are the nearest whole numbers that are refused. NaN and infinity fail with the same range
// message.
TEST_F(ModbusRTUServiceTest, BadWriteParametersFailBeforeTheBus) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Dynamic params;
    std::string want;
  } cases[] = {
      {Dynamic(5.0), "parameters are not slice: got (float64): 5"},
      {Dynamic(nullptr), "parameters are not slice: got (<nil>): <nil>"},
      {Dynamic::List{Dynamic("a")}, "parameter is not a number: a"},
      {Dynamic::List{Dynamic(65536.0)}, "parameter out of range -32768..65535: 65536"},
      {Dynamic::List{Dynamic(-32769.0)}, "parameter out of range -32768..65535: -32769"},
      {Dynamic::List{Dynamic(std::nan(""))}, "parameter out of range -32768..65535: NaN"},
      {Dynamic::List{Dynamic(inf)}, "parameter out of range -32768..65535: +Inf"},
  };
  StartSlave();
  auto service = Service();
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}},
                                      std::make_shared<QueryResults>(16)));
  // Function 6 is handled as a write, so its parameters are checked; a read would ignore them.
  ModbusQuery write{.Function = 6, .RegisterAddress = 10, .RegistersQuantity = 0};
  for (const auto& c : cases) {
    auto done = service->PerformQuery(5, write, c.params);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.want);
  }
  // The slave having seen no request shows that the check comes before any bus traffic.
  EXPECT_TRUE(slave_->Requests().empty());
}

// Takes both ends of the range, a fraction that truncates to 0, and an integer element: -32768
// becomes 0x8000 and -2 becomes 0xFFFE.
TEST_F(ModbusRTUServiceTest, RegisterValuesTakeTheWholeRange) {
  auto values = RegisterValues(
      Dynamic::List{Dynamic(-32768.0), Dynamic(65535.0), Dynamic(-0.5), Dynamic(int32_t{-2})});
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (std::vector<uint16_t>{0x8000, 0xFFFF, 0, 0xFFFE}));
}

// The two calls report different errors for an unknown ID, and callers can tell them apart.
TEST_F(ModbusRTUServiceTest, UnknownDevicesAreRefused) {
  StartSlave();
  auto service = Service();
  EXPECT_TRUE(
      is(service->PerformQuery(9, ReadQuery(0, 1, {}), {}).error(), ErrNonexistentInstance));
  EXPECT_TRUE(is(service->StopDevice(9).error(), ErrNonexistentQueryPack));
}

TEST_F(ModbusRTUServiceTest, StatusNamesTheBusAndItsDevices) {
  StartSlave();
  auto service = Service();
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}},
                                      std::make_shared<QueryResults>(16)));
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 6, .SlaveID = 2, .Queries = {}},
                                      std::make_shared<QueryResults>(16)));
  auto status = service->GetStatus();
  // The instances are expected in ascending order of ID because the service keeps its devices in
  // an ordered map.
  EXPECT_EQ(status, (RS485ModbusStatus{.Status = "ok",
                                       .Error = "",
                                       .BusName = "main",
                                       .BusID = 7,
                                       .BusAddress = slave_->DevicePath(),
                                       .BusPortPath = "ttyUSB0",
                                       .ScheduledInstances = {{5}, {6}}}));
  EXPECT_TRUE(service->HasDevice(5));
  ASSERT_TRUE(service->StopDevice(5));
  EXPECT_FALSE(service->HasDevice(5));
  service->StopAll();
  EXPECT_TRUE(service->GetStatus().ScheduledInstances.empty());
}

// Register 0 is polled every 30 ms. The query for register 1 has interval 0, so it is not
// scheduled and no task is started for it.
TEST_F(ModbusRTUServiceTest, ScheduledQueriesRunUntilTheDeviceStops) {
  StartSlave();
  slave_->SetHoldingRegister(0, 42);
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(64);
  ModbusDevice device{.DeviceID = 5,
                      .SlaveID = 1,
                      .Queries = {ReadQuery(0, 1, {{"v", "_0"}}, 30), ReadQuery(1, 1, {}, 0)}};
  ASSERT_TRUE(service->ScheduleDevice(device, inbox));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(*inbox).Value.Value.AsNumber().first, 42);
  ASSERT_TRUE(service->StopDevice(5));
  // StopDevice does not wait for a transaction in progress, so this pause lets one finish before
  // the requests are counted. The second pause spans five intervals, enough for a task still
  // running to show up.
  std::this_thread::sleep_for(100ms);
  size_t heard = slave_->Requests().size();
  std::this_thread::sleep_for(150ms);
  // In the loop below, byte 3 of a request is the low byte of the register address, after the
  // slave ID, the function and the high byte.
  EXPECT_EQ(slave_->Requests().size(), heard);
  // The unscheduled query never ran by itself.
  for (const auto& request : slave_->Requests()) EXPECT_EQ(request[3], 0) << "register 1 polled";
}

// Both devices poll every 10 ms from separate threads, so their transactions compete for the bus.
// Interleaved frames would show up as bad frames at the slave or as two records in a row with the
// same direction.
TEST_F(ModbusRTUServiceTest, TwoDevicesOnOneBusNeverInterleave) {
  StartSlave({1, 2});
  auto service = Service();
  auto inbox1 = std::make_shared<QueryResults>(256);
  auto inbox2 = std::make_shared<QueryResults>(256);
  ASSERT_TRUE(service->ScheduleDevice(
      {.DeviceID = 1, .SlaveID = 1, .Queries = {ReadQuery(0, 4, {{"a", "_0"}}, 10)}}, inbox1));
  ASSERT_TRUE(service->ScheduleDevice(
      {.DeviceID = 2, .SlaveID = 2, .Queries = {ReadQuery(0, 4, {{"b", "_0"}}, 10)}}, inbox2));
  ASSERT_TRUE(slave_->WaitForRequests(20, 5s));
  service->StopAll();
  EXPECT_TRUE(slave_->BadFrames().empty());
  std::set<uint8_t> slaves;
  for (const auto& request : slave_->Requests()) slaves.insert(request[0]);
  EXPECT_EQ(slaves, (std::set<uint8_t>{1, 2}));
  // gtest evaluates the streamed message just when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(Errors().empty()) << Errors().front();
  // Each request's answer came before the next request went out.
  std::string last;
  for (const auto& record : forwarder_.Records()) {
    EXPECT_NE(record.direction, last) << "two frames the same way in a row";
    last = record.direction;
  }
}

TEST_F(ModbusRTUServiceTest, ScheduledFailuresReachTheErrorSinkAndTheInstance) {
  StartSlave();
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(16);
  // The fault is queued before the device is scheduled because the first run starts at once,
  // without waiting for an interval.
  slave_->Push({.fault = Fault::Silence});
  ASSERT_TRUE(service->ScheduleDevice(
      {.DeviceID = 5, .SlaveID = 1, .Queries = {ReadQuery(0, 1, {{"v", "_0"}}, 50)}}, inbox));
  auto failed = Next(*inbox);
  EXPECT_EQ(failed.State, transceiver::kDeviceStateTransactionFailed);
  // This result comes from the same task's next run. Waiting for it also ensures that the first
  // failure has reached the sink, which is called after the result is pushed.
  auto recovered = Next(*inbox);
  EXPECT_FALSE(recovered.Error);
  service->StopAll();
  ASSERT_FALSE(Errors().empty());
  EXPECT_TRUE(Errors().front().starts_with("query: [3 0 1]: modbus error: timeout"))
      << Errors().front();
}

// The wrong parity does not stop the service from being built or the device from being scheduled;
// it surfaces in each transaction. The query has no input values, yet each failure still puts a
// result in the inbox.
TEST_F(ModbusRTUServiceTest, BadLineSettingFailsEveryTransaction) {
  StartSlave();
  auto service = Service("X");
  auto inbox = std::make_shared<QueryResults>(16);
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}}, inbox));
  for (int i = 0; i < 2; ++i) {
    auto values = service->PerformQuery(5, ReadQuery(0, 1, {}), {});
    ASSERT_FALSE(values);
    EXPECT_NE(values.error().message().find("parity"), std::string::npos)
        << values.error().message();
    EXPECT_EQ(Next(*inbox).State, transceiver::kDeviceStateTransactionFailed);
  }
}

// Closing the inbox does not fail the query: the caller still gets its values, and the inbox stays
// empty.
TEST_F(ModbusRTUServiceTest, ResultsForAStoppedInstanceAreDropped) {
  StartSlave();
  auto service = Service();
  auto inbox = std::make_shared<QueryResults>(16);
  ASSERT_TRUE(service->ScheduleDevice({.DeviceID = 5, .SlaveID = 1, .Queries = {}}, inbox));
  inbox->Close();
  auto values = service->PerformQuery(5, ReadQuery(0, 1, {{"v", "_0"}}), {});
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(inbox->Pop(0ms), std::nullopt);
}

}  // namespace
}  // namespace zorian::rs485
