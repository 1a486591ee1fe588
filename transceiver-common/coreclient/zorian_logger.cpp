/*
 * Takes log entries from any thread into a bounded queue and posts them to the core one at a time
 * from a single sender thread. Callers hold the mutex just long enough to queue an entry; the
 * sender releases it while it posts. One condition variable wakes the sender, the other tells
 * Drain that the queue is empty and no post is under way.
 */
#include "transceiver-common/coreclient/zorian_logger.h"

#include <utility>

#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {

// A capacity of 0 becomes 1, since enqueue would otherwise pop from an empty queue.
DefaultZorianLogger::DefaultZorianLogger(ZorianService* service, size_t capacity)
    : service_(service), capacity_(capacity == 0 ? 1 : capacity) {
  if (service_) sender_ = std::thread([this] { send(); });
}

DefaultZorianLogger::~DefaultZorianLogger() {
  {
    // Set under the mutex, so the sender cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a post already under way to return.
  if (sender_.joinable()) sender_.join();
}

void DefaultZorianLogger::PostHardwareLog(const std::string& protocol, const std::string& direction,
                                          const std::string& bus, const std::string& data) {
  enqueue(dto::HardwareLogRequestDTO{.Transceiver = "rs485",
                                     .Protocol = protocol,
                                     .Direction = direction,
                                     .Bus = bus,
                                     .Data = data});
}

void DefaultZorianLogger::PostLog(const std::string& category, int severity,
                                  const std::string& messageKey, const Map<Dynamic>& params) {
  enqueue(dto::LogRequestDTO{
      .LogType = category, .Severity = severity, .MessageKey = messageKey, .Params = params});
}

void DefaultZorianLogger::enqueue(Entry entry) {
  if (!service_) {
    log::Error("using notinitialized logger");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void DefaultZorianLogger::Drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the sender takes an entry out before posting it, and busy_
  // covers that gap.
  idle_.wait(lock, [this] { return stopping_ || !service_ || (queue_.empty() && !busy_); });
}

void DefaultZorianLogger::send() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    // Takes the count and resets it in one step under the lock, so each drop is reported once.
    size_t dropped = std::exchange(dropped_, 0);
    busy_ = true;
    lock.unlock();
    if (dropped > 0)
      log::Warningf("bus traces dropped: {} (the core did not take them as fast as they came)",
                    dropped);
    if (auto* trace = std::get_if<dto::HardwareLogRequestDTO>(&entry)) {
      if (auto st = service_->PostHardwareLog(*trace); !st)
        log::Errorf("error logging hardware log: {}", st.error().message());
    } else {
      if (auto st = service_->PostLog(std::get<dto::LogRequestDTO>(entry)); !st)
        log::Errorf("error logging log: {}", st.error().message());
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  busy_ = false;
  // Releases a Drain still waiting when the sender stops.
  idle_.notify_all();
}

}  // namespace zorian::transceiver
