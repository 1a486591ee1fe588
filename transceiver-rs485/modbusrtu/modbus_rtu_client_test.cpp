/*
 * Drives ModbusRTUClientImpl through an RTUTransport and SerialLine against a fake slave on a pty
 * pair, so that returned maps, errors and the bytes on the wire can all be compared with expected
 * values. Behaviour is largely laid out as tables of cases, run in order against one slave whose
 * registers, coils and recorded requests carry over from case to case. A test calls StartSlave
 * first, then builds its client from Transport, and queues faults with Push just ahead of the
 * request they are meant to hit. Failures are mostly judged by the ErrorType that AsModbusError
 * finds in the returned error.
 */
#include "transceiver-rs485/modbusrtu/modbus_rtu_client_impl.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-rs485/errors/rs485_errors.h"
#include "transceiver-rs485/modbusrtu/rtu_test_support.h"

namespace zorian::rs485 {
namespace {

using Fault = testing::FakeRTUSlave::Fault;
using Bytes = std::vector<uint8_t>;

// The data part of a request frame: after slave, function, address and
// count (and the byte count of multiple writes), without the CRC.
Bytes writtenData(const Bytes& request) {
  // Single writes carry no count, so four bytes are skipped: 01 05 00 0A FF 00 plus two CRC bytes
  // gives FF 00. For functions 15 and 16 the count adds two bytes and the byte count one, hence 7.
  // The frame must be a complete write request, as the offsets are not checked against its size.
  size_t from = (request[1] == 15 || request[1] == 16) ? 7 : 4;
  return Bytes(request.begin() + from, request.end() - 2);
}

// Adds nothing to the shared fixture. Each test has to call StartSlave before Transport, because
// Transport dereferences the slave and the serial lines that StartSlave creates.
class ModbusRTUClientTest : public RTUSlaveTest {};

// Result maps are keyed by start address plus word index, for bit reads too. Sixteen coils from 0
// share the single key 0, while 17 coils from 100 spill into key 101, although coil 101 itself
// sits in the first word.
TEST_F(ModbusRTUClientTest, Reads) {
  StartSlave({7});
  slave_->SetHoldingRegister(100, 1);
  slave_->SetHoldingRegister(101, 2);
  slave_->SetInputRegister(30, 0xBEEF);
  // Coils 0..7 as CD (bits 0, 2, 3, 6, 7) and coil 8 set: data bytes CD 01.
  for (int coil : {0, 2, 3, 6, 7, 8}) slave_->SetCoil(coil, true);
  // Discrete inputs 40..42 as 05.
  slave_->SetDiscreteInput(40, true);
  slave_->SetDiscreteInput(42, true);
  // Coils 100 to 107 fill the first data byte with FF, 108 to 115 stay clear and give 00, and 116
  // is bit 0 of the third byte, giving 01.
  for (int coil : {100, 101, 102, 103, 104, 105, 106, 107, 116}) slave_->SetCoil(coil, true);

  // Three coils from 0 yield the byte 05 and not CD, because coils 3, 6 and 7 lie beyond the
  // count. With no second byte to pair with, it becomes 0x0500.
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t address;
    uint16_t count;
    RegisterMap want;
  } cases[] = {
      {"holding registers", 3, 100, 2, {{100, 1}, {101, 2}}},
      {"input register", 4, 30, 1, {{30, 0xBEEF}}},
      {"sixteen coils, first coil in bit 8", 1, 0, 16, {{0, 0xCD01}}},
      {"three coils, one data byte in the high byte", 1, 0, 3, {{0, 0x0500}}},
      {"discrete inputs", 2, 40, 3, {{40, 0x0500}}},
      // 17 coils: three data bytes FF 00 01, the last group holds 01 00.
      {"seventeen coils", 1, 100, 17, {{100, 0xFF00}, {101, 0x0100}}},
  };
  auto client = ModbusRTUClientImpl(Transport(), 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client.ReadValue(c.function, c.address, c.count);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ModbusRTUClientTest, Writes) {
  StartSlave({1});
  // Coil 11 starts on, so that the later "off" write has something to change; otherwise a write
  // without effect would pass the final check.
  slave_->SetCoil(11, true);
  // `sent` is the data on the wire, `want` the map handed back, which keeps the caller's values:
  // coil value 7 goes out as FF 00 but returns as 7. Ten coils pack lowest bit first, so values 0,
  // 2 and 3 make 0x0D and values 8 and 9 make 0x03.
  struct Case {
    const char* name;
    uint8_t function;
    uint16_t address;
    uint16_t count;
    std::vector<uint16_t> values;
    Bytes sent;
    RegisterMap want;
  } cases[] = {
      {"single coil on", 5, 10, 1, {7}, {0xFF, 0x00}, {{10, 7}}},
      {"single coil off", 5, 11, 1, {0}, {0x00, 0x00}, {{11, 0}}},
      {"single register", 6, 20, 1, {0xABCD}, {0xAB, 0xCD}, {{20, 0xABCD}}},
      {"multiple coils",
       15,
       0,
       10,
       {1, 0, 1, 1, 0, 0, 0, 0, 1, 1},
       {0x0D, 0x03},
       {{0, 1}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 1}}},
      {"multiple registers",
       16,
       0,
       2,
       {0x1234, 0xABCD},
       {0x12, 0x34, 0xAB, 0xCD},
       {{0, 0x1234}, {1, 0xABCD}}},
  };
  auto client = ModbusRTUClientImpl(Transport(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = slave_->Requests().size();
    auto got = client.WriteValue(c.function, c.address, c.count, c.values);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto requests = slave_->Requests();
    // The slave's record grows across the cases, so the count is taken relative to `before`.
    // Exactly one more request means the write went out once and that back() is its frame.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(writtenData(requests.back()), c.sent);
  }
  // The slave's state is read after all cases have run. The multiple-coil write covers coils 0 to
  // 9, so 10 and 11 still show the single writes.
  EXPECT_TRUE(slave_->Coil(10));
  EXPECT_FALSE(slave_->Coil(11));
  EXPECT_EQ(slave_->HoldingRegister(20), 0xABCD);
  EXPECT_TRUE(slave_->Coil(0));
  EXPECT_FALSE(slave_->Coil(1));
  EXPECT_TRUE(slave_->Coil(9));
  EXPECT_EQ(slave_->HoldingRegister(0), 0x1234);
  EXPECT_EQ(slave_->HoldingRegister(1), 0xABCD);
}

// Wrong arguments fail before anything reaches the bus.
TEST_F(ModbusRTUClientTest, RefusedArguments) {
  StartSlave({1});
  auto client = ModbusRTUClientImpl(Transport(), 1);
  struct Case {
    const char* name;
    std::function<Result<RegisterMap>()> call;
    const Error* sentinel;  // nullptr: a ModbusError of type "unknown"
    const char* text;
  } cases[] = {
      {"read function 0", [&] { return client.ReadValue(0, 0, 1); }, &ErrInvalidReadFunction,
       "invalid read modbus function"},
      {"read function 5", [&] { return client.ReadValue(5, 0, 1); }, &ErrInvalidReadFunction,
       "invalid read modbus function"},
      {"read function 16", [&] { return client.ReadValue(16, 0, 1); }, &ErrInvalidReadFunction,
       "invalid read modbus function"},
      {"write function 3", [&] { return client.WriteValue(3, 0, 1, {1}); },
       &ErrInvalidWriteFunction, "invalid write modbus function"},
      {"three registers, two values",
       [&] {
         return client.WriteValue(16, 0, 3, {1, 2});
       },
       &ErrWriteValueLengthNotMatchCount, "length of values slice does not match count"},
      {"single register, two values",
       [&] {
         return client.WriteValue(6, 0, 2, {1, 2});
       },
       &ErrSingleRegisterOperationWithMultipleParams,
       "single register write operation with multiple params"},
      {"single coil, two values",
       [&] {
         return client.WriteValue(5, 0, 2, {1, 2});
       },
       &ErrSingleCoilOperationWithMultipleParams,
       "single coil write operation with multiple params"},
      {"no registers", [&] { return client.ReadValue(3, 0, 0); }, nullptr,
       "modbus error: unknown: modbus: quantity '0' must be between '1' and '125'"},
      {"126 registers", [&] { return client.ReadValue(4, 0, 126); }, nullptr,
       "modbus error: unknown: modbus: quantity '126' must be between '1' and '125'"},
      {"2001 coils", [&] { return client.ReadValue(1, 0, 2001); }, nullptr,
       "modbus error: unknown: modbus: quantity '2001' must be between '1' and '2000'"},
      {"1969 coils written",
       [&] { return client.WriteValue(15, 0, 1969, std::vector<uint16_t>(1969, 1)); }, nullptr,
       "modbus error: unknown: modbus: quantity '1969' must be between '1' and '1968'"},
      {"124 registers written",
       [&] { return client.WriteValue(16, 0, 124, std::vector<uint16_t>(124, 1)); }, nullptr,
       "modbus error: unknown: modbus: quantity '124' must be between '1' and '123'"},
      {"no registers written", [&] { return client.WriteValue(16, 0, 0, {}); }, nullptr,
       "modbus error: unknown: modbus: quantity '0' must be between '1' and '123'"},
      {"masked write", [&] { return client.WriteValueMasked(22, 0, 1, {1}, {0xFF}); }, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got);
    // Rows with a sentinel are compared by error equality, rows with only a text by message and
    // type. The masked write has neither, so for it the failure itself is what counts.
    if (c.sentinel) {
      EXPECT_EQ(got.error(), *c.sentinel);
    } else if (c.text) {
      EXPECT_EQ(got.error().message(), c.text);
      auto modbus = AsModbusError(got.error());
      ASSERT_TRUE(modbus);
      EXPECT_EQ(modbus->ErrorType, "unknown");
    }
  }
  // The largest quantities are still sent.
  EXPECT_TRUE(client.ReadValue(3, 0, 125));
  // 2000 coils fill 250 data bytes, the same as 125 registers; in the write direction 1968 coils
  // and 123 registers both fill 246.
  EXPECT_TRUE(client.ReadValue(1, 0, 2000));
  EXPECT_TRUE(client.WriteValue(16, 0, 123, std::vector<uint16_t>(123, 1)));
  EXPECT_TRUE(client.WriteValue(15, 0, 1968, std::vector<uint16_t>(1968, 1)));
  // The count covers the whole test, so four requests also prove that none of the refused calls
  // above reached the slave.
  EXPECT_EQ(slave_->Requests().size(), 4u);
  EXPECT_TRUE(slave_->BadFrames().empty());
}

TEST_F(ModbusRTUClientTest, ExceptionAnswers) {
  StartSlave({1});
  auto client = ModbusRTUClientImpl(Transport(), 1);
  struct Case {
    const char* name;
    std::function<Result<RegisterMap>()> call;
    int code;
    const char* text;
  } cases[] = {
      {"cued illegal data address",
       [&] {
         // The cue is pushed inside the call, which queues it right before its own request. Queued
         // up front, the cues would be out of step with the row that pushes none.
         slave_->Push({.fault = Fault::Exception, .exceptionCode = 2});
         return client.ReadValue(3, 0, 2);
       },
       2, "modbus error: exception: modbus: exception '2' (illegal data address), function '3'"},
      // libmodbus's own answer for registers beyond its table.
      {"beyond the slave's table", [&] { return client.ReadValue(3, 1999, 2); }, 2,
       "modbus error: exception: modbus: exception '2' (illegal data address), function '3'"},
      {"busy on a write",
       [&] {
         slave_->Push({.fault = Fault::Exception, .exceptionCode = 6});
         return client.WriteValue(16, 0, 2, {1, 2});
       },
       6, "modbus error: exception: modbus: exception '6' (server device busy), function '16'"},
      {"noise right behind the answer",
       [&] {
         // A normal answer to this read takes 9 bytes, an exception 5. The reader cuts its target
         // to 5 on seeing function 0x83; reading on to 9 would pull four noise bytes into the
         // frame and spoil the CRC check.
         slave_->Push({.fault = Fault::Exception,
                       .exceptionCode = 2,
                       .trailing = {0x01, 0x03, 0x04, 0xAA, 0xBB}});
         return client.ReadValue(3, 0, 2);
       },
       2, "modbus error: exception: modbus: exception '2' (illegal data address), function '3'"},
      {"code without a name",
       [&] {
         slave_->Push({.fault = Fault::Exception, .exceptionCode = 0x42});
         return client.WriteValue(5, 0, 1, {1});
       },
       0x42, "modbus error: exception: modbus: exception '66' (unknown), function '5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.text);
    auto modbus = AsModbusError(got.error());
    ASSERT_TRUE(modbus);
    EXPECT_EQ(modbus->ErrorType, "exception");
    EXPECT_EQ(modbus->ExceptionCode, c.code);
  }
  // The next request is answered normally, noise behind it or not.
  slave_->SetHoldingRegister(5, 55);
  // The noise starts like an answer carrying the value 7. The first pass reads its own 7-byte
  // answer in front of it, and the second shows that the leftover was dropped before the next
  // request.
  slave_->Push({.trailing = {0x01, 0x03, 0x02, 0x00, 0x07}});
  for (int i = 0; i < 2; ++i) {
    auto next = client.ReadValue(3, 5, 1);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, (RegisterMap{{5, 55}}));
  }
}

// Whatever goes wrong with one answer, it is never taken for the answer of
// the request after it, and that request gets its own answer.
TEST_F(ModbusRTUClientTest, BrokenAnswersAreNeverTakenForTheNextOne) {
  // The short 300 ms timeout keeps the silent cases quick and lets the 450 ms "late" answer arrive
  // about 150 ms after the client gave up, while the line is still marked unsettled.
  StartSlave({1}, std::chrono::milliseconds(300));
  slave_->SetHoldingRegister(100, 0x1111);
  slave_->SetHoldingRegister(101, 0x2222);
  slave_->SetHoldingRegister(200, 0x3333);
  slave_->SetHoldingRegister(201, 0x4444);
  // Expected types follow where the answer fails: too few bytes in time is "timeout", a full frame
  // with a wrong checksum "crc-error", and a valid frame from another slave "unknown".
  struct Case {
    const char* name;
    testing::FakeRTUSlave::Cue cue;
    const char* type;
  } cases[] = {
      {"silence", {.fault = Fault::Silence}, "timeout"},
      {"garbage", {.fault = Fault::Garbage}, "crc-error"},
      {"truncated", {.fault = Fault::Truncated}, "timeout"},
      {"late", {.fault = Fault::Late, .delay = std::chrono::milliseconds(450)}, "timeout"},
      {"foreign slave", {.fault = Fault::Foreign}, "unknown"},
      {"bad crc", {.fault = Fault::BadCRC}, "crc-error"},
  };
  auto client = ModbusRTUClientImpl(Transport(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slave_->Push(c.cue);
    auto broken = client.ReadValue(3, 100, 2);
    ASSERT_FALSE(broken);
    auto modbus = AsModbusError(broken.error());
    ASSERT_TRUE(modbus) << broken.error().message();
    EXPECT_EQ(modbus->ErrorType, c.type) << broken.error().message();

    // Same shape, other data: a stray answer would fit this request.
    auto next = client.ReadValue(3, 200, 2);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, (RegisterMap{{200, 0x3333}, {201, 0x4444}}));
  }
}

TEST_F(ModbusRTUClientTest, SilentSlaveTimesOutAfterThreeSeconds) {
  // Uses the default read timeout in place of the fixture's shorter one, since the default itself
  // is under test.
  StartSlave({1}, SerialLineOptions{}.readTimeout);
  slave_->Push({.fault = Fault::Silence});
  auto client = ModbusRTUClientImpl(Transport(), 1);
  auto start = std::chrono::steady_clock::now();
  auto got = client.ReadValue(3, 0, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  auto modbus = AsModbusError(got.error());
  ASSERT_TRUE(modbus);
  EXPECT_EQ(modbus->ErrorType, "timeout");
  EXPECT_EQ(got.error().message(),
            "modbus error: timeout: modbus: response timeout after 3s: received 0 of 7 bytes");
  // The lower bound leaves 10 ms of tolerance; the upper one leaves room for the silence awaited
  // before sending and for scheduling. The 7 bytes in the message are slave, function, byte count,
  // one register and CRC.
  EXPECT_GE(took, std::chrono::milliseconds(2990));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace zorian::rs485
