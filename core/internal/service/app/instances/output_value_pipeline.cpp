// The output-value pipeline: one delivered value becomes the buffered value,
// the variables bound to it (stored, announced to controllers and callbacks),
// the panel values that show them, and last the instance's state.
#include <fmt/format.h>

#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/pipeline_rules.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

// Wraps the floats in a Dynamic list so that FormatV prints them in the same form as other values.
// Used for the trace line that shows which numbers went into an aggregate.
std::string FloatsText(const std::vector<float>& values) {
  Dynamic::List list(values.begin(), values.end());
  return FormatV(Dynamic(std::move(list)));
}

std::string ParamsText(const std::map<std::string, Dynamic>& params) {
  Dynamic::Map map(params.begin(), params.end());
  return FormatV(Dynamic(std::move(map)));
}

}  // namespace

// Runs the whole pipeline on the calling thread. Only a failed lookup of the instance is returned
// as an error, and then nothing has been buffered or announced. Later trouble with a frame, a
// controller or the state is logged inside the steps, so the result is ok() once the instance was
// found.
Status InstanceServiceImpl::AddOutputValue(int32_t instanceId, const std::string& outputValue,
                                           const Dynamic& value, const std::string& valueType,
                                           Time timestamp) {
  log::Debugf("received output value {} {} {} {} {}", instanceId, outputValue, FormatV(value),
              valueType, timestamp.FormatRFC3339());
  // Shared with the store's cache: the pipeline only looks at the instance.
  const model::SharedInstance shared = TRY(deps_.dbAccessor->GetSharedInstanceByID(instanceId));
  const model::Instance& instance = *shared;

  // Must come before the variables: min, max and average read their frame back from this buffer,
  // and a frame of 1 is meant to be the value just delivered.
  bufferValue(instance, outputValue, value, valueType);

  // One output value may feed several variables. One that cannot be computed is skipped, and the
  // others still get their turn.
  for (const auto& name : pipeline::VariablesOf(instance.Device, outputValue))
    computeVariable(instance, outputValue, name, value, valueType, timestamp);

  // Comes last, so that AddVariable has been called for the variables computed from this value
  // before the state is worked out.
  applyState(instanceId, calculateState(instance));
  return ok();
}

void InstanceServiceImpl::bufferValue(const model::Instance& instance,
                                      const std::string& outputValue, const Dynamic& value,
                                      const std::string& valueType) {
  // The size is worked out again for every value, so a changed frame size is passed to the cache
  // with the next delivery. With a min over 3 values and a max over 8 on the same output value,
  // the cache is asked for 8.
  const int64_t size = pipeline::BufferSize(instance.Device, instance.Configuration, outputValue);
  if (deps_.outputValueCache->EnsureBufferAndAdd(instance.ID, outputValue, size,
                                                 ovcache::OutputValue{value, valueType}))
    log::Debugf("creating buffer for outputValue {} of size {}", outputValue, size);
}

// Shared last step of both pipelines. A failed calculation is logged and applied as state 0, and
// the state callbacks are told even when storing the state failed or the state is the same as
// before.
void InstanceServiceImpl::applyState(int32_t instanceId, const Result<int32_t>& calculated) {
  int32_t state = 0;
  if (calculated) {
    state = *calculated;
  } else {
    log::Errorf("error calculating new state {}", calculated.error());
  }
  log::Debugf("instance {} new state {}", instanceId, state);
  auto changed = ChangeInstanceState(instanceId, state);
  if (!changed) log::Errorf("error changing device state {}", changed.error());

  // The callbacks run with the lock held in shared mode, so several threads may be announcing at
  // once. A callback must not take callbacksMu_ exclusively, or it would wait for its own caller.
  std::shared_lock lock(callbacksMu_);
  for (const auto& [key, callback] : stateCallbacks_) callback(instanceId, state);
}

// The asynchronous pipeline takes the same steps in the same order as
// AddOutputValue: the variables one after the other, each announced once its
// write is settled, then the state. Each step runs on the thread that
// settled the write before it, unless it must wait for a store.
struct InstanceServiceImpl::AsyncValue {
  // Keeps the instance alive between the steps, whatever happens to the store's cache while a
  // write is pending. The steps pass references into it.
  model::SharedInstance instance;
  std::string outputValue;
  Dynamic value;
  std::string valueType;
  Time timestamp;
  std::vector<std::string> variables;
  // Index of the variable to take up next. It moves on before the write is started, so the write's
  // callback goes straight to the following one.
  size_t next = 0;
  // Called by finishAsync with ok(), after the state has been applied; failures of single
  // variables do not reach it.
  std::function<void(Status)> done;
  // Runs the final state step when that may have to wait for a store. It is not used when the
  // state can be settled from memory.
  BlockingRunner blocking;
  // Counts the value as under way until the last step holding it is gone.
  std::shared_ptr<void> underWay;
};

