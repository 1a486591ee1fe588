#pragma once
// ControllerExecutor: runs the calls that push changes to one controller, so
// that the value pipeline never waits for a controller and a controller that
// answers slowly (or never, until its client's time limit) holds up only its
// own executor.
//
// Every call names its target (a global variable, a device element, a device
// icon, a RIRI entry). Calls of one target run one at a time; a call
// submitted while an older one of the same target still waits takes that
// one's place, so the controller gets the newest value and not a backlog of
// stale ones. Calls of different targets run in parallel on at most
// `workers` threads. At most `capacity` calls wait: a full queue drops its
// oldest call and says so in a warning.
//
// Threads: workers are started when a call is submitted and end when no call
// is waiting, so an idle executor holds no thread. mu_ guards the queue, the
// set of running targets and the worker list; it is never held while a call
// runs. Submit never blocks on a running call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorian::service::notification {

struct ControllerExecutorLimits {
  size_t workers = 2;
  size_t capacity = 256;
};

class ControllerExecutor {
 public:
  // `name` says whose calls these are in the executor's warnings.
  ControllerExecutor(std::string name, ControllerExecutorLimits limits = {});
  // Stop().
  ~ControllerExecutor();
  ControllerExecutor(const ControllerExecutor&) = delete;
  ControllerExecutor& operator=(const ControllerExecutor&) = delete;

  // Queues the call; may be called from a running call. After Stop() the
  // call is dropped.
  void Submit(const std::string& target, std::function<void()> call);

  // Drops the waiting calls, waits for the running ones and joins every
  // worker. Later submissions are dropped.
  void Stop();

  // Waits until no call waits or runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Calls waiting, calls running, calls dropped for a full queue so far.
  size_t Waiting() const;
  size_t Running() const;
  uint64_t Dropped() const;

 private:
  struct Call {
    std::string target;
    std::function<void()> run;
  };

  void work(std::list<std::thread>::iterator self);
  // The first waiting call whose target is not running; end() for none.
  std::deque<Call>::iterator nextRunnable();
  void reapLocked(std::vector<std::thread>& out);

  const std::string name_;
  const ControllerExecutorLimits limits_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Call> waiting_;         // at most one call per target, oldest first
  std::set<std::string> running_;    // targets of the calls in progress
  std::list<std::thread> workers_;   // live workers
  std::vector<std::thread> exited_;  // workers that ended, to be joined
  uint64_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace zorian::service::notification
