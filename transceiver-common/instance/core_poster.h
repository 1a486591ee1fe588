#pragma once
// CorePoster: the one road from a daemon's instance tasks to the core.
//
// States and output values are queued, in the order they were computed, in
// one bounded backlog (the oldest dropped, counted in a warning) that one
// sender thread posts to the core, so nothing that reads a bus or a device
// ever waits for the core. A failed post is handed to the daemon's own
// report (each daemon keeps its log texts) and the sender goes on.
//
// Threads: the sender; PostState and PostOutputValue are called from any
// instance task. Stop closes the backlog (entries still queued are dropped)
// and joins the sender; it is idempotent, runs on destruction and says
// whether this call was the one that stopped it.

#include <cstddef>
#include <functional>
#include <thread>
#include <variant>

#include "core/pkg/errors/error.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-common/coreclient/zorian_service.h"
#include "transceiver-common/instance/instance_task.h"
#include "transceiver-common/lifecycle/backlog.h"

namespace zorian::transceiver {

// What a daemon reports around each post; every member may be empty.
struct CorePosterReport {
  std::function<void(int instanceID, DeviceState state)> sendingState;
  std::function<void(const OutputValue& value)> sendingValue;
  std::function<void(int instanceID, DeviceState state, const Error& error)> stateFailed;
  std::function<void(const OutputValue& value, const Error& error)> valueFailed;
};

class CorePoster final : public InstanceSink {
 public:
  // `core` must outlive the poster; `module` tags the backlog warning.
  CorePoster(ZorianService& core, size_t capacity, log::Field module, CorePosterReport report);
  ~CorePoster() override;
  CorePoster(const CorePoster&) = delete;
  CorePoster& operator=(const CorePoster&) = delete;

  void PostState(int instanceID, DeviceState state) override;
  void PostOutputValue(OutputValue value) override;
  bool Stop();

 private:
  struct StatePost {
    int instanceID;
    DeviceState state;
  };
  using Post = std::variant<StatePost, OutputValue>;

  void enqueue(Post post);
  void routine();

  ZorianService& core_;
  const log::Field module_;
  const CorePosterReport report_;
  Backlog<Post> posts_;
  std::thread sender_;
};

}  // namespace zorian::transceiver
