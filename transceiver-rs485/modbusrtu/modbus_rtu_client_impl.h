#pragma once
// ModbusRTUClient for one slave address over its bus's shared transport.
// Keeps no state between calls; callers serialise its use with the bus lock
// (the transport also serialises each transaction on its device path).
// The client shares ownership of the transport: a query task stopped in the
// middle of a transaction finishes it, also after its bus was dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "transceiver-rs485/modbusrtu/modbus_rtu_client.h"
#include "transceiver-rs485/modbusrtu/rtu_transport.h"

namespace zorian::rs485 {

class ModbusRTUClientImpl : public ModbusRTUClient {
 public:
  ModbusRTUClientImpl(std::shared_ptr<RTUTransport> modbusClient, uint8_t slaveID);

  Result<RegisterMap> ReadValue(uint8_t function, uint16_t address, uint16_t count) override;
  Result<RegisterMap> WriteValue(uint8_t function, uint16_t address, uint16_t count,
                                 const std::vector<uint16_t>& values) override;
  Result<RegisterMap> WriteValueMasked(uint8_t function, uint16_t address, uint16_t count,
                                       const std::vector<uint16_t>& values,
                                       const std::vector<uint16_t>& mask) override;

 private:
  // A failure of the Modbus layer; `exceptionCode` set for a slave's
  // exception answer.
  struct LayerFailure {
    Error error;
    std::optional<uint8_t> exceptionCode;
  };
  using LayerResult = tl::expected<std::vector<uint8_t>, LayerFailure>;

  LayerResult transact(const std::vector<uint8_t>& pdu, size_t answerPduLength,
                       const RTUTransport::AnswerCheck& check);
  static Error checkError(const LayerFailure& failure);

  const std::shared_ptr<RTUTransport> modbusClient_;
  const uint8_t slaveID_;
};

// The answer's data bytes paired into words, the first byte of each pair the
// high byte; an odd last byte becomes the high byte of a word whose low byte
// is 0.
std::vector<uint16_t> PrepareRegisters(const std::vector<uint8_t>& data);
// Value i sets bit (i mod 8) of byte (i / 8) when it is not 0.
std::vector<uint8_t> PrepareMultipleCoilsData(const std::vector<uint16_t>& values);

}  // namespace zorian::rs485
