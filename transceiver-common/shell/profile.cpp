/*
 * Holds the fixed settings of the three daemons, each set built at the first call and handed out
 * by const reference, so a caller may keep the reference. The profiles are plain data except for
 * `port`, which picks the daemon's own port from the configuration passed to it.
 */
#include "transceiver-common/shell/profile.h"

namespace zorian::transceiver {

const DaemonProfile& RS485Profile() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const DaemonProfile profile{
      .name = "zorian-transceiver-rs485",
      .description =
          "RS485 zorian transceiver - provides communication via RS485 protocols (Raw/ModbusRTU)",
      .logFile = "transceiver-rs485.log",
      .noSystemdLine = "SystemV daemonization not supported",
      .upstartLine = "upstart daemonization not supported",
      .port = [](const config::Configuration& c) { return c.TransceiverRS485Port; },
      .startFailureEndsDaemon = true,
  };
  return profile;
}

const DaemonProfile& DALIProfile() {
  // startFailureEndsDaemon keeps its default of false, which is why a format for the logged
  // failure matters here.
  static const DaemonProfile profile{
      .name = "zorian-transceiver-dali",
      .description = "DALI zorian transceiver - provides communication with DALI devices",
      .logFile = "transceiver-dali.log",
      .noSystemdLine = "SystemV daemonization not supported",
      .upstartLine = "upstart daemonization not supported",
      .port = [](const config::Configuration& c) { return c.TransceiverDALIPort; },
      .startFailureFormat = "transceiver daemon: {}",
  };
  return profile;
}

const DaemonProfile& TCPProfile() {
  // The service command tests look for these systemd and upstart lines letter by letter, so a
  // change of spelling has to be made there too.
  static const DaemonProfile profile{
      .name = "zorian-transceiver-tcp",
      .description =
          "TCP zorian transceiver - provides communication via TCP protocols (HTTP/ModbusTCP/Raw)",
      .logFile = "transceiver-tcp.log",
      .noSystemdLine = "systemv deamonization not fully supported",
      .upstartLine = "upstart deamonization not fully supported",
      .port = [](const config::Configuration& c) { return c.TransceiverTCPPort; },
      .startFailureFormat = "transceiver daemon: cannot perform initial dispatcher reload: {}",
  };
  return profile;
}

}  // namespace zorian::transceiver
