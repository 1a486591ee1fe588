/*
 * Turns blocked process signals into values on a queue. The taker thread waits in sigwait and
 * pushes what it receives, and Next hands the values out in the order they were pushed. Blocking
 * has to come before the thread starts, because a new thread inherits its creator's mask and a
 * signal left unblocked would take its default action.
 */
#include "core/pkg/signals/signal_queue.h"

#include <pthread.h>
#include <signal.h>

namespace zorian::daemon {
namespace {

sigset_t daemonSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Wakes the taker when the queue goes away.
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void SignalQueue::BlockSignals() {
  sigset_t set = daemonSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalQueue::SignalQueue() {
  BlockSignals();
  taker_ = std::thread([this] {
    sigset_t set = daemonSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        // Anyone may send SIGUSR2: only the wake-up of the destructor ends
        // the taker, or stop signals would no longer arrive.
        if (stopping_.load()) return;
        continue;
      }
      Push(sig);
    }
  });
}

SignalQueue::~SignalQueue() {
  // Set before the signal is sent, so the woken taker finds it true; the join keeps the members
  // alive until the taker is done.
  stopping_.store(true);
  pthread_kill(taker_.native_handle(), SIGUSR2);
  taker_.join();
}

void SignalQueue::Push(int signal) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(signal);
  }
  cv_.notify_all();
}

std::optional<int> SignalQueue::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and returns at once when a signal is already queued.
  if (!cv_.wait_for(lock, timeout, [this] { return !pending_.empty(); })) return std::nullopt;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(signal);
  }
}

bool SignalQueue::IsStop(int signal) { return signal == SIGINT || signal == SIGTERM; }

}  // namespace zorian::daemon
