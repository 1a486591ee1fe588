/*
 * Turns a read or write into a Modbus request, sends it through the shared transport and checks
 * the answer before handing back words keyed by address. Arguments are checked before anything is
 * sent, so a wrong call costs no bus time. Transport failures and exceptions reported by the slave
 * meet in one failure record, which is then classified into a ModbusError.
 */
#include "transceiver-rs485/modbusrtu/modbus_rtu_client_impl.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pkg/logger/logger.h"
#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-rs485/errors/rs485_errors.h"

namespace zorian::rs485 {
namespace {

constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadDiscreteInputs = 2;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kReadInputRegisters = 4;
constexpr uint8_t kWriteSingleCoil = 5;
constexpr uint8_t kWriteSingleRegister = 6;
constexpr uint8_t kWriteMultipleCoils = 15;
constexpr uint8_t kWriteMultipleRegisters = 16;

// Used for the message text only. Codes without a name here, including 0, read as "unknown", but
// the numeric code is still passed on.
const char* exceptionName(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown";
  }
}

// Modbus sends addresses, counts and register values high byte first, unlike the CRC.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Does no bounds check: the caller must know that in[at + 1] exists.
uint16_t get16(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

std::optional<Error> checkQuantity(uint16_t count, uint16_t max) {
  if (count >= 1 && count <= max) return std::nullopt;
  return errorf("modbus: quantity '{}' must be between '1' and '{}'", count, max);
}

}  // namespace

// An odd last byte becomes the high half of a word whose low half is 0: 12 34 56 gives 0x1234 and
// 0x5600. This happens for bit reads, for example 20 coils in 3 bytes.
std::vector<uint16_t> PrepareRegisters(const std::vector<uint8_t>& data) {
  std::vector<uint16_t> words;
  words.reserve((data.size() + 1) / 2);
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t high = data[i];
    uint16_t low = i + 1 < data.size() ? data[i + 1] : 0;
    words.push_back(static_cast<uint16_t>((high << 8) | low));
  }
  return words;
}

