/*
 * Moves posts from the calling tasks to the core through a bounded queue and one sender thread.
 * The two public post methods wrap their data in a variant and enqueue it; routine takes the
 * entries out one by one, makes the blocking call and passes any error to the matching callback.
 */
#include "transceiver-common/instance/core_poster.h"

#include <fmt/format.h>

namespace zorian::transceiver {

CorePoster::CorePoster(ZorianService& core, size_t capacity, log::Field module,
                       CorePosterReport report)
    : core_(core), module_(std::move(module)), report_(std::move(report)), posts_(capacity) {
  // Started in the body, when every member the thread uses has been built.
  sender_ = std::thread([this] { routine(); });
}

CorePoster::~CorePoster() { Stop(); }

bool CorePoster::Stop() {
  const bool wasOpen = !posts_.Closed();
  posts_.Close();
  // After the first join the thread is no longer joinable, so a repeated Stop passes straight
  // through.
  if (sender_.joinable()) sender_.join();
  return wasOpen;
}

void CorePoster::PostState(int instanceID, DeviceState state) {
  enqueue(StatePost{instanceID, state});
}

void CorePoster::PostOutputValue(OutputValue value) { enqueue(std::move(value)); }

void CorePoster::enqueue(Post post) {
  if (size_t dropped = posts_.Push(std::move(post)); dropped > 0) {
    log::Warning(fmt::format("post backlog full, {} oldest entries dropped", dropped), {module_});
  }
}

void CorePoster::routine() {
  while (auto post = posts_.Pop()) {
    // An entry popped after closing is discarded, so Stop waits at most for the post already under
    // way.
    if (posts_.Closed()) break;
    if (const auto* state = std::get_if<StatePost>(&*post)) {
      if (report_.sendingState) report_.sendingState(state->instanceID, state->state);
      if (auto posted = core_.PostState(state->instanceID, state->state);
          !posted && report_.stateFailed) {
        report_.stateFailed(state->instanceID, state->state, posted.error());
      }
      continue;
    }
    const auto& value = std::get<OutputValue>(*post);
    if (report_.sendingValue) report_.sendingValue(value);
    if (auto posted = core_.PostOutputValue(value); !posted && report_.valueFailed) {
      report_.valueFailed(value, posted.error());
    }
  }
}

}  // namespace zorian::transceiver