// Returns false before it has changed anything: the value is not buffered and `done` is not
// called, so the caller can hand the same value to AddOutputValue. After true, `done` reports the
// end. That may happen before this method returns, for example when no variable is bound to the
// output value and the state is settled from memory.
bool InstanceServiceImpl::AddOutputValueAsync(int32_t instanceId, const std::string& outputValue,
                                              const Dynamic& value, const std::string& valueType,
                                              Time timestamp, std::function<void(Status)> done,
                                              BlockingRunner blocking) {
  if (!deps_.timeSeriesAccessor->WritesAsynchronously()) return false;
  auto shared = deps_.dbAccessor->KnownSharedInstance(instanceId);
  if (!shared) return false;
  if (deps_.controllerService) {
    // The links are read for each notification, and a linked controller's
    // row too: only an instance known to have none goes on from here.
    auto links = deps_.dbAccessor->KnownControllerInstanceXrefs(instanceId);
    if (!links || !links->empty()) return false;
  }
  log::Debugf("received output value {} {} {} {} {}", instanceId, outputValue, FormatV(value),
              valueType, timestamp.FormatRFC3339());
  // Refers to the instance itself and not to the pointer in `shared`. The pointer is moved into
  // the AsyncValue below, which then keeps the instance alive, so the reference is still good when
  // VariablesOf reads the template after that move.
  const model::Instance& instance = **shared;
  // Placed after the last `return false`. Buffering earlier would put the value into the frame
  // twice when the caller falls back to AddOutputValue.
  bufferValue(instance, outputValue, value, valueType);

  auto run = std::make_shared<AsyncValue>(AsyncValue{
      .instance = std::move(*shared),
      .outputValue = outputValue,
      .value = value,
      .valueType = valueType,
      .timestamp = timestamp,
      .variables = pipeline::VariablesOf(instance.Device, outputValue),
      .done = std::move(done),
      .blocking = std::move(blocking),
      .underWay = valueUnderWay(),
  });
  nextVariable(std::move(run));
  return true;
}

// Hands out a token for one value under way. The pointer is null on purpose: a shared_ptr runs its
// deleter for a null pointer too, so the count goes down when the last copy of the token is
// dropped, on whichever thread that happens.
std::shared_ptr<void> InstanceServiceImpl::valueUnderWay() {
  {
    std::lock_guard lock(asyncMu_);
    ++asyncValues_;
  }
  // Notified under the lock: once the count is zero the service may end at
  // once, taking the condition variable with it.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(asyncMu_);
    --asyncValues_;
    asyncEnded_.notify_all();
  });
}

// Starts at most one write and returns; the write's callback calls this method again with the same
// run. For variables a and z, `next` is 1 while a is being written, and the callback then takes up
// z. The loop is there only to pass over variables that have no value, since no callback would
// come for them.
void InstanceServiceImpl::nextVariable(std::shared_ptr<AsyncValue> run) {
  while (run->next < run->variables.size()) {
    const std::string& name = run->variables[run->next++];
    auto computed = variableValue(*run->instance, run->outputValue, name, run->value);
    if (!computed) continue;
    // Shared with the callback, so that the value written and the value shown on the panel are the
    // same object, which lives until the callback is gone.
    auto generic = std::make_shared<const GenericValue>(NewGenericValue(computed->result));
    // The arguments are read before the callback takes the value over.
    const std::string unit = computed->unit;
    // C++ does not fix the order in which arguments are evaluated. Reading computed->unit directly
    // in this call could come after the move in the capture list and pass an emptied text.
    deps_.timeSeriesAccessor->AddVariableAsync(
        run->instance->ID, name, *generic, unit, run->timestamp,
        [this, run, name, stored = std::move(*computed), generic] {
          // Announced before the next variable is started, which keeps announcements in the order
          // of the variables. The captured `run` holds the instance and texts that are passed by
          // reference.
          variableStored(*run->instance, name, stored, *generic, run->valueType, run->timestamp);
          nextVariable(run);
        });
    return;
  }
  finishAsync(std::move(run));
}

