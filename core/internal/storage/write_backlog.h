#pragma once
// WriteBacklog: points the time-series server could not take (it was away,
// restarting or answered with a server error), kept in arrival order and
// written again, oldest first, as soon as the server takes them.
//
// A value answered as accepted must not vanish because the store was briefly
// away, and its series must not come out of order: while the backlog holds
// anything, new points join its end instead of being written directly
// (AppendIfBusy), and a point leaves the backlog only once the server
// answered its write (taken, or refused for good).
//
// Bounded in points and in bytes of line text. When a new point does not
// fit, the oldest points not being written at that moment are dropped, and
// every drop is counted through onDropped.
//
// Thread: the backlog owns one writer thread. It sends the oldest points in
// batches of at most batchPoints and batchBytes; after an attempt the server
// did not take it waits retryInterval and sends the same batch again. Any
// thread may append. mu_ guards the queue, the batch being written, the
// counters and the stop state; `send` and the callbacks run without it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::storage {

struct WriteBacklogOptions {
  size_t maxPoints = 50000;
  // Line text of the points held, the batch being written included.
  size_t maxBytes = 8 * 1024 * 1024;
  size_t batchPoints = 5000;
  size_t batchBytes = 1024 * 1024;
  // The pause after an attempt the server did not take.
  std::chrono::milliseconds retryInterval{500};
  // How long a stop goes on writing what is held.
  std::chrono::milliseconds stopFlushLimit{std::chrono::seconds(5)};
};

// What became of one write request.
enum class WriteOutcome {
  Written,      // the server took the points
  Refused,      // the server answered and will never take them (a client error)
  Unavailable,  // no answer or a server error: worth sending again
};

struct WriteAttempt {
  WriteOutcome outcome = WriteOutcome::Written;
  std::optional<Error> error;  // with Refused and Unavailable
};

class WriteBacklog {
 public:
  // Sends the lines (joined by '\n'); `timeLimit` bounds the request during
  // a stop and is unset otherwise. Runs on the writer thread.
  using Send = std::function<WriteAttempt(const std::string& lines,
                                          std::optional<std::chrono::milliseconds> timeLimit)>;

  struct Callbacks {
    Send send;
    // A batch the server refused; its points are gone. Writer thread.
    std::function<void(const Error&)> onRefused;
    // Points dropped because the backlog was full or stopped. The appending
    // thread; it must not block.
    std::function<void(size_t points)> onDropped;
    // The backlog ran empty after holding points; `points` of them were
    // written. Writer thread.
    std::function<void(uint64_t points)> onDrained;
  };

  WriteBacklog(WriteBacklogOptions options, Callbacks callbacks);
  // Stops (see Stop) unless that was done.
  ~WriteBacklog();
  WriteBacklog(const WriteBacklog&) = delete;
  WriteBacklog& operator=(const WriteBacklog&) = delete;

  // Appends when the backlog holds points and returns true; returns false
  // and keeps nothing when it is empty, so the caller writes the point itself.
  bool AppendIfBusy(const std::string& line);
  // Appends a point whose own write the server did not take.
  void Append(std::string line);

  // Goes on writing what is held for at most stopFlushLimit, then ends the
  // writer thread. Returns the number of points that were not written. Later
  // appends are dropped and counted.
  size_t Stop();

  // Points held, the batch being written included.
  size_t Size() const;

 private:
  // Called with mu_ held; returns the number of points dropped.
  size_t appendLocked(std::string line);
  void run();

  const WriteBacklogOptions options_;
  const Callbacks callbacks_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> batch_;  // being written: the oldest points
  std::deque<std::string> queue_;   // the rest, oldest first
  size_t bytes_ = 0;                // line text of batch_ and queue_
  uint64_t written_ = 0;            // since the backlog was last empty
  bool stopping_ = false;
  bool stopped_ = false;
  size_t unwritten_ = 0;  // left when the writer ended
  std::chrono::steady_clock::time_point stopDeadline_;
  std::thread writer_;
};

}  // namespace zorian::storage
