#pragma once
// ZorianLogger: how the RS485 bus services hand their bus traces (and
// event-log entries) to the core. DefaultZorianLogger queues them and one
// sender thread posts them through the core client, so a bus task never
// waits for the core: it is built once by the shell and handed to whoever
// logs, never a global.
//
// The queue holds 256 entries; when it is full the oldest entry is dropped,
// and the sender says in one warning how many went before it posts the next.
// Threads: the sender; the queue is guarded by one mutex. The destructor
// stops the sender and drops what is still queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "core/pkg/dto/wire_records.h"
#include "transceiver-common/coreclient/zorian_service.h"

namespace zorian::transceiver {

class ZorianLogger {
 public:
  virtual ~ZorianLogger() = default;
  virtual void PostHardwareLog(const std::string& protocol, const std::string& direction,
                               const std::string& bus, const std::string& data) = 0;
  virtual void PostLog(const std::string& category, int severity, const std::string& messageKey,
                       const Map<Dynamic>& params) = 0;
};

class DefaultZorianLogger : public ZorianLogger {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  // `service` null: every entry is refused with "using notinitialized
  // logger". Otherwise it must outlive this object.
  explicit DefaultZorianLogger(ZorianService* service, size_t capacity = kDefaultCapacity);
  ~DefaultZorianLogger() override;
  DefaultZorianLogger(const DefaultZorianLogger&) = delete;
  DefaultZorianLogger& operator=(const DefaultZorianLogger&) = delete;

  // "transceiver" is "rs485".
  void PostHardwareLog(const std::string& protocol, const std::string& direction,
                       const std::string& bus, const std::string& data) override;
  void PostLog(const std::string& category, int severity, const std::string& messageKey,
               const Map<Dynamic>& params) override;

  // Blocks until every queued entry has been sent (tests, and a daemon
  // that wants its last traces out before it stops).
  void Drain();

 private:
  using Entry = std::variant<dto::HardwareLogRequestDTO, dto::LogRequestDTO>;
  void enqueue(Entry entry);
  void send();

  ZorianService* service_;
  size_t capacity_;
  std::mutex mutex_;  // guards queue_, dropped_, busy_, stopping_
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  size_t dropped_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace zorian::transceiver
