/*
 * Runs fetch-then-set rounds on one thread: Run calls SyncOnce, returns on the first success and
 * otherwise goes through wait_ before the next round. Stop reaches that loop through stopped_,
 * which is never cleared, so a Start after Stop runs no round.
 */
#include "core/internal/service/app/system/time_zone_synchroniser.h"

#include "core/pkg/logger/logger.h"

namespace zorian::service {

TimezoneSynchroniser::TimezoneSynchroniser(FetchFunc fetch, SystemService& system, WaitFunc wait)
    : fetch_(std::move(fetch)), system_(system), wait_(std::move(wait)) {
  if (!wait_) wait_ = [this](std::chrono::milliseconds d) { return waitReal(d); };
}

TimezoneSynchroniser::~TimezoneSynchroniser() { Stop(); }

void TimezoneSynchroniser::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void TimezoneSynchroniser::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Joined after mu_ is released: Run and waitReal lock it to see stopped_, so joining under the
  // lock would deadlock.
  if (thread_.joinable()) thread_.join();
}

bool TimezoneSynchroniser::waitReal(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a Stop that came before the wait still ends it at
  // once.
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

Status TimezoneSynchroniser::SyncOnce() {
  if (!fetch_) {
    return fail(wrap(Error("cloud client not available"), "could not fetch timezone data"));
  }
  auto data = fetch_();
  if (!data) return fail(wrap(data.error(), "could not fetch timezone data"));
  auto set = system_.SetTimezone(data->Timezone);
  if (!set) return fail(wrap(set.error(), "could not update timezone data"));
  log::Infof("changed timezone to: {}", data->Timezone);
  return ok();
}

void TimezoneSynchroniser::Run() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    auto round = SyncOnce();
    if (round) return;
    log::Errorf("timezone sync: {}", round.error().message());
    if (!wait_(kRetryInterval)) return;
  }
}

}  // namespace zorian::service
