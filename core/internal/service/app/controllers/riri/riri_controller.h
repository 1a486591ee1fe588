#pragma once
// RIRIController: one RIRI controller's reporting worker and its dataframe.
//
// The worker is one thread. It posts the dataframe at the controller's
// interval, counted again from the end of each post; new settings replace
// its own copy and make it post at once; a stop request ends it.
//
// Locks: `dataframeMu_` guards the dataframe; SetValue holds it while it
// changes the frame and the worker while it copies it, never during a post.
// `mu_` guards the hand-over slot and the worker's state flags; the worker
// waits on `changed_` under it, and so do the senders of hand-overs. A
// hand-over waits until the worker takes it (at most one post in progress,
// and every request to RIRI has a time limit) or has ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/internal/model/json_columns.h"
#include "core/internal/service/app/controllers/riri/riri_client.h"
#include "core/internal/service/app/controllers/riri/riri_dataframe.h"
#include "core/internal/service/app/controllers/riri/riri_value_name.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::riri {

// The reporting workers' time: a monotonic clock for the intervals, the
// wall clock for the frames' "date". Injectable so that tests never wait.
class RIRIClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RIRIClock() = default;
  virtual TimePoint Now() const = 0;
  virtual Time WallNow() const = 0;
  // Waits on `changed` (`lock` holds its mutex) until it is notified or
  // `deadline` has passed on this clock. May return early; callers look again.
  virtual void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
};

// The system's clocks.
const RIRIClock& SystemRIRIClock();

class RIRIController {
 public:
  // Posts go out this often when the settings ask for less than a second.
  static constexpr std::chrono::seconds kFallbackInterval{60};

  // Called on the worker's thread when it ends after a stop request.
  using StoppedFunc = std::function<void(const RIRIController&)>;

  // `client` and `clock` must outlive the controller.
  RIRIController(int32_t controllerID, model::ControllerRIRISettings settings, RIRIClient& client,
                 const RIRIClock& clock, StoppedFunc stopped);
  // Ends the worker (after its post in progress) and joins it.
  ~RIRIController();
  RIRIController(const RIRIController&) = delete;
  RIRIController& operator=(const RIRIController&) = delete;

  int32_t ID() const { return controllerID_; }

  // Starts the worker; once.
  void Start();
  // Hands new settings to the worker and waits until it takes them; false
  // when the worker ended first.
  bool HandOverSettings(const model::ControllerRIRISettings& settings);
  // Hands a stop request to the worker and waits until it takes it; false
  // when the worker ended first.
  bool HandOverStop();
  // Asks the worker to end after its post in progress, without waiting and
  // without a stop notice; for the daemon's shutdown.
  void RequestShutdown();
  // Waits until the worker has ended. Safe from several threads.
  void Join();

  // The dataframe's SetValue under the dataframe lock.
  Status SetValue(const RIRIValueName& name, const Dynamic& value);
  // A copy of the dataframe.
  RIRIDataframe Dataframe() const;

 private:
  struct Stop {};
  using HandOver = std::variant<model::ControllerRIRISettings, Stop>;

  bool handOver(HandOver request);
  void run();
  std::chrono::seconds intervalOf(const model::ControllerRIRISettings& settings) const;
  void post(const model::ControllerRIRISettings& settings);

  const int32_t controllerID_;
  RIRIClient& client_;
  const RIRIClock& clock_;
  StoppedFunc stopped_;

  // The worker's own settings until it runs; then only the worker reads them.
  model::ControllerRIRISettings initialSettings_;

  mutable std::mutex dataframeMu_;  // guards dataframe_
  RIRIDataframe dataframe_;

  std::mutex mu_;  // guards pending_, offered_, taken_, shutdown_, ended_
  std::condition_variable changed_;
  std::optional<HandOver> pending_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool shutdown_ = false;
  bool ended_ = false;

  std::mutex joinMu_;  // guards thread_ (join and start)
  std::thread thread_;
};

}  // namespace zorian::service::riri
