#pragma once
// The RTU framing of one bus over its serial line: slave address in front,
// CRC-16/MODBUS behind, and the checks that an answer belongs to the request
// (CRC, slave address, function code) before anything reads its data.
//
// One RTUTransport per bus, shared by the device clients of that bus; the
// line below it is shared by every bus that names the same device path. The
// bus record's settings are checked on every transaction, so a bus with a
// setting the line cannot take fails each transaction with the message that
// names it.

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pkg/errors/error.h"
#include "transceiver-rs485/modbusrtu/serial_line.h"
#include "transceiver-rs485/modbusrtu/serial_settings.h"

namespace zorian::rs485 {

class RTUTransport {
 public:
  RTUTransport(std::shared_ptr<SerialLine> line, SerialConfig config, FrameLog log);

  // Sends `pdu` (function code and data) to `slave` and returns the answer's
  // PDU. `answerPduLength` is the length of a normal answer's PDU; an
  // exception answer (function + 0x80 and its code) is returned as it came.
  // `check` (optional) refuses a normal answer whose content does not fit
  // the request (a byte count, an echo), as a CRC mismatch would.
  using AnswerCheck = std::function<std::optional<Error>(const std::vector<uint8_t>& pdu)>;
  Result<std::vector<uint8_t>> Transact(uint8_t slave, const std::vector<uint8_t>& pdu,
                                        size_t answerPduLength, const AnswerCheck& check = {});

  // The lock of the device path; every Transact takes it. A bus holds it
  // across an exchange that must not be split (it is recursive).
  std::recursive_mutex& BusLock() { return line_->Lock(); }

  const SerialLine& Line() const { return *line_; }

 private:
  const std::shared_ptr<SerialLine> line_;
  const SerialConfig config_;
  const FrameLog log_;
};

}  // namespace zorian::rs485
