#pragma once
// Threads for request handlers, made on demand and kept while busy: a
// request never waits for another one to finish. Idle threads end after a
// while. Each thread has a 1 MiB stack: on the 32-bit board the default
// 8 MiB per thread would exhaust the address space long before the
// connection cap.

#include <chrono>
#include <functional>
#include <memory>

namespace zorian::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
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
