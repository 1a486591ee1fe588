#pragma once
// The RS485 daemon's part of the shell: after the wait it installs the
// bus-trace forwarder (a transceiver::DefaultZorianLogger over the core client), builds
// the USB serial-port service and the dispatcher ("cannot init dispatcher:
// <error>" ends the daemon), starts the REST server listening on
// transceiverRS485Port and then loads every bus (ReloadAllBuses; a failure
// ends the daemon). A stop signal stops the dispatcher.
//
// The services come from factories, so the daemon's program wires the real
// ones and tests wire fakes.

#include <functional>
#include <memory>

#include "transceiver-common/coreclient/zorian_logger.h"
#include "transceiver-common/shell/daemon_shell.h"
#include "transceiver-rs485/restapi/api_server.h"
#include "transceiver-rs485/dispatcher/dispatcher.h"
#include "transceiver-rs485/usbserial/usb_serial_service.h"

namespace zorian::rs485 {

struct RS485Factories {
  std::function<std::unique_ptr<USBSerialService>()> usbSerial;
  // NewDispatcherService: the core client, the USB service and the
  // forwarder the bus services hand their traces to.
  std::function<Result<std::unique_ptr<Dispatcher>>(transceiver::ZorianService&, USBSerialService&,
                                                    transceiver::ZorianLogger&)>
      dispatcher;
};

class RS485Assembly : public transceiver::DaemonAssembly {
 public:
  explicit RS485Assembly(RS485Factories factories) : factories_(std::move(factories)) {}
  Status Build(transceiver::ShellContext& context) override;
  Status Start() override;
  void Stop() override;
  void Teardown() override;

  // The bound port of the REST server (after Build).
  uint16_t APIPort() const { return apiServer_ ? apiServer_->Port() : 0; }

 private:
  RS485Factories factories_;
  // Declared in the order they are built: torn down in reverse, the REST
  // server first, the trace forwarder last.
  std::unique_ptr<transceiver::DefaultZorianLogger> logger_;
  std::unique_ptr<USBSerialService> usbSerialService_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<APIServer> apiServer_;
};

}  // namespace zorian::rs485
