/*
 * Turns a daemon's profile into a service-manager handle and passes a command word to it, with
 * failures returned as values.
 */
#include "transceiver-common/shell/service_commands.h"

#include <exception>

namespace zorian::transceiver {

Result<std::unique_ptr<ServiceControl>> ConfigureDaemon(const DaemonProfile& profile,
                                                        const ServicePaths& paths,
                                                        ProcessRunner& runner) {
  // Creating the handle may throw while callers expect a Result, so an exception with the text "x"
  // comes back as "error while creating daemon x".
  try {
    return std::make_unique<ServiceControl>(ServiceIdentity{.name = profile.name,
                                                            .description = profile.description,
                                                            .unitTemplate = kDefaultUnitTemplate,
                                                            .noSystemdLine = profile.noSystemdLine,
                                                            .upstartLine = profile.upstartLine},
                                            paths, runner);
  } catch (const std::exception& e) {
    return failf("error while creating daemon {}", e.what());
  }
}

Result<std::string> ProcessCommand(std::string_view word, ServiceControl& control) {
  // An unknown word is not a failure: it yields the usage line as a success.
  return control.Command(word);
}

}  // namespace zorian::transceiver
