/*
 * Builds the daemon's services in dependency order, each taking references to ones made before it,
 * which is why Teardown releases them in reverse; Start and Stop dereference dispatcher_, so Build
 * must have got that far first.
 */
#include "transceiver-rs485/daemon/rs485_assembly.h"

namespace zorian::rs485 {

Status RS485Assembly::Build(transceiver::ShellContext& context) {
  logger_ = std::make_unique<transceiver::DefaultZorianLogger>(&context.core);
  usbSerialService_ = factories_.usbSerial();
  auto dispatcher = factories_.dispatcher(context.core, *usbSerialService_, *logger_);
  if (!dispatcher) return fail(wrap(dispatcher.error(), "cannot init dispatcher"));
  dispatcher_ = std::move(*dispatcher);
  // Checked before the cast, since uint16_t would wrap 65536 to 0. Port 0 itself passes, and
  // APIPort then tells which port was bound.
  if (context.port < 0 || context.port > 65535)
    return failf("API Server listen: invalid port {}", context.port);
  apiServer_ = std::make_unique<APIServer>(static_cast<uint16_t>(context.port), *dispatcher_,
                                           *usbSerialService_);
  return apiServer_->Listen();
}

Status RS485Assembly::Start() { return dispatcher_->ReloadAllBuses(); }

void RS485Assembly::Stop() { dispatcher_->Stop(); }

void RS485Assembly::Teardown() {
  apiServer_.reset();
  dispatcher_.reset();
  usbSerialService_.reset();
  logger_.reset();
}

}  // namespace zorian::rs485