void InstanceServiceImpl::finishAsync(std::shared_ptr<AsyncValue> run) {
  const int32_t id = run->instance->ID;
  // Settled here when nothing is left to wait for: the latest values are
  // known and the state stays as it was when the value came (no store
  // write; the links were known to be none then). A change of the instance
  // or its links in the meantime is still honoured, only with a store read
  // on this thread.
  if (auto calculated = calculateStateFromMemory(*run->instance)) {
    // The outer optional is empty when memory does not suffice; the inner result may still be an
    // error. An error counts as 0 here because applyState applies it as 0, so the comparison is
    // made with the state that would be applied.
    const int32_t state = *calculated ? **calculated : 0;
    if (run->instance->StateID == state) {
      applyState(id, *calculated);
      return run->done(ok());
    }
  }
  // Reached when memory does not suffice or the state differs from the one the instance came with.
  // The state is calculated again inside the runner, and `done` follows only after it is applied.
  run->blocking([this, run] {
    applyState(run->instance->ID, calculateState(*run->instance));
    run->done(ok());
  });
}

// The synchronous twin of one round of nextVariable: compute, write, announce. Both use
// variableValue and variableStored, so a change to either helper reaches both pipelines.
void InstanceServiceImpl::computeVariable(const model::Instance& instance,
                                          const std::string& outputValue, const std::string& name,
                                          const Dynamic& value, const std::string& valueType,
                                          Time timestamp) {
  auto computed = variableValue(instance, outputValue, name, value);
  if (!computed) return;
  const GenericValue generic = NewGenericValue(computed->result);
  deps_.timeSeriesAccessor->AddVariable(instance.ID, name, generic, computed->unit, timestamp);
  variableStored(instance, name, *computed, generic, valueType, timestamp);
}

// Works out a variable's new value and unit without storing or announcing anything. An empty
// result means that the reason has been logged and that the caller must skip the variable.
std::optional<InstanceServiceImpl::VariableValue> InstanceServiceImpl::variableValue(
    const model::Instance& instance, const std::string& outputValue, const std::string& name,
    const Dynamic& value) {
  const int32_t instanceId = instance.ID;
  // at() throws for an unknown name. The names come from VariablesOf over this same instance's
  // template, so they are present.
  const DeviceVariable& variable = instance.Device.Variables.at(name);
  log::Debugf("calculating variable: {}", name);

  VariableValue out;
  if (variable.AggregationType == aggregation_type::Single) {
    out.result = value;
  } else if (variable.AggregationType == aggregation_type::Min ||
             variable.AggregationType == aggregation_type::Max ||
             variable.AggregationType == aggregation_type::Average) {
    // Asks for this variable's own frame, which may be shorter than the buffer. When frames of 3
    // and 8 share a buffer of 8, the first variable still sees only the last 3 values.
    auto values = deps_.outputValueCache->GetLastN(
        instanceId, outputValue, pipeline::FrameSize(instance.Configuration, name));
    if (!values) {
      log::Errorf("cannot retrieve frame: {}", values.error());
      return std::nullopt;
    }
    auto aggregated = pipeline::Aggregate(variable.AggregationType, *values);
    if (!aggregated) {
      log::Errorf("cannot aggregate variable {} {}: {}", instanceId, name, aggregated.error());
      return std::nullopt;
    }
    log::Debugf("variable {} aggregation '{}': result: {}", name, variable.AggregationType,
                FormatFloat32(aggregated->value));
    log::Tracef("variable {} aggregation '{}': {} => {}", name, variable.AggregationType,
                FloatsText(aggregated->used), FormatFloat32(aggregated->value));
    out.result = aggregated->value;
  } else {
    log::Errorf("unsupported variable aggregation type: {}", variable.AggregationType);
    return std::nullopt;
  }

  // The unit belongs to the output value, not to the variable. If the template does not list the
  // output value, the unit keeps its default and the variable is still stored.
  if (auto ov = instance.Device.OutputValues.find(variable.OutputValue);
      ov != instance.Device.OutputValues.end())
    out.unit = ov->second.Unit;
  return out;
}

// Announces one variable once its write is settled: controllers first, then the variable
// callbacks, then the panel rows. An error from the controllers is logged and does not keep the
// value from the callbacks.
void InstanceServiceImpl::variableStored(const model::Instance& instance, const std::string& name,
                                         const VariableValue& computed, const GenericValue& generic,
                                         const std::string& valueType, Time timestamp) {
  const int32_t instanceId = instance.ID;
  model::Variable record{.Value = computed.result,
                         .ValueType = valueType,
                         .Name = name,
                         .Unit = computed.unit,
                         .Date = timestamp};
  if (deps_.controllerService) {
    auto notified = deps_.controllerService->NotifyInstanceVariableChange(instance, record);
    if (!notified)
      log::Errorf("error notifying controllers about variable value change {} {}: {}", instanceId,
                  name, notified.error());
  }

  {
    // Locked in a block of its own, so that the lock is not held while calculatePanelValues
    // evaluates slider expressions.
    std::shared_lock lock(callbacksMu_);
    for (const auto& [key, callback] : variablesCallback_) callback(instanceId, record);
  }

  // When a slider fails, `panel` still holds the rows worked out before it, and these are
  // announced below.
  auto [panel, failure] = calculatePanelValues(instance, name, generic);
  if (failure)
    log::Errorf("error calculating panel value for variable {} {}: {}", instanceId, name, *failure);
  std::shared_lock lock(callbacksMu_);
  for (const auto& [row, panelValue] : panel)
    for (const auto& [key, callback] : panelValuesCallback_) callback(instanceId, row, panelValue);
}

