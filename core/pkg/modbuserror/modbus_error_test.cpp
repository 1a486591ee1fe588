/*
 * Checks the round trip from ModbusError to Error and back, and that nothing else is taken for
 * one. The first test goes through ToError and AsModbusError, both directly and below a wrapping
 * error; the second offers errors that match in text only.
 */
#include "core/pkg/modbuserror/modbus_error.h"

#include <gtest/gtest.h>

namespace zorian {
namespace {

TEST(ModbusError, TextAndRecoveryThroughWrapping) {
  struct Case {
    const char* type;
    int code;
    const char* layer;
    const char* text;
  } cases[] = {
      {"exception", 2, "modbus: exception '2' (illegal data address), function '3'",
       "modbus error: exception: modbus: exception '2' (illegal data address), function '3'"},
      {"timeout", 0, "modbus: response timeout after 3s: received 0 of 9 bytes",
       "modbus error: timeout: modbus: response timeout after 3s: received 0 of 9 bytes"},
      {"crc-error", 0, "modbus: response crc '1' does not match expected '2'",
       "modbus error: crc-error: modbus: response crc '1' does not match expected '2'"},
      {"connection-refused", 0, "connect: connection refused",
       "modbus error: connection-refused: connect: connection refused"},
      {"unknown", 0, "serial: unsupported parity X",
       "modbus error: unknown: serial: unsupported parity X"},
      {"exception", 255, "x", "modbus error: exception: x"},
  };
  // The last case takes code 255, the highest that has a marker, to cover the end of the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error layer(c.layer);
    Error err = ModbusError{c.type, c.code, layer}.ToError();
    EXPECT_EQ(err.message(), c.text);
    // The wrapped error has a text and causes of its own, so the record is found only by
    // descending into them.
    for (const Error& seen : {err, wrap(err, "query: [3 100 2]")}) {
      auto back = AsModbusError(seen);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->ErrorType, c.type);
      EXPECT_EQ(back->ExceptionCode, c.code);
      EXPECT_EQ(back->OriginalError, layer);
      // The layer's failure is itself a cause, so callers can still test for it without unpacking
      // the record.
      EXPECT_TRUE(is(seen, layer));
    }
  }
}

TEST(ModbusError, OtherErrorsAreNotModbusErrors) {
  // The text is exactly what ToError could produce, but there are no causes, so there is nothing
  // to recognise.
  EXPECT_FALSE(AsModbusError(Error("modbus error: exception: modbus: exception '2'")));
  // Three causes that only read like the markers.
  EXPECT_FALSE(AsModbusError(
      Error::withCauses("x", {Error("exception"), Error("exception code 2"), Error("y")})));
}

}  // namespace
}  // namespace zorian
