/*
 * Carries out Modbus requests for one device through libmodbus, over a TCP connection that the
 * first transaction opens. ReadValue and WriteValue choose the libmodbus call by function code and
 * pass it as a lambda to transact, which takes mu_, creates the context, connects, runs the call
 * and rearms the idle timer. Coil answers are packed to bytes and register answers split into
 * bytes, so both become words by the same path and end in a map keyed by address. A failed call
 * goes through classify, and the resulting error type decides whether the connection is kept.
 */
#include "transceiver-tcp/modbustcp/modbus_client_impl.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/pkg/logger/logger.h"
#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {
namespace {

constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadDiscreteInputs = 2;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kReadInputRegisters = 4;
constexpr uint8_t kWriteSingleCoil = 5;
constexpr uint8_t kWriteSingleRegister = 6;
constexpr uint8_t kWriteMultipleCoils = 15;
constexpr uint8_t kWriteMultipleRegisters = 16;

// One byte per coil, as libmodbus hands them over, packed eight to a byte:
// the first coil in the lowest bit of the first byte.
std::vector<uint8_t> packBits(const std::vector<uint8_t>& bits) {
  // Rounds up to whole bytes: 8 bits give 1 byte, 10 give 2. Empty input is handled apart because
  // size() - 1 would wrap around.
  std::vector<uint8_t> bytes(bits.empty() ? 0 : (bits.size() - 1) / 8 + 1, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    // Bit i goes to byte i / 8, position i % 8: bits 0, 1 and 8 set give the bytes 03 01.
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

// Joins bytes in pairs, the first one high: 03 01 becomes 0x0301, and a lone 05 becomes 0x0500.
std::vector<uint16_t> wordsOf(const std::vector<uint8_t>& data) {
  std::vector<uint16_t> words;
  words.reserve((data.size() + 1) / 2);
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t high = data[i];
    uint16_t low = i + 1 < data.size() ? data[i + 1] : 0;
    words.push_back(static_cast<uint16_t>((high << 8) | low));
  }
  return words;
}

// The keys are int, so a range that runs past address 65535 continues at 65536 instead of wrapping
// to 0.
RegisterMap mapOf(uint16_t address, const std::vector<uint16_t>& words) {
  RegisterMap out;
  for (size_t i = 0; i < words.size(); ++i) out[address + static_cast<int>(i)] = words[i];
  return out;
}

}  // namespace

// Opens nothing and checks nothing. idleTimer_ is built from the member options_, which is
// declared before it and so is already set; the parameter has been moved from by then.
ModbusClientImpl::ModbusClientImpl(std::string ipAddress, int port, uint8_t slaveID,
                                   ModbusClientOptions options)
    : ipAddress_(std::move(ipAddress)),
      port_(port),
      slaveID_(slaveID),
      options_(std::move(options)),
      idleTimer_(options_.timers ? options_.timers() : std::make_unique<ThreadIdleTimer>()) {}

ModbusClientImpl::~ModbusClientImpl() {
  // The timer first: its callback takes mu_ and uses the context.
  idleTimer_.reset();
  // Taken only after the timer is gone: if its destructor waits for a running callback, holding
  // mu_ here would block both.
  std::lock_guard lock(mu_);
  closeLocked();
  if (ctx_) modbus_free(ctx_);
  ctx_ = nullptr;
}

// The caller holds mu_. The context survives, so the next transact can reconnect with it; a second
// call does nothing, since connected_ is already false.
void ModbusClientImpl::closeLocked() {
  if (ctx_ && connected_) modbus_close(ctx_);
  connected_ = false;
}

// Called with mu_ held. The callback locks mu_ itself, so the timer must not run it from inside
// Arm.
void ModbusClientImpl::armIdle() {
  idleTimer_->Arm(options_.idleTimeout, [this] {
    std::lock_guard lock(mu_);
    if (connected_) log::Debugf("modbus: closing idle connection to {}:{}", ipAddress_, port_);
    closeLocked();
  });
}

Error ModbusClientImpl::classify(int err, const std::string& what) {
  Error layer(fmt::format("{}: {}", what, modbus_strerror(err)));
  // libmodbus numbers exception answers as MODBUS_ENOBASE plus the Modbus exception code, so the
  // difference is the code: EMBXILADD gives 2.
  if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
    return ModbusError{"exception", err - MODBUS_ENOBASE, layer}.ToError();
  }
  // The device answered with an exception code libmodbus does not know; the code itself is lost,
  // hence 0.
  if (err == EMBBADEXC) return ModbusError{"exception", 0, layer}.ToError();
  if (err == ETIMEDOUT) return ModbusError{"timeout", 0, layer}.ToError();
  if (err == ECONNREFUSED) return ModbusError{"connection-refused", 0, layer}.ToError();
  return ModbusError{"unknown", 0, layer}.ToError();
}

