#pragma once
// The time-zone synchroniser: sets the gateway's zone from what the cloud
// knows of its place, retrying every 30 minutes until one round succeeds.
// Owns one thread (Start); Stop wakes and joins it. The wait between rounds
// is injectable so tests never wait for real time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/internal/service/system_service.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class TimezoneSynchroniser {
 public:
  // The cloud client's GetTimeZoneData; empty while the daemon has no cloud
  // client, in which case every round fails and is retried.
  using FetchFunc = std::function<Result<TimezoneData>()>;
  // Waits the given time; false when the synchroniser was stopped meanwhile.
  using WaitFunc = std::function<bool(std::chrono::milliseconds)>;

  static constexpr std::chrono::milliseconds kRetryInterval{std::chrono::minutes(30)};

  // `system` must outlive the synchroniser. Empty `wait`: a real wait that Stop cuts short.
  TimezoneSynchroniser(FetchFunc fetch, SystemService& system, WaitFunc wait = {});
  ~TimezoneSynchroniser();
  TimezoneSynchroniser(const TimezoneSynchroniser&) = delete;
  TimezoneSynchroniser& operator=(const TimezoneSynchroniser&) = delete;

  void Start();
  void Stop();
  // One round: fetch, then set; the error says which step failed.
  Status SyncOnce();
  // Rounds until one succeeds or the synchroniser is stopped.
  void Run();

 private:
  bool waitReal(std::chrono::milliseconds d);

  FetchFunc fetch_;
  SystemService& system_;
  WaitFunc wait_;
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace zorian::service
