#pragma once
// The agent as a service process: it stays in the foreground (the service
// manager supervises it) in "/", without core dumps, with standard input
// from the null device and its standard output and error kept for the
// journal. Signals only leave a note; the agent acts on them between two
// steps, whenever it sleeps (it sleeps between every two looks at the
// buttons): SIGHUP writes "reload config" and changes nothing, SIGTERM and
// SIGINT write "terminate" and end the process with status 0 after the
// given clean-up.

#include <chrono>
#include <functional>
#include <iosfwd>

#include "core/pkg/errors/error.h"
#include "display/ui/panel_buttons.h"

namespace zorian::display {

Status EnterServiceContext();

// Handlers for SIGTERM, SIGINT and SIGHUP that note the signal.
void InstallSignalHandlers();

class SignalSleeper : public Sleeper {
 public:
  // `terminate` runs on a stop signal after "terminate" was written; the
  // agent's ends the process.
  SignalSleeper(std::ostream& out, std::function<void()> terminate);

  void Sleep(std::chrono::milliseconds duration) override;
  // Acts on the signals noted since the last look.
  void HandlePending();

 private:
  std::ostream& out_;
  std::function<void()> terminate_;
};

}  // namespace zorian::display
