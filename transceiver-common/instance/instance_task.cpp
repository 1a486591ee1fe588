/*
 * Computes an instance's output values from the query results that arrive in its inbox. One thread
 * takes the results in order, remembers the latest good value under each name and recalculates the
 * outputs that use the one just received. States and outputs go to the sink, and closing the inbox
 * ends the thread.
 */
#include "transceiver-common/instance/instance_task.h"

#include <fmt/format.h>

#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {

InstanceTask::InstanceTask(int instanceID, Map<DeviceOutputValue> outputValues,
                           std::shared_ptr<Backlog<QueryResult>> inbox, InstanceSink& sink)
    : instanceID_(instanceID),
      outputValues_(std::move(outputValues)),
      inbox_(std::move(inbox)),
      sink_(sink) {
  // Builds the reverse index from component to outputs: if "power" uses "u" and "i", a new "u"
  // leads straight to "power".
  for (const auto& [name, outputValue] : outputValues_) {
    for (const auto& component : outputValue.Transform.Components) {
      users_[component].push_back(name);
    }
  }
}

InstanceTask::~InstanceTask() { Stop(); }

void InstanceTask::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { routine(); });
}

void InstanceTask::Stop() {
  inbox_->Close();
  // A thread cannot join itself, so Stop called from the task's own thread only closes the inbox.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void InstanceTask::routine() {
  while (auto result = inbox_->Pop()) {
    if (inbox_->Closed()) break;
    handle(*result);
  }
}

void InstanceTask::handle(const QueryResult& result) {
  const log::Field instance{"instance_id", instanceID_};
  if (result.Error) {
    log::Debug(fmt::format("received error: {}; new device state: {}", result.Error->message(),
                           result.State),
               {instance, {"submodule", "ivRoutine"}});
    // Forgetting the old value keeps outputs from being calculated with a stale reading until a
    // good one arrives.
    if (!result.Value.Name.empty()) ready_.erase(result.Value.Name);
    reportOk_ = true;
    sink_.PostState(instanceID_, result.State);
    return;
  }
  // Errors post their state each time, but the ok state is posted only for the first good result
  // after one.
  if (reportOk_) {
    reportOk_ = false;
    sink_.PostState(instanceID_, kDeviceStateOk);
  }
  log::Debug(fmt::format("received input value: {}", result.Value.Value.String()),
             {instance, {"submodule", "ivRoutine"}});
  ready_[result.Value.Name] = result.Value;
  auto users = users_.find(result.Value.Name);
  if (users == users_.end()) return;
  for (const auto& name : users->second) {
    const auto& outputValue = outputValues_.at(name);
    std::map<std::string, Dynamic> params;
    bool complete = true;
    for (const auto& component : outputValue.Transform.Components) {
      auto ready = ready_.find(component);
      if (ready == ready_.end()) {
        log::Warning(fmt::format("input value {} is not ready", component),
                     {instance, {"output_value", name}});
        complete = false;
        break;
      }
      // The transform code sees component "u" as "_u".
      params["_" + component] = ready->second.Value.Value;
    }
    // A missing component or a failed evaluation skips this output only; the others still get
    // their turn.
    if (!complete) continue;
    auto value = EvaluateValue(outputValue.Transform.TransformCode, params);
    if (!value) {
      log::Error(fmt::format("error evaluating outputValue: {}", value.error().message()),
                 {instance, {"output_value", name}});
      continue;
    }
    log::Debug(fmt::format("calculation result: {}", value->String()),
               {instance, {"output_value", name}});
    sink_.PostOutputValue(OutputValue{instanceID_, name, Time::Now(), *value});
  }
}

}  // namespace zorian::transceiver
