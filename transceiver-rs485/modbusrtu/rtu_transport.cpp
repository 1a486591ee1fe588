/*
 * Wraps a PDU into an RTU frame, exchanges it over the shared serial line and returns the answer's
 * PDU once it is shown to fit the request. Settings are checked before the line is locked, so a
 * bad configuration sends nothing. A refused answer marks the line unsettled, which makes the next
 * exchange wait longer for silence.
 */
#include "transceiver-rs485/modbusrtu/rtu_transport.h"

#include "transceiver-rs485/modbusrtu/crc16_modbus.h"

namespace zorian::rs485 {

RTUTransport::RTUTransport(std::shared_ptr<SerialLine> line, SerialConfig config, FrameLog log)
    : line_(std::move(line)), config_(std::move(config)), log_(std::move(log)) {}

Result<std::vector<uint8_t>> RTUTransport::Transact(uint8_t slave, const std::vector<uint8_t>& pdu,
                                                    size_t answerPduLength,
                                                    const AnswerCheck& check) {
  if (pdu.empty()) return fail("modbus: empty request");
  auto settings = TRY(CheckSerialConfig(config_));

  std::vector<uint8_t> request;
  request.reserve(pdu.size() + 3);
  request.push_back(slave);
  request.insert(request.end(), pdu.begin(), pdu.end());
  uint16_t crc = CRC16Modbus(request.data(), request.size());
  // The CRC travels low byte first, and the answer's is reassembled in the same order below.
  request.push_back(static_cast<uint8_t>(crc & 0xFF));
  request.push_back(static_cast<uint8_t>(crc >> 8));

  uint8_t function = pdu[0];
  // Held across the checks, so a refused answer unsettles the line before
  // anyone else sends.
  std::lock_guard lock(line_->Lock());
  // The 3 extra bytes are the slave address and the two CRC bytes.
  auto answer = TRY(line_->Exchange(settings, request, {function, answerPduLength + 3}, log_));
  auto refuse = [&](Error err) {
    line_->MarkUnsettled();
    return fail(std::move(err));
  };

  size_t n = answer.size();
  uint16_t expected = CRC16Modbus(answer.data(), n - 2);
  uint16_t got = static_cast<uint16_t>(answer[n - 2] | (answer[n - 1] << 8));
  if (got != expected) {
    return refuse(
        errorf("modbus: response crc '{:x}' does not match expected '{:x}'", got, expected));
  }
  if (answer[0] != slave) {
    return refuse(
        errorf("modbus: response slave id '{}' does not match request '{}'", answer[0], slave));
  }
  // An exception answer sets the top bit, so 0x83 still matches function 3.
  if ((answer[1] & 0x7F) != function) {
    return refuse(errorf("modbus: response function '{}' does not match request '{}'",
                         answer[1] & 0x7F, function));
  }
  std::vector<uint8_t> answerPdu(answer.begin() + 1, answer.end() - 2);
  // Exception answers skip the check, as they have no byte count or echo to compare.
  if (check && !(answerPdu[0] & 0x80)) {
    if (auto wrong = check(answerPdu)) return refuse(*wrong);
  }
  return answerPdu;
}

}  // namespace zorian::rs485
