#pragma once
// The daemon's command line as a service of the init system:
// install | remove | start | stop | status, anything else the usage line.

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"
#include "core/pkg/process/process_runner.h"
#include "core/pkg/process/service_control.h"
#include "transceiver-common/shell/profile.h"

namespace zorian::transceiver {

// The service-manager handle of the daemon: its name, description, no
// dependencies and the gateway's unit template. Without systemd it logs the
// daemon's no-systemd line. `runner` must outlive the handle.
Result<std::unique_ptr<ServiceControl>> ConfigureDaemon(const DaemonProfile& profile,
                                                        const ServicePaths& paths,
                                                        ProcessRunner& runner);

// The text to print, or the failure (whose text is not printed).
Result<std::string> ProcessCommand(std::string_view word, ServiceControl& control);

}  // namespace zorian::transceiver