// Holds mu_ for the whole exchange, so a slow device delays other callers of this client. The call
// must return a negative value on failure and leave the reason in errno.
template <typename Call>
Status ModbusClientImpl::transact(Call&& call) {
  std::lock_guard lock(mu_);
  if (port_ < 1 || port_ > 65535) {
    return fail(ModbusError{"unknown", 0, errorf("invalid port {}", port_)}.ToError());
  }
  // After a failed creation ctx_ stays null, and the next transaction tries again.
  if (!ctx_) {
    ctx_ = modbus_new_tcp_pi(ipAddress_.c_str(), std::to_string(port_).c_str());
    if (!ctx_) {
      return fail(ModbusError{"unknown", 0, errorf("invalid address {}", ipAddress_)}.ToError());
    }
    // libmodbus takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us.
    auto ms = options_.transactionTimeout.count();
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(ms / 1000),
                                static_cast<uint32_t>(ms % 1000 * 1000));
  }
  // The unit identifier is checked per call: an invalid one fails every
  // transaction instead of the creation of the client.
  if (modbus_set_slave(ctx_, slaveID_) != 0) {
    return fail(ModbusError{"unknown", 0, errorf("invalid slave id {}", slaveID_)}.ToError());
  }
  if (!connected_) {
    if (modbus_connect(ctx_) != 0) {
      int err = errno;
      armIdle();
      return fail(classify(err, fmt::format("dial tcp {}:{}", ipAddress_, port_)));
    }
    connected_ = true;
  }
  int rc = call(ctx_);
  // Saved before armIdle, whose own calls may change errno.
  int err = errno;
  armIdle();
  if (rc >= 0) return ok();
  Error failure = classify(err, fmt::format("modbus {}:{}", ipAddress_, port_));
  // After a time-out or an answer that did not fit, whatever still arrives
  // belongs to this transaction: a fresh connection keeps it from the next.
  auto kind = AsModbusError(failure);
  // An exception is a complete answer, so nothing of it is left to arrive.
  if (!kind || kind->ErrorType != "exception") closeLocked();
  return fail(failure);
}

Result<RegisterMap> ModbusClientImpl::ReadValue(uint8_t function, uint16_t address,
                                                uint16_t count) {
  log::Debugf("performing read: {}:{} SID: {}, {} @ [{}:{}]", ipAddress_, port_, slaveID_, function,
              address, address + count - 1);
  std::vector<uint8_t> data;
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs: {
      std::vector<uint8_t> bits(count);
      TRY(transact([&](modbus_t* ctx) {
        return function == kReadCoils ? modbus_read_bits(ctx, address, count, bits.data())
                                      : modbus_read_input_bits(ctx, address, count, bits.data());
      }));
      data = packBits(bits);
      break;
    }
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
      std::vector<uint16_t> regs(count);
      TRY(transact([&](modbus_t* ctx) {
        return function == kReadHoldingRegisters
                   ? modbus_read_registers(ctx, address, count, regs.data())
                   : modbus_read_input_registers(ctx, address, count, regs.data());
      }));
      // Splits each register high byte first, the order in which wordsOf joins them again: 0x1234
      // becomes 12 34 and then 0x1234.
      for (uint16_t r : regs) {
        data.push_back(static_cast<uint8_t>(r >> 8));
        data.push_back(static_cast<uint8_t>(r & 0xFF));
      }
      break;
    }
    default: return fail(ErrInvalidReadFunction);
  }
  RegisterMap out = mapOf(address, wordsOf(data));
  log::Debugf("read response: {}:{} SID: {}, {} @ [{}:{}]: {}", ipAddress_, port_, slaveID_,
              function, address, address + count - 1, out);
  return out;
}

Result<RegisterMap> ModbusClientImpl::WriteValue(uint8_t function, uint16_t address, uint16_t count,
                                                 const std::vector<uint16_t>& values) {
  // Checked before the function code, and needed for memory safety too: libmodbus reads count
  // elements from the buffers below.
  if (values.size() != count) return fail(ErrWriteValueLengthNotMatchCount);
  int written = 0;
  switch (function) {
    case kWriteSingleCoil:
      if (count != 1) return fail(ErrSingleCoilOperationWithMultipleParams);
      TRY(transact([&](modbus_t* ctx) {
        // The assignment hands the result to transact as its return code and keeps it for the log
        // line.
        return written = modbus_write_bit(ctx, address, values[0] != 0 ? 1 : 0);
      }));
      break;
    case kWriteSingleRegister:
      if (count != 1) return fail(ErrSingleRegisterOperationWithMultipleParams);
      TRY(transact(
          [&](modbus_t* ctx) { return written = modbus_write_register(ctx, address, values[0]); }));
      break;
    case kWriteMultipleCoils: {
      std::vector<uint8_t> bits(values.size());
      for (size_t i = 0; i < values.size(); ++i) bits[i] = values[i] != 0 ? 1 : 0;
      TRY(transact([&](modbus_t* ctx) {
        return written = modbus_write_bits(ctx, address, count, bits.data());
      }));
      break;
    }
    case kWriteMultipleRegisters:
      TRY(transact([&](modbus_t* ctx) {
        return written = modbus_write_registers(ctx, address, count, values.data());
      }));
      break;
    default: return fail(ErrInvalidWriteFunction);
  }
  log::Debugf("write response: {}:{} SID: {}, {} @ [{}:{}]: {}", ipAddress_, port_, slaveID_,
              function, address, address + count - 1, written);
  // Echoes the caller's values rather than reading the device back: a coil switched on with 7 is
  // reported as 7.
  return mapOf(address, values);
}

Result<std::vector<uint16_t>> ModbusClientImpl::WriteValueMasked(uint8_t, uint16_t, uint16_t,
                                                                 const std::vector<uint16_t>&,
                                                                 const std::vector<uint16_t>&) {
  return fail("modbus: masked register writes are not supported");
}

// Does not connect, so a bad address or port shows only in the first transaction.
std::unique_ptr<ModbusClient> NewClient(const std::string& ipAddress, int port, uint8_t slaveID,
                                        ModbusClientOptions options) {
  return std::make_unique<ModbusClientImpl>(ipAddress, port, slaveID, std::move(options));
}

}  // namespace zorian::tcp
