#pragma once
// LevelPoster: hands level changes to a slow consumer (the post to the core)
// without making the reporter wait. Changes of one instance are handled in
// the order they came, one at a time; different instances are handled by a
// fixed set of worker threads side by side, so one instance whose posts are
// slow never holds up another. Each instance keeps at most `backlog`
// waiting changes: when more come, the oldest waiting one is dropped and a
// warning counts the drops (a newer level makes an older one moot).
//
// Threads and locks: Post may be called from any thread and never blocks on
// the consumer. `mu_` guards the queues; the consumer runs without it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "transceiver-dali/model/model.h"

namespace zorian::dali {

class LevelPoster {
 public:
  static constexpr size_t kBacklog = 16;
  static constexpr int kWorkers = 4;

  explicit LevelPoster(std::function<void(const LevelChange&)> consumer, size_t backlog = kBacklog,
                       int workers = kWorkers);
  ~LevelPoster();

  void Post(const LevelChange& change);
  // Ends the workers after the change each is handling; waiting changes are
  // dropped. Idempotent.
  void Stop();

 private:
  void work();

  const std::function<void(const LevelChange&)> consumer_;
  const size_t backlog_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<int, std::deque<LevelChange>> waiting_;
  std::deque<int> ready_;  // instances with waiting changes and no worker
  std::set<int> busy_;     // instances a worker is handling
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace zorian::dali