std::vector<uint8_t> PrepareMultipleCoilsData(const std::vector<uint16_t>& values) {
  // Rounds up to whole bytes: 10 values give 9 / 8 + 1 = 2. The empty case is separate because
  // size() - 1 would wrap around.
  std::vector<uint8_t> bytes(values.empty() ? 0 : (values.size() - 1) / 8 + 1, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

ModbusRTUClientImpl::ModbusRTUClientImpl(std::shared_ptr<RTUTransport> modbusClient,
                                         uint8_t slaveID)
    : modbusClient_(std::move(modbusClient)), slaveID_(slaveID) {}

ModbusRTUClientImpl::LayerResult ModbusRTUClientImpl::transact(
    const std::vector<uint8_t>& pdu, size_t answerPduLength,
    const RTUTransport::AnswerCheck& check) {
  auto answer = modbusClient_->Transact(slaveID_, pdu, answerPduLength, check);
  if (!answer) return tl::unexpected(LayerFailure{answer.error(), std::nullopt});
  // A slave signals an exception by setting the top bit of the function code, so a refused
  // function 3 comes back as 0x83 with the code in the next byte. The transport must deliver at
  // least one byte, as the first is read unchecked.
  if ((*answer)[0] & 0x80) {
    uint8_t code = answer->size() > 1 ? (*answer)[1] : 0;
    return tl::unexpected(LayerFailure{
        errorf("modbus: exception '{}' ({}), function '{}'", code, exceptionName(code), pdu[0]),
        code});
  }
  return std::move(*answer);
}

Error ModbusRTUClientImpl::checkError(const LayerFailure& failure) {
  // The presence of a code decides, not its value, so an exception with code 0 is still an
  // exception.
  if (failure.exceptionCode) {
    return ModbusError{"exception", *failure.exceptionCode, failure.error}.ToError();
  }
  // Other failures are sorted by lower-case words in their text, "timeout" before "crc". Rewording
  // a transport error can therefore change its type.
  const std::string& text = failure.error.message();
  std::string type = "unknown";
  if (text.find("timeout") != std::string::npos) {
    type = "timeout";
  } else if (text.find("crc") != std::string::npos) {
    type = "crc-error";
  }
  return ModbusError{type, 0, failure.error}.ToError();
}

Result<RegisterMap> ModbusRTUClientImpl::ReadValue(uint8_t function, uint16_t address,
                                                   uint16_t count) {
  size_t dataBytes = 0;
  std::optional<Error> badQuantity;
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
      // The limits keep a message within the protocol's 253 bytes: 2000 bits and 125 registers
      // both come to 250 data bytes.
      badQuantity = checkQuantity(count, 2000);
      dataBytes = (count + 7u) / 8u;
      break;
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      badQuantity = checkQuantity(count, 125);
      dataBytes = 2u * count;
      break;
    default: return fail(ErrInvalidReadFunction);
  }
  // A bad count comes back as a ModbusError of type "unknown", not as one of the daemon's fixed
  // errors.
  if (badQuantity) return fail(checkError({*badQuantity, std::nullopt}));

  std::vector<uint8_t> pdu{function};
  put16(pdu, address);
  put16(pdu, count);
  // The answer is function code, byte count, then data: ten registers make 2 + 20 = 22 bytes. The
  // check reads got[1] without testing the size, so it needs an answer of at least two bytes.
  auto answer = transact(pdu, 2 + dataBytes, [&](const std::vector<uint8_t>& got) {
    std::optional<Error> wrong;
    if (got[1] != dataBytes) {
      wrong = errorf("modbus: response byte count '{}' does not match expected '{}'", got[1],
                     dataBytes);
    }
    return wrong;
  });
  if (!answer) return fail(checkError(answer.error()));

  std::vector<uint8_t> data(answer->begin() + 2, answer->end());
  RegisterMap result;
  auto words = PrepareRegisters(data);
  // Keys are ints, so they do not wrap past 65535. For bit reads a key counts groups of 16: 20
  // coils from address 100 appear under 100 and 101.
  for (size_t i = 0; i < words.size(); ++i) result[address + static_cast<int>(i)] = words[i];
  return result;
}

Result<RegisterMap> ModbusRTUClientImpl::WriteValue(uint8_t function, uint16_t address,
                                                    uint16_t count,
                                                    const std::vector<uint16_t>& values) {
  // Comes first because later steps rely on it: once count is known to be 1, values[0] exists.
  if (values.size() != count) return fail(ErrWriteValueLengthNotMatchCount);

  std::vector<uint8_t> pdu{function};
  put16(pdu, address);
  switch (function) {
    case kWriteSingleCoil:
      if (count != 1) return fail(ErrSingleCoilOperationWithMultipleParams);
      // The protocol knows just these two words for a single coil; any nonzero value means on.
      put16(pdu, values[0] != 0 ? 0xFF00 : 0x0000);
      break;
    case kWriteSingleRegister:
      if (count != 1) return fail(ErrSingleRegisterOperationWithMultipleParams);
      put16(pdu, values[0]);
      break;
    case kWriteMultipleCoils: {
      if (auto bad = checkQuantity(count, 1968)) return fail(checkError({*bad, std::nullopt}));
      auto bytes = PrepareMultipleCoilsData(values);
      put16(pdu, count);
      // With at most 1968 coils this is at most 246, so it fits in one byte; 123 registers reach
      // the same 246 below.
      pdu.push_back(static_cast<uint8_t>(bytes.size()));
      pdu.insert(pdu.end(), bytes.begin(), bytes.end());
      break;
    }
    case kWriteMultipleRegisters:
      if (auto bad = checkQuantity(count, 123)) return fail(checkError({*bad, std::nullopt}));
      put16(pdu, count);
      pdu.push_back(static_cast<uint8_t>(2 * count));
      for (uint16_t v : values) put16(pdu, v);
      break;
    default: return fail(ErrInvalidWriteFunction);
  }

  // All four write functions are answered with five bytes: function code, address and one more
  // word. For single writes that word is compared with the request rather than values[0], because
  // a coil value of 1 was sent as 0xFF00.
  auto answer = transact(pdu, 5, [&](const std::vector<uint8_t>& got) {
    // Single writes echo the request; multiple writes echo address and count.
    bool echoed = get16(got, 1) == address &&
                  (function == kWriteSingleCoil || function == kWriteSingleRegister
                       ? get16(got, 3) == get16(pdu, 3)
                       : get16(got, 3) == count);
    std::optional<Error> wrong;
    if (!echoed) {
      wrong = errorf("modbus: response {} does not echo the request {}",
                     HexBytes(got.data(), got.size()), HexBytes(pdu.data(), 5));
    }
    return wrong;
  });
  if (!answer) return fail(checkError(answer.error()));

  log::Debugf("write result: [{}]",
              fmt::join(std::vector<int>(answer->begin() + 1, answer->end()), " "));
  RegisterMap result;
  // These are the caller's values, not read back from the device. A coil written as 5 is returned
  // as 5, and multiple coils get one key each, unlike the groups of a bit read.
  for (size_t i = 0; i < values.size(); ++i) result[address + static_cast<int>(i)] = values[i];
  return result;
}

Result<RegisterMap> ModbusRTUClientImpl::WriteValueMasked(uint8_t, uint16_t, uint16_t,
                                                          const std::vector<uint16_t>&,
                                                          const std::vector<uint16_t>&) {
  // Fails without touching the bus, with a plain error that carries no ModbusError record.
  return fail("masked register write is not supported");
}

}  // namespace zorian::rs485
