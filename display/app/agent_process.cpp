/*
 * Prepares the process to run as a service and turns signals into work done on the sleeping
 * thread. The handler stores one of two flags, and SignalSleeper looks at them before and between
 * short slices of sleep, so output and clean-up run outside the signal handler.
 * InstallSignalHandlers has to run first: until then the system's default action for each signal
 * applies and the flags stay zero.
 */
#include "display/app/agent_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <thread>

namespace zorian::display {

namespace {

volatile std::sig_atomic_t gReload = 0;
volatile std::sig_atomic_t gStop = 0;

extern "C" void noteSignal(int signal) {
  if (signal == SIGHUP)
    gReload = 1;
  else
    gStop = 1;
}

// Bounds how long a noted signal waits during a sleep: 120 ms runs as slices of 50, 50 and 20 ms,
// with a look after each.
constexpr std::chrono::milliseconds kSlice{50};

}  // namespace

Status EnterServiceContext() {
  if (::chdir("/") != 0) return failf("chdir /: {}", std::strerror(errno));
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return failf("core dumps: {}", std::strerror(errno));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return failf("/dev/null: {}", std::strerror(errno));
  int moved = ::dup2(null, STDIN_FILENO);
  ::close(null);
  if (moved < 0) return failf("standard input: {}", std::strerror(errno));
  return ok();
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

SignalSleeper::SignalSleeper(std::ostream& out, std::function<void()> terminate)
    : out_(out), terminate_(std::move(terminate)) {}

void SignalSleeper::HandlePending() {
  if (gReload) {
    // Cleared before acting, so a signal that arrives during the output is kept for the next look.
    gReload = 0;
    out_ << "reload config" << std::endl;
  }
  if (gStop) {
    gStop = 0;
    out_ << "terminate" << std::endl;
    terminate_();
  }
}

void SignalSleeper::Sleep(std::chrono::milliseconds duration) {
  HandlePending();
  while (duration > std::chrono::milliseconds(0)) {
    auto slice = std::min(duration, kSlice);
    std::this_thread::sleep_for(slice);
    duration -= slice;
    HandlePending();
  }
}

}  // namespace zorian::display
