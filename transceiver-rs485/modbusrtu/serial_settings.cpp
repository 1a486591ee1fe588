/*
 * Turns a bus record's raw numbers and text into checked settings, and those into termios flags
 * and the pause between frames. CheckSerialConfig has to come first: it fills in the defaults and
 * refuses what the line cannot take, and the other functions check nothing again. No state is kept
 * between calls.
 */
#include "transceiver-rs485/modbusrtu/serial_settings.h"

#include <utility>

namespace zorian::rs485 {
namespace {

constexpr std::pair<int, speed_t> kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

Result<SerialSettings> CheckSerialConfig(const SerialConfig& config) {
  SerialSettings s;
  s.baud = config.baud == 0 ? 19200 : config.baud;
  // B0 means "not in the table", which has no B0 entry of its own. A record's 0 has already become
  // 19200 here, so the number in the message is always the one the record holds.
  if (BaudConstant(s.baud) == B0) return failf("serial: unsupported baud rate {}", config.baud);

  if (config.parity == "N" || config.parity == "O" || config.parity == "E") {
    s.parity = config.parity[0];
  } else if (config.parity.empty()) {
    s.parity = 'E';
  } else {
    return failf("serial: unsupported parity {}", config.parity);
  }

  s.dataBits = config.dataBits == 0 ? 8 : config.dataBits;
  if (s.dataBits < 5 || s.dataBits > 8) {
    return failf("serial: unsupported character size {}", config.dataBits);
  }

  if (config.stopBits == 0 || config.stopBits == 1) {
    s.stopBits = 1;
  } else if (config.stopBits == 2) {
    s.stopBits = 2;
  } else {
    return failf("serial: unsupported stop bits {}", config.stopBits);
  }
  return s;
}

speed_t BaudConstant(int baud) {
  for (const auto& [rate, constant] : kBaudRates) {
    if (rate == baud) return constant;
  }
  return B0;
}

void ApplyToTermios(const SerialSettings& s, termios& tio) {
  cfmakeraw(&tio);
  // cfmakeraw leaves IXOFF and IXANY alone. With flow control on, frame bytes 0x11 and 0x13 would
  // be taken as XON and XOFF.
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  // The flags are only OR-ed in below, so bits from earlier settings must go first.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL;
  switch (s.dataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8;
  }
  if (s.parity != 'N') {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    if (s.parity == 'O') tio.c_cflag |= PARODD;
  }
  if (s.stopBits == 2) tio.c_cflag |= CSTOPB;
  // Reads are bounded by poll, never by the terminal driver.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, BaudConstant(s.baud));
  cfsetospeed(&tio, BaudConstant(s.baud));
}

std::chrono::microseconds FrameSilence(const SerialSettings& s) {
  if (s.baud > 19200) return std::chrono::microseconds(1750);
  // Start bit, data bits, parity bit, stop bits.
  int bitsPerCharacter = 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
  // 35 is 3.5 characters in tenths; adding 9 before the division by 10 rounds up. 9600 baud with
  // 11 bits: 385000000 / 9600 = 40104 tenths, (40104 + 9) / 10 = 4011 µs. The baud must not be 0.
  return std::chrono::microseconds((35LL * bitsPerCharacter * 1000000LL / s.baud + 9) / 10);
}

}  // namespace zorian::rs485
