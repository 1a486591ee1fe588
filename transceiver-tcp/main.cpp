// zorian-transceiver-tcp: the TCP daemon. It polls Modbus TCP, raw TCP and
// HTTP devices (the shared transceiver shell with the TCP dispatcher and
// REST API); with one argument it is a service command.

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/process/process_runner.h"
#include "core/pkg/signals/signal_queue.h"
#include "core/pkg/simulation/simulation.h"
#include "transceiver-common/shell/daemon_shell.h"
#include "transceiver-common/shell/profile.h"
#include "transceiver-common/shell/tcp_assembly.h"
#include "transceiver-tcp/dispatcher/dispatcher_service_impl.h"
#include "transceiver-tcp/restapi/api_server.h"
#include "transceiver-tcp/services/connector_services.h"

int main(int argc, char** argv) {
  using namespace zorian;
  // Before any thread exists: signals reach only the signal taker.
  daemon::SignalQueue::BlockSignals();

  auto simulation = daemon::SimulationFromEnvironment();
  ProcessRunnerImpl runner(simulation ? simulation->ToolRoot() : "");

  // The connector services outlive the dispatcher that uses them.
  auto modbus = tcp::NewModbusService();
  auto raw = tcp::NewRAWService();
  auto http = tcp::NewHTTPService();

  transceiver::TCPAssembly assembly({
      .dispatcher =
          [&](transceiver::ShellContext& context) {
            return std::make_unique<tcp::DispatcherServiceImpl>(
                context.core, tcp::ConnectorServices{*modbus, *raw, *http});
          },
      .server =
          [](transceiver::ShellContext& context, transceiver::DispatcherService& dispatcher) {
            return std::make_unique<tcp::APIServer>(static_cast<uint16_t>(context.port),
                                                    dispatcher);
          },
  });

  auto environment = transceiver::GatewayEntryEnvironment(runner);
  daemon::SignalQueue signals;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return transceiver::TransceiverMain(transceiver::TCPProfile(), args, assembly, environment,
                                      signals);
}
