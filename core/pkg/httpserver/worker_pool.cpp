#include "core/pkg/httpserver/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zorian::http {

constexpr size_t kWorkerStack = 1024 * 1024;

// How long a pool being destroyed waits for its workers to end.
constexpr auto kStopWait = std::chrono::seconds(2);

// Workers keep the shared state alive, so a pool may be destroyed while
// tasks still run. Threads are joined, by the next Submit or by the pool's
// end, once they have left their loop: a thread that is still tearing down
// its thread-local state when the process exits would leave that state
// behind. Workers that outlive the pool's wait (a handler still running)
// detach themselves and end on their own.
struct WorkerPool::Shared {
  std::mutex mutex;  // guards the fields below
  std::condition_variable wake;
  std::condition_variable gone;  // a worker left its loop
  struct Task {
    uint64_t id;
    std::function<void()> run;
  };
  std::deque<Task> tasks;
  uint64_t nextId = 0;
  size_t idle = 0;
  size_t threads = 0;  // running, idle ones included
  bool closing = false;
  bool abandoned = false;        // the pool stopped waiting for its workers
  std::vector<pthread_t> ended;  // left the loop, not yet joined
  std::chrono::milliseconds idleExit;
  size_t maxThreads = 0;
};

namespace {

// The pool whose worker this thread is, so a pool destroyed by one of its
// own tasks does not wait for that task.
thread_local const WorkerPool::Shared* currentPool = nullptr;

void joinAll(std::vector<pthread_t> threads) {
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

void* WorkerMain(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerPool::Shared>> holder(
      static_cast<std::shared_ptr<WorkerPool::Shared>*>(arg));
  auto& s = **holder;
  currentPool = &s;
  std::unique_lock lock(s.mutex);
  while (true) {
    if (s.tasks.empty()) {
      if (s.closing) break;
      ++s.idle;
      bool woke = s.wake.wait_for(lock, s.idleExit, [&] { return !s.tasks.empty() || s.closing; });
      --s.idle;
      if (!woke || s.tasks.empty()) break;
    }
    auto task = std::move(s.tasks.front().run);
    s.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --s.threads;
  if (s.abandoned) {
    pthread_detach(pthread_self());
  } else {
    s.ended.push_back(pthread_self());
  }
  s.gone.notify_all();
  return nullptr;
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idleExit, size_t maxThreads)
    : shared_(std::make_shared<Shared>()) {
  shared_->idleExit = idleExit;
  shared_->maxThreads = maxThreads;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
  const bool ownWorker = currentPool == shared_.get();
  const bool allEnded =
      !ownWorker && shared_->gone.wait_for(lock, kStopWait, [&] { return shared_->threads == 0; });
  if (!allEnded) {
    // Workers still running end on their own; those that already left
    // their loop are joined below.
    shared_->abandoned = true;
  }
  auto ended = std::exchange(shared_->ended, {});
  lock.unlock();
  joinAll(std::move(ended));
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<pthread_t> ended;
  {
    std::lock_guard lock(shared_->mutex);
    ended.swap(shared_->ended);
  }
  joinAll(std::move(ended));
  std::unique_lock lock(shared_->mutex);
  uint64_t id = shared_->nextId++;
  shared_->tasks.push_back({id, std::move(task)});
  if (shared_->tasks.size() <= shared_->idle) {
    shared_->wake.notify_one();
    return true;
  }
  // At the cap the task waits: every running thread takes the next task
  // before it goes idle.
  if (shared_->maxThreads != 0 && shared_->threads >= shared_->maxThreads) return true;
  ++shared_->threads;
  lock.unlock();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  auto* arg = new std::shared_ptr<Shared>(shared_);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, WorkerMain, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  delete arg;
  // No new thread: the task stays only if a running worker already took it.
  lock.lock();
  --shared_->threads;
  auto it = std::find_if(shared_->tasks.begin(), shared_->tasks.end(),
                         [id](const Shared::Task& t) { return t.id == id; });
  if (it == shared_->tasks.end()) return true;
  shared_->tasks.erase(it);
  return false;
}

}  // namespace zorian::http