// Builds values only for the rows that show this variable. A slider whose mapper fails ends the
// walk: the rows before it are returned with the error, those after it are not computed.
std::pair<PanelValues, std::optional<Error>> InstanceServiceImpl::calculatePanelValues(
    const model::Instance& instance, const std::string& variable, const GenericValue& value) {
  PanelValues out;
  const auto& rows = instance.Device.Controllers.Panel.Rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& props = row.Properties;
    // The key is the row's position in the template, counting rows that yield nothing. If rows 0
    // and 2 show the variable, the keys are 0 and 2.
    const int32_t index = static_cast<int32_t>(i);
    if (row.Type == instance_panel_row_type::Label && props.Label &&
        props.Label->Variable == variable) {
      out[index] = NewGenericValue(Dynamic(pipeline::LabelText(
          props.Label->Prefix, value.Value, pipeline::PrecisionOf(instance.Device, variable),
          props.Label->Suffix)));
    } else if (row.Type == instance_panel_row_type::Slider && props.Slider &&
               props.Slider->Variable == variable) {
      // The mapper expression sees the value under the variable's name with an underscore in
      // front: `temp` is read as `_temp`.
      std::map<std::string, Dynamic> params{{"_" + variable, value.Value}};
      auto mapped = EvaluateValue(props.Slider->ValueToSliderMapper, params);
      log::Debugf("evaluating slider panel value: {}, {}, {}", props.Slider->ValueToSliderMapper,
                  ParamsText(params), mapped ? FormatV(mapped->Value) : mapped.error().message());
      if (!mapped) return {std::move(out), mapped.error()};
      out[index] = *mapped;
    }
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<model::Variable>> InstanceServiceImpl::GetRecentVariablesForInstance(
    int32_t instanceId) {
  const model::SharedInstance shared = TRY(deps_.dbAccessor->GetSharedInstanceByID(instanceId));
  const model::Instance& instance = *shared;
  std::vector<model::Variable> out;
  for (const auto& [name, variable] : instance.Device.Variables) {
    auto last = deps_.timeSeriesAccessor->GetLastVariable(instanceId, name);
    if (!last) {
      log::Warningf("cannot get variable {} {} {}", instanceId, name, last.error());
      // An empty record holds the place of a variable that could not be read, so the result has
      // one entry for each template variable, in the template's order.
      out.emplace_back();
      continue;
    }
    out.push_back(std::move(*last));
  }
  return out;
}

// Rebuilds the whole panel from the last stored variables, not from the buffered output values. A
// label whose variable cannot be read is left out, while a slider that cannot be read or mapped
// fails the whole call.
Result<PanelValues> InstanceServiceImpl::GetPanelValuesForInstance(int32_t instanceId) {
  const model::SharedInstance shared = TRY(deps_.dbAccessor->GetSharedInstanceByID(instanceId));
  const model::Instance& instance = *shared;
  PanelValues out;
  const auto& rows = instance.Device.Controllers.Panel.Rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& props = row.Properties;
    const int32_t index = static_cast<int32_t>(i);
    if (row.Type == instance_panel_row_type::Label && props.Label) {
      auto last = deps_.timeSeriesAccessor->GetLastVariable(instanceId, props.Label->Variable);
      if (!last) {
        log::Warningf("cannot get variable for panel value: {} ", last.error());
        continue;
      }
      // The precision follows the stored record's variable; a variable with
      // nothing stored has no name and so no precision.
      out[index] = NewGenericValue(Dynamic(pipeline::LabelText(
          props.Label->Prefix, last->Value, pipeline::PrecisionOf(instance.Device, last->Name),
          props.Label->Suffix)));
    } else if (row.Type == instance_panel_row_type::Slider && props.Slider) {
      auto last =
          TRY(deps_.timeSeriesAccessor->GetLastVariable(instanceId, props.Slider->Variable));
      std::map<std::string, Dynamic> params{{"_" + props.Slider->Variable, last.Value}};
      auto mapped = TRY(EvaluateValue(props.Slider->ValueToSliderMapper, params));
      log::Debugf("evaluating slider panel value: {}, {}, {}", props.Slider->ValueToSliderMapper,
                  ParamsText(params), FormatV(mapped.Value));
      out[index] = std::move(mapped);
    }
  }
  return out;
}

}  // namespace zorian::service
