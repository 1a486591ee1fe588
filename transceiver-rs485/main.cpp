// zorian-transceiver-rs485: the RS485 daemon. Without arguments it runs
// (the shared transceiver shell with the RS485 dispatcher and REST API);
// with one, it is a service command. ZORIAN_SIMULATION selects the
// simulated board (see rs485_board.h).

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/process/process_runner.h"
#include "core/pkg/signals/signal_queue.h"
#include "core/pkg/simulation/simulation.h"
#include "transceiver-common/shell/daemon_shell.h"
#include "transceiver-common/shell/profile.h"
#include "transceiver-rs485/daemon/rs485_assembly.h"
#include "transceiver-rs485/daemon/rs485_board.h"
#include "transceiver-rs485/dispatcher/dispatcher_service_impl.h"
#include "transceiver-rs485/modbusrtu/serial_line.h"
#include "transceiver-rs485/usbserial/usb_serial_service_impl.h"

int main(int argc, char** argv) {
  using namespace zorian;
  // Before any thread exists: signals reach only the signal taker.
  daemon::SignalQueue::BlockSignals();

  auto simulation = daemon::SimulationFromEnvironment();
  ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");
  auto board = rs485::BoardFor(simulation, runner);
  // One line (and lock) per serial device path for the whole process; it
  // outlives every bus that uses it.
  rs485::SerialLines lines;

  rs485::RS485Assembly assembly({
      .usbSerial =
          [&] { return std::make_unique<rs485::USBSerialServiceImpl>(runner, board.usbSerial); },
      .dispatcher =
          [&](transceiver::ZorianService& core, rs485::USBSerialService& usbSerial,
              transceiver::ZorianLogger& forwarder) -> Result<std::unique_ptr<rs485::Dispatcher>> {
        return std::make_unique<rs485::DispatcherServiceImpl>(
            core, usbSerial, forwarder, *board.gpio, lines,
            rs485::DispatcherOptions{.onboardDevice = board.onboardDevice});
      },
  });

  auto environment = transceiver::GatewayEntryEnvironment(runner);
  daemon::SignalQueue signals;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return transceiver::TransceiverMain(transceiver::RS485Profile(), args, assembly, environment,
                                      signals);
}
