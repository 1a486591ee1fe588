/*
 * Holds lines in two stages: appends go to the end of queue_, and the writer thread moves the
 * oldest into batch_, sends them as one text and clears batch_ only once the answer is final. mu_
 * is released around `send`, yet batch_ stays filled meanwhile, so AppendIfBusy still sees a busy
 * backlog and new points cannot overtake those in flight. Stop sets a deadline, wakes and joins
 * the writer, and returns what it left behind.
 */
#include "core/internal/storage/write_backlog.h"

#include <algorithm>
#include <utility>

namespace zorian::storage {

WriteBacklog::WriteBacklog(WriteBacklogOptions options, Callbacks callbacks)
    : options_(options), callbacks_(std::move(callbacks)) {
  writer_ = std::thread([this] { run(); });
}

WriteBacklog::~WriteBacklog() { Stop(); }

size_t WriteBacklog::appendLocked(std::string line) {
  if (stopped_) return 1;
  bytes_ += line.size();
  queue_.push_back(std::move(line));
  // The batch being written stays: it may already be stored.
  size_t dropped = 0;
  // Both bounds count the batch, but only queue_ can shrink, so the new line itself may go: with a
  // 10-byte batch and maxBytes 15, each further 10-byte line is dropped at once.
  while ((batch_.size() + queue_.size() > options_.maxPoints || bytes_ > options_.maxBytes) &&
         !queue_.empty()) {
    bytes_ -= queue_.front().size();
    queue_.pop_front();
    ++dropped;
  }
  return dropped;
}

bool WriteBacklog::AppendIfBusy(const std::string& line) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // No wake is needed after this test: a backlog that holds points already has the writer's
    // attention.
    if (batch_.empty() && queue_.empty()) return false;
    dropped = appendLocked(line);
  }
  if (dropped) callbacks_.onDropped(dropped);
  return true;
}

void WriteBacklog::Append(std::string line) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = appendLocked(std::move(line));
  }
  wake_.notify_all();
  if (dropped) callbacks_.onDropped(dropped);
}

size_t WriteBacklog::Size() const {
  std::lock_guard lock(mu_);
  return batch_.size() + queue_.size();
}

size_t WriteBacklog::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second Stop, such as the destructor's, keeps the first deadline.
    if (!stopping_) {
      stopping_ = true;
      stopDeadline_ = std::chrono::steady_clock::now() + options_.stopFlushLimit;
    }
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  return unwritten_;
}

void WriteBacklog::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto stopExpired = [&] { return stopping_ && Clock::now() >= stopDeadline_; };
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !batch_.empty() || !queue_.empty(); });
    if ((batch_.empty() && queue_.empty()) || stopExpired()) break;

    // A batch the server did not take is sent again as it was.
    if (batch_.empty()) {
      size_t batchBytes = 0;
      // The first line is taken whatever its size, or one larger than batchBytes would block the
      // queue for good. With 10-byte lines and batchBytes 25, two fit and a third would make 30.
      while (!queue_.empty() && batch_.size() < options_.batchPoints &&
             (batch_.empty() || batchBytes + queue_.front().size() <= options_.batchBytes)) {
        batchBytes += queue_.front().size();
        batch_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::string lines;
    for (const auto& line : batch_) {
      if (!lines.empty()) lines.push_back('\n');
      lines += line;
    }
    std::optional<std::chrono::milliseconds> timeLimit;
    if (stopping_) {
      // The deadline may pass after the check above, so the limit is kept at 1 ms or more.
      timeLimit = std::max(
          std::chrono::milliseconds(1),
          std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - Clock::now()));
    }

    lock.unlock();
    WriteAttempt attempt = callbacks_.send(lines, timeLimit);
    lock.lock();

    if (attempt.outcome == WriteOutcome::Unavailable) {
      // Appends wake the writer too, yet only the end of the pause, a stop
      // that began since this attempt was sent (it tries at once) or the end
      // of the stop's time ends the wait, so a busy gateway does not hammer a
      // restarting server.
      const auto retryAt = Clock::now() + options_.retryInterval;
      const bool sentWhileStopping = timeLimit.has_value();
      while (Clock::now() < retryAt && !stopExpired() && stopping_ == sentWhileStopping)
        wake_.wait_until(lock, stopping_ ? std::min(retryAt, stopDeadline_) : retryAt);
      continue;
    }

    const size_t sent = batch_.size();
    for (const auto& line : batch_) bytes_ -= line.size();
    batch_.clear();
    if (attempt.outcome == WriteOutcome::Refused) {
      lock.unlock();
      callbacks_.onRefused(attempt.error.value_or(Error("refused")));
      lock.lock();
    } else {
      // Refused points are not counted, so a backlog emptied by refusals alone does not report
      // onDrained.
      written_ += sent;
    }
    if (batch_.empty() && queue_.empty() && written_ > 0) {
      const uint64_t written = std::exchange(written_, 0);
      lock.unlock();
      callbacks_.onDrained(written);
      lock.lock();
    }
  }
  // Taken before the clearing, for Stop to return after the join.
  unwritten_ = batch_.size() + queue_.size();
  batch_.clear();
  queue_.clear();
  bytes_ = 0;
  written_ = 0;
  stopped_ = true;
}

}  // namespace zorian::storage
