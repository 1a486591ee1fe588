#pragma once
// The line settings of one RS485 bus as its record states them, checked and
// turned into termios values. A bus record may hold any numbers and texts;
// one that names a value the line cannot take is refused with a message that
// names it, and every transaction on that bus fails with that message.

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::rs485 {

// Line settings exactly as the bus record holds them (0 and "" pick the
// defaults: 19,200 baud, even parity, 8 data bits, one stop bit).
struct SerialConfig {
  int baud = 0;
  std::string parity;
  int dataBits = 0;
  int stopBits = 0;
};

struct SerialSettings {
  int baud = 19200;
  char parity = 'E';  // 'N', 'O' or 'E'
  int dataBits = 8;
  int stopBits = 1;

  bool operator==(const SerialSettings&) const = default;
};

// "serial: unsupported baud rate 12345" and the like.
Result<SerialSettings> CheckSerialConfig(const SerialConfig& config);

// The termios speed constant of a checked baud rate.
speed_t BaudConstant(int baud);

// Puts `tio` into raw mode with the given settings (no echo, no flow
// control, receiver on, modem lines ignored).
void ApplyToTermios(const SerialSettings& settings, termios& tio);

// The bus silence that separates two frames: 3.5 characters, and a fixed
// 1.75 ms above 19,200 baud where the character time gets too short to
// matter.
std::chrono::microseconds FrameSilence(const SerialSettings& settings);

}  // namespace zorian::rs485
