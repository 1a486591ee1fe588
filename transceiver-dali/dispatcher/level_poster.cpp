/*
 * Under mu_ an instance id moves from ready_, where Post puts it, to busy_, where the worker that
 * took it keeps it until its queue in waiting_ is empty. Because an id sits in at most one of the
 * two, no two workers ever serve the same instance. Stop sets stopping_, which turns away later
 * posts and ends the workers' loops, before it joins them.
 */
#include "transceiver-dali/dispatcher/level_poster.h"

#include <algorithm>

#include "core/pkg/logger/logger.h"

namespace zorian::dali {

LevelPoster::LevelPoster(std::function<void(const LevelChange&)> consumer, size_t backlog,
                         int workers)
    : consumer_(std::move(consumer)), backlog_(backlog) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

LevelPoster::~LevelPoster() { Stop(); }

void LevelPoster::Post(const LevelChange& change) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto& queue = waiting_[change.InstanceID];
    queue.push_back(change);
    while (queue.size() > backlog_) {
      queue.pop_front();
      ++dropped;
    }
    // A busy instance needs no new entry: its worker looks at the queue again before it leaves.
    bool queued = busy_.count(change.InstanceID) ||
                  std::find(ready_.begin(), ready_.end(), change.InstanceID) != ready_.end();
    if (!queued) ready_.push_back(change.InstanceID);
  }
  if (dropped)
    log::Warningf("level change: instance {}: {} older level change(s) dropped", change.InstanceID,
                  dropped);
  cv_.notify_one();
}

void LevelPoster::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting_.clear();
    ready_.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void LevelPoster::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    int id = ready_.front();
    ready_.pop_front();
    busy_.insert(id);
    // One change at a time, so that the changes of this instance keep
    // their order even while other workers run.
    while (!stopping_) {
      // Looked up afresh each round, since Stop may have cleared waiting_ while the consumer ran
      // without the lock.
      auto it = waiting_.find(id);
      if (it == waiting_.end() || it->second.empty()) {
        if (it != waiting_.end()) waiting_.erase(it);
        break;
      }
      LevelChange change = it->second.front();
      it->second.pop_front();
      lock.unlock();
      consumer_(change);
      lock.lock();
    }
    busy_.erase(id);
  }
}

}  // namespace zorian::dali
