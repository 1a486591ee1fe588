#pragma once
// Threads for request handlers, made on demand up to maxThreads and kept
// while busy; past the cap tasks wait in arrival order for the next free
// thread. Idle threads end after a while. The cap bounds memory: each thread
// that ever ran a handler keeps an allocator arena of its own with what the
// largest answer left in it. Each thread has a 1 MiB stack: on the 32-bit
// board the default 8 MiB per thread would exhaust the address space long
// before the connection cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zorian::http {

class WorkerPool {
 public:
  // maxThreads 0: no cap.
  explicit WorkerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30),
                      size_t maxThreads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker thread; false only when no thread could be made.
  bool Submit(std::function<void()> task);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorian::http
