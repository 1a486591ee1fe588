/*
 * Checks the settings code without a serial device: records go through CheckSerialConfig, and
 * ApplyToTermios fills a termios in memory whose flags and speed are read back. The tables hold
 * one case per row, and SCOPED_TRACE names the row that failed.
 */
#include "transceiver-rs485/modbusrtu/serial_settings.h"

#include <gtest/gtest.h>

namespace zorian::rs485 {
namespace {

TEST(SerialSettings, BusRecordValues) {
  struct Case {
    const char* name;
    SerialConfig config;
    SerialSettings want;
    // When this is set, the row's want stays at its defaults and is not compared.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"all defaults", {0, "", 0, 0}, {19200, 'E', 8, 1}, nullptr},
      {"no parity", {9600, "N", 8, 1}, {9600, 'N', 8, 1}, nullptr},
      {"odd parity", {9600, "O", 7, 2}, {9600, 'O', 7, 2}, nullptr},
      {"even parity", {115200, "E", 5, 1}, {115200, 'E', 5, 1}, nullptr},
      {"slowest rate", {50, "N", 8, 1}, {50, 'N', 8, 1}, nullptr},
      {"fastest rate", {4000000, "N", 8, 1}, {4000000, 'N', 8, 1}, nullptr},
      {"rate between the standard ones",
       {12345, "N", 8, 1},
       {},
       "serial: unsupported baud rate 12345"},
      {"negative rate", {-9600, "N", 8, 1}, {}, "serial: unsupported baud rate -9600"},
      {"parity X", {9600, "X", 8, 1}, {}, "serial: unsupported parity X"},
      {"parity in lower case", {9600, "n", 8, 1}, {}, "serial: unsupported parity n"},
      {"parity spelt out", {9600, "None", 8, 1}, {}, "serial: unsupported parity None"},
      {"four data bits", {9600, "N", 4, 1}, {}, "serial: unsupported character size 4"},
      {"nine data bits", {9600, "N", 9, 1}, {}, "serial: unsupported character size 9"},
      {"three stop bits", {9600, "N", 8, 3}, {}, "serial: unsupported stop bits 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckSerialConfig(c.config);
    if (c.error) {
      ASSERT_FALSE(got);
      // The whole text is compared, so the message must carry the record's own value: -9600 with
      // its sign, "None" in full.
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The list repeats the rates of the table in serial_settings.cpp; a rate added there is covered
// only once it is added here too.
TEST(SerialSettings, EveryStandardRateHasItsConstant) {
  for (int rate :
       {50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000}) {
    SCOPED_TRACE(rate);
    EXPECT_TRUE(CheckSerialConfig({rate, "N", 8, 1}));
    termios tio{};
    ApplyToTermios({rate, 'N', 8, 1}, tio);
    EXPECT_EQ(cfgetospeed(&tio), BaudConstant(rate));
    // Without this check a rate missing from the table could pass the comparison above, as both
    // sides would be B0.
    EXPECT_NE(BaudConstant(rate), B0);
  }
}

TEST(SerialSettings, TermiosFlags) {
  termios tio{};
  ApplyToTermios({9600, 'O', 7, 2}, tio);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
  EXPECT_TRUE(tio.c_cflag & PARENB);
  EXPECT_TRUE(tio.c_cflag & PARODD);
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_lflag & (ECHO | ICANON));

  // The same termios is used again, still holding 7 data bits, odd parity and two stop bits. If
  // ApplyToTermios did not clear the old flags, PARENB, PARODD and CSTOPB would still be set here.
  ApplyToTermios({9600, 'N', 8, 1}, tio);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(tio.c_cflag & (PARENB | PARODD | CSTOPB));

  ApplyToTermios({9600, 'E', 8, 1}, tio);
  EXPECT_TRUE(tio.c_cflag & PARENB);
  // Even parity has no flag of its own: it is PARENB with PARODD clear.
  EXPECT_FALSE(tio.c_cflag & PARODD);
}

// The expected values are rounded up to whole microseconds. 1200 baud with two stop bits and no
// parity also has 11 bits a character: 385000000 / 1200 = 320833 tenths, which gives 32084.
TEST(SerialSettings, FrameSilence) {
  struct Case {
    SerialSettings settings;
    long micros;
  } cases[] = {
      // 11 bits a character: 3.5 x 11 / 9600 s.
      {{9600, 'E', 8, 1}, 4011},
      {{19200, 'E', 8, 1}, 2006},
      // 10 bits a character.
      {{9600, 'N', 8, 1}, 3646},
      {{1200, 'N', 8, 2}, 32084},
      // Above 19,200 baud a fixed 1.75 ms.
      {{38400, 'E', 8, 1}, 1750},
      {{115200, 'N', 8, 1}, 1750},
      {{4000000, 'N', 8, 1}, 1750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.baud);
    EXPECT_EQ(FrameSilence(c.settings).count(), c.micros);
  }
}

}  // namespace
}  // namespace zorian::rs485
