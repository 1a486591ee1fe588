// Uses one entry of each module of the transceiver daemons, so that the
// linker keeps them and their libraries in this program; the lean-link check
// then reads what it needs at run time.

#include "transceiver-common/restapi/rest_common.h"
#include "transceiver-common/shell/daemon_shell.h"
#include "transceiver-rs485/daemon/rs485_assembly.h"

int main(int argc, char**) {
  using namespace zorian::transceiver;
  zorian::rs485::RS485Assembly assembly({});
  auto id = ParseID("7");
  // Never run: the program exists to be inspected.
  if (argc > 99) {
    EntryEnvironment environment;
    zorian::daemon::SignalQueue signals;
    return TransceiverMain(RS485Profile(), {}, assembly, environment, signals);
  }
  return id ? 0 : 1;
}
