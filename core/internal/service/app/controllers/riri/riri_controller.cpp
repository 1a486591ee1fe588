/*
 * Runs the reporting loop on a thread and feeds it through a one-place slot counted by tickets. A
 * sender fills pending_, raises offered_ and sleeps until taken_ reaches its number; run() empties
 * the slot, raises taken_ and then acts. Posts are made with mu_ released. Start() has to come
 * before a hand-over, which otherwise waits with nobody to take it.
 */
#include "core/internal/service/app/controllers/riri/riri_controller.h"

#include <utility>

#include "core/pkg/logger/logger.h"

namespace zorian::service::riri {
namespace {

class SystemClock : public RIRIClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Time WallNow() const override { return Time::Now(); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    changed.wait_until(lock, deadline);
  }
};

}  // namespace

const RIRIClock& SystemRIRIClock() {
  static const SystemClock clock;
  return clock;
}

RIRIController::RIRIController(int32_t controllerID, model::ControllerRIRISettings settings,
                               RIRIClient& client, const RIRIClock& clock, StoppedFunc stopped)
    : controllerID_(controllerID),
      client_(client),
      clock_(clock),
      stopped_(std::move(stopped)),
      initialSettings_(std::move(settings)) {}

// The flag has to be set before the join, or a running worker would keep it waiting. Do not
// destroy the controller from stopped_: that runs on the worker's thread, which cannot join
// itself.
RIRIController::~RIRIController() {
  RequestShutdown();
  Join();
}

void RIRIController::Start() {
  std::lock_guard lock(joinMu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

bool RIRIController::HandOverSettings(const model::ControllerRIRISettings& settings) {
  return handOver(settings);
}

bool RIRIController::HandOverStop() { return handOver(Stop{}); }

bool RIRIController::handOver(HandOver request) {
  std::unique_lock lock(mu_);
  // One request waits in the slot at a time, as on an unbuffered channel.
  changed_.wait(lock, [this] { return ended_ || !pending_; });
  if (ended_) return false;
  pending_ = std::move(request);
  uint64_t ticket = ++offered_;
  changed_.notify_all();
  // With offered_ at 4 this request gets ticket 5 and waits for taken_ to reach 5. An empty slot
  // would be no proof, since another sender may have filled it again before this one wakes.
  changed_.wait(lock, [&] { return ended_ || taken_ >= ticket; });
  // The worker may have taken the request and ended since, so the ticket decides and not ended_.
  return taken_ >= ticket;
}

void RIRIController::RequestShutdown() {
  {
    // Setting the flag under mu_ keeps the worker from missing it between its check and its wait.
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  changed_.notify_all();
}

void RIRIController::Join() {
  std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

Status RIRIController::SetValue(const RIRIValueName& name, const Dynamic& value) {
  std::lock_guard lock(dataframeMu_);
  TRY(dataframe_.SetValue(name, value));
  if (log::Enabled(log::Level::Trace))
    log::Tracef("controller.dataframe: {}", dataframe_.Describe(Time::LocalZoneOffset));
  return ok();
}

RIRIDataframe RIRIController::Dataframe() const {
  std::lock_guard lock(dataframeMu_);
  return dataframe_;
}

std::chrono::seconds RIRIController::intervalOf(
    const model::ControllerRIRISettings& settings) const {
  if (settings.Interval >= 1) return std::chrono::seconds(settings.Interval);
  // An interval below a second would post without pause.
  log::Warningf("RIRI controller {}: interval of {} s is below 1 s, posting every {} s",
                controllerID_, settings.Interval, kFallbackInterval.count());
  return kFallbackInterval;
}

void RIRIController::post(const model::ControllerRIRISettings& settings) {
  RIRIDataframe frame = Dataframe();
  frame.Date = clock_.WallNow();
  // Date and building ID go into the copy, so the shared dataframe keeps just the measured values.
  frame.BuildingID = settings.BuildingID;
  if (log::Enabled(log::Level::Debug))
    log::Debugf("posting dataframe: {}", frame.Describe(Time::LocalZoneOffset));
  auto sent = client_.SendFrame(settings, frame);
  // A failed post is logged and not repeated; the next one sends the values of its own time.
  if (!sent)
    log::Errorf("cannot send dataframe to RIRI controller (building ID: {}): {}",
                settings.BuildingID, sent.error());
}

void RIRIController::run() {
  model::ControllerRIRISettings settings = initialSettings_;
  std::chrono::seconds interval = intervalOf(settings);
  RIRIClock::TimePoint due = clock_.Now() + interval;
  bool stopRequested = false;

  std::unique_lock lock(mu_);
  // Shutdown is looked at before the slot, so a request still waiting there is not taken and its
  // sender gets false.
  while (!shutdown_) {
    if (pending_) {
      HandOver request = std::move(*pending_);
      pending_.reset();
      ++taken_;
      changed_.notify_all();
      if (std::holds_alternative<Stop>(request)) {
        stopRequested = true;
        break;
      }
      settings = std::get<model::ControllerRIRISettings>(std::move(request));
      interval = intervalOf(settings);
      lock.unlock();
      post(settings);
      due = clock_.Now() + interval;
      lock.lock();
      continue;
    }
    if (clock_.Now() >= due) {
      lock.unlock();
      post(settings);
      // With an interval of 60 s and a post of 5 s, the next post starts 65 s after this one did.
      due = clock_.Now() + interval;
      lock.lock();
      continue;
    }
    clock_.WaitUntil(changed_, lock, due);
  }
  lock.unlock();

  // Called without mu_ and before ended_ is set. The callback must not hand over a request: the
  // thread that would take it is busy here.
  if (stopRequested && stopped_) stopped_(*this);
  lock.lock();
  ended_ = true;
  lock.unlock();
  changed_.notify_all();
}

}  // namespace zorian::service::riri
