#pragma once
// Delivers SIGINT, SIGTERM and SIGHUP to the daemon's entry task as values:
// the signals are blocked in every thread and one thread takes them with
// sigwait, so no work happens in a signal handler. SIGUSR2 is blocked too:
// the destructor wakes the taker with it; one sent from outside is dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zorian::daemon {

class SignalQueue {
 public:
  // Blocks the signals for the calling thread and every thread it starts
  // later; call first thing in main, before any thread exists.
  static void BlockSignals();

  // Starts the thread that takes the blocked signals.
  SignalQueue();
  ~SignalQueue();

  // A stop (SIGINT, SIGTERM) or reload (SIGHUP) signal, oldest first; waits
  // at most `timeout`.
  std::optional<int> Next(std::chrono::milliseconds timeout);
  // Queues a signal as if it had arrived (tests, and stopping the taker).
  void Push(int signal);

  static bool IsStop(int signal);

 private:
  std::mutex mutex_;  // guards pending_
  std::condition_variable cv_;
  std::deque<int> pending_;
  std::atomic<bool> stopping_{false};  // set by the destructor before its wake-up
  std::thread taker_;
};

// "interrupt", "terminated", "hangup": how the log names a signal.
std::string SignalName(int signal);

}  // namespace zorian::daemon
