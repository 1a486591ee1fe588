/*
 * Passes state and variable changes of an instance on to the controllers linked to it. The notify
 * methods read links and controllers on the caller's thread and only queue tasks, on one executor
 * per controller ID; the update methods run later on a worker, look the link up again and do the
 * writing. For Fibaro, a variable's task queues a further call for each matching label or slider
 * row on the same executor. An ok from a notify method therefore does not mean that a controller
 * took the value: failures inside tasks are only logged.
 */
#include "core/internal/service/app/controllers/notification/controller_notifier.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/internal/service/app/instances/pipeline_rules.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/enums.h"

namespace zorian::service::notification {

namespace {

namespace row_type = instance_panel_row_type;

// Icon name used when no state of the device matches; it needs an icon link on the controller like
// other icons.
const std::string kDefaultIcon = "default";

// Device 12 and variable "temp" give "zo_12_temp"; the controller's device ID keeps equal variable
// names of different devices apart.
std::string GlobalVariableName(int32_t deviceID, const std::string& variable) {
  return fmt::format("zo_{}_{}", deviceID, variable);
}

// The value of a "number" variable as the 32-bit float that Fibaro global
// variables take.
Result<float> NumberOf(const model::Variable& variable) {
  if (auto [value, ok] = variable.AsNumber(); ok) return value;
  // Takes numeric values that AsNumber did not return and narrows them to float, so large whole
  // numbers can be rounded: 16777217 becomes 16777216.
  if (variable.Value.isNumeric()) return static_cast<float>(ToFloat64(variable.Value));
  return failf("value {} of variable {} is not a number", FormatV(variable.Value), variable.Name);
}

// The text shown on the variable's labels: "<prefix> <value> <suffix>".
std::string LabelTextOf(const model::Instance& instance, const model::Variable& variable,
                        const DeviceControllerPanelLabel& label) {
  return pipeline::LabelText(label.Prefix, variable.Value,
                             pipeline::PrecisionOf(instance.Device, variable.Name), label.Suffix);
}

// The slider position for the variable's value, rounded to a whole number.
Result<std::string> SliderTextOf(const model::Variable& variable,
                                 const DeviceControllerPanelSlider& slider) {
  // The mapper expression sees the value under the variable's name with an underscore in front:
  // "level" is read as _level. A failed evaluation is returned to the caller.
  auto mapped =
      TRY(EvaluateValue(slider.ValueToSliderMapper, {{"_" + variable.Name, variable.Value}}));
  auto [position, ok] = mapped.AsNumber();
  // Infinity and NaN would otherwise be formatted as text and sent as a position.
  if (!ok || !std::isfinite(position))
    return failf("slider position {} is not a number", FormatV(mapped.Value));
  // A mapped value of 42.6 is sent as "43".
  return fmt::format("{:.0f}", position);
}

// True also promises that the Label property is set, so callers dereference it without a check of
// their own. Presence is tested before the variable name is read.
bool IsLabelOf(const DeviceControllerPanelRow& row, const std::string& variable) {
  return row.Type == row_type::Label && row.Properties.Label &&
         row.Properties.Label->Variable == variable;
}

// Gives the same promise for the Slider property.
bool IsSliderOf(const DeviceControllerPanelRow& row, const std::string& variable) {
  return row.Type == row_type::Slider && row.Properties.Slider &&
         row.Properties.Slider->Variable == variable;
}

bool IsFibaro(const model::ControllerType& type) {
  return type == model::controller_type::FibaroHC2 || type == model::controller_type::FibaroHC3;
}

}  // namespace

ControllerNotifier::ControllerNotifier(storage::Accessor& store, ControllerReader readController,
                                       hc2::FibaroHC2Client& hc2, hc3::FibaroHC3Client& hc3,
                                       riri::RIRIScheduler& riri, ControllerExecutorLimits limits)
    : store_(store),
      readController_(std::move(readController)),
      hc2_(hc2),
      hc3_(hc3),
      riri_(riri),
      limits_(limits) {}

// Queued tasks hold this notifier by raw pointer and use its members, so they must have ended
// before the members are destroyed.
ControllerNotifier::~ControllerNotifier() { Stop(); }

ControllerExecutor* ControllerNotifier::executorFor(const model::Controller& controller) {
  std::lock_guard lock(mu_);
  // Tested under the same lock that Stop sets it under, so an executor is either in the list Stop
  // collects or never created.
  if (stopped_) return nullptr;
  // The first use of a controller ID inserts an empty pointer, which is filled just below; later
  // calls find the existing executor.
  auto& executor = executors_[controller.ID];
  if (!executor)
    executor = std::make_unique<ControllerExecutor>(
        fmt::format("notifications to controller {}", controller.ID), limits_);
  // The pointer remains usable after the lock is released: the executor lives on the heap, and the
  // methods here never erase an entry.
  return executor.get();
}

void ControllerNotifier::Stop() {
  // The pointers are collected under the lock but stopped outside it, because stopping waits for
  // running calls. Meanwhile a notify method can still take mu_ and learn that the notifier has
  // stopped.
  std::vector<ControllerExecutor*> executors;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, executor] : executors_) executors.push_back(executor.get());
  }
  for (auto* executor : executors) executor->Stop();
}

bool ControllerNotifier::WaitIdle(std::chrono::milliseconds timeout) {
  // One deadline covers all executors and passes: if the timeout is 5 s and the first executor
  // takes 3 s, about 2 s are left for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A task may start row calls on its executor, so one pass over all of
  // them is idle only when each was idle.
  for (;;) {
    std::vector<ControllerExecutor*> executors;
    {
      std::lock_guard lock(mu_);
      // Collected anew on each pass, since a notification may have added an executor for another
      // controller in the meantime.
      for (auto& [id, executor] : executors_) executors.push_back(executor.get());
    }
    bool allIdle = true;
    for (auto* executor : executors) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast truncates toward zero, so an overrun of less than a millisecond counts as 0 and
      // the executor still gets an immediate check. A timeout of zero can thus succeed.
      if (left.count() < 0) return false;
      // Sampled before the wait: an executor that had work makes this pass inconclusive, even if
      // it becomes idle in time, and a further pass has to confirm.
      if (executor->Waiting() + executor->Running() != 0) allIdle = false;
      if (!executor->WaitIdle(left)) return false;
    }
    if (allIdle) return true;
  }
}

Status ControllerNotifier::NotifyInstanceStateChange(const model::Instance& instance,
                                                     int32_t state) {
  // Failing to read the links is the one error the caller gets back; later problems are logged.
  auto links = TRY(store_.GetControllerInstanceXrefsByInstanceID(instance.ID));
  InstancePtr shared;
  for (const auto& link : links) {
    auto controller = readController_(link.ControllerID);
    // One controller that cannot be read does not keep the others from being notified.
    if (!controller) {
      log::Errorf("error getting controller: {}", controller.error());
      continue;
    }
    // RIRI takes no states; the links after it still get theirs.
    if (!IsFibaro(controller->Type)) continue;
    auto* executor = executorFor(*controller);
    // No executor means that the notifier has stopped, so the remaining links would be refused
    // too.
    if (!executor) return ok();
    // Tasks run after the caller's reference may be gone, so they need their own copy. It is made
    // at the first link that needs it and shared by the tasks of all further links.
    if (!shared) shared = std::make_shared<const model::Instance>(instance);
    // The target names only the instance, not the state, so a newer state replaces one still
    // waiting and the controller skips the icon in between.
    executor->Submit(fmt::format("icon of instance {}", instance.ID),
                     [this, c = *controller, shared, state] {
                       auto updated = updateStateFibaro(c, *shared, state);
                       if (updated) return;
                       if (c.Type == model::controller_type::FibaroHC2)
                         log::Errorf("cannot update HC2 state: {}", updated.error());
                       else
                         log::Errorf("cannot update HC3 state: {}", updated.error());
                     });
  }
  return ok();
}

Status ControllerNotifier::NotifyInstanceVariableChange(const model::Instance& instance,
                                                        const model::Variable& variable) {
  auto links = TRY(store_.GetControllerInstanceXrefsByInstanceID(instance.ID));
  InstancePtr shared;
  for (const auto& link : links) {
    auto controller = readController_(link.ControllerID);
    if (!controller) {
      log::Errorf("error getting controller: {}", controller.error());
      continue;
    }
    const auto& type = controller->Type;
    // Other types are passed over before executorFor, so no executor is created for a controller
    // that gets no calls.
    if (!IsFibaro(type) && type != model::controller_type::RIRI) continue;
    auto* executor = executorFor(*controller);
    if (!executor) return ok();
    if (!shared) shared = std::make_shared<const model::Instance>(instance);
    // Includes the variable's name, so changes of two variables of one instance do not replace
    // each other. The leading word keeps these targets distinct from the icon and row targets in
    // the same queue.
    auto target = fmt::format("variable {} of instance {}", variable.Name, instance.ID);
    // The executor goes along so that the task can queue row calls on it. The raw pointer holds
    // because an executor waits for its running calls before it is destroyed.
    executor->Submit(target, [this, executor, c = *controller, shared, variable] {
      // The type check before queueing let three types through, so the last branch can only be
      // RIRI.
      if (c.Type == model::controller_type::FibaroHC2) {
        if (auto st = updateVariableHC2(*executor, c, shared, variable); !st)
          log::Errorf("cannot update HC2 variable: {}", st.error());
      } else if (c.Type == model::controller_type::FibaroHC3) {
        if (auto st = updateVariableHC3(*executor, c, shared, variable); !st)
          log::Errorf("cannot update HC3 variable: {}", st.error());
      } else {
        if (auto st = updateVariableRIRI(c, *shared, variable); !st)
          log::Errorf("cannot update RIRI variable: {}", st.error());
      }
    });
  }
  return ok();
}

// Called when the task runs, not when it is queued, so a link removed in between becomes an error
// and a changed device ID is picked up. The store's own error is kept inside the wrapped one.
Result<model::ControllerInstanceXref> ControllerNotifier::instanceLink(
    const model::Controller& controller, const model::Instance& instance) {
  auto link = store_.GetControllerInstanceXref(controller.ID, instance.ID);
  if (!link)
    return fail(Error::wrap(link.error(), fmt::format("instance {} not present in controller {}",
                                                      instance.ID, controller.ID)));
  return link;
}

Status ControllerNotifier::updateStateFibaro(const model::Controller& controller,
                                             const model::Instance& instance, int32_t state) {
  auto link = TRY(instanceLink(controller, instance));
  std::string icon = kDefaultIcon;
  // The first state with this ID decides the icon; without a match the default name stays.
  for (const auto& s : instance.Device.States) {
    if (s.StateID == state) {
      icon = s.Icon;
      break;
    }
  }
  // Translates the icon's name into the ID it has on this particular controller. Without such a
  // link nothing is sent and the error goes to the task's log line.
  auto iconLink = store_.GetControllerIconXref(controller.ID, icon);
  if (!iconLink) return failf("icon  {} not uploaded to fibaro: {}", icon, iconLink.error());
  int32_t deviceID = link.Params.ControllerDeviceID;
  int32_t iconID = iconLink->Params.ControllerIconID;
  // Only Fibaro controllers are queued for states, so whatever is not HC2 here is HC3.
  if (controller.Type == model::controller_type::FibaroHC2)
    return hc2_.ChangeIcon(controller.Settings.FibaroHC2, deviceID, iconID);
  return hc3_.ChangeIcon(controller.Settings.FibaroHC3, deviceID, iconID);
}

Status ControllerNotifier::updateVariableHC2(ControllerExecutor& executor,
                                             const model::Controller& controller,
                                             const InstancePtr& instance,
                                             const model::Variable& variable) {
  auto link = TRY(instanceLink(controller, *instance));
  const auto& settings = controller.Settings.FibaroHC2;
  int32_t deviceID = link.Params.ControllerDeviceID;
  // Only number variables are written as a global variable; for other types the method goes
  // straight to the panel rows. A failure here returns before any row is queued, whereas
  // updateVariableHC3 logs it and continues with the rows.
  if (variable.ValueType == generic_value_type::Number) {
    auto value = TRY(NumberOf(variable));
    TRY(hc2_.UpdateGlobalVariable(settings, GlobalVariableName(deviceID, variable.Name), value));
  }
  const auto& rows = instance->Device.Controllers.Panel.Rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string text;
    if (IsLabelOf(rows[i], variable.Name)) {
      text = LabelTextOf(*instance, variable, *rows[i].Properties.Label);
    } else if (IsSliderOf(rows[i], variable.Name)) {
      auto position = SliderTextOf(variable, *rows[i].Properties.Slider);
      if (!position) {
        log::Errorf("error evaluating slider value {}", position.error());
        // Only this row is skipped; the rows after it are still updated.
        continue;
      }
      text = *position;
    } else {
      continue;
    }
    // The index counts rows of every type, not just labels and sliders: in a panel of label,
    // button and slider, the slider is ui.Element2.value. Reordering the rows changes the names.
    auto element = fmt::format("ui.Element{}.value", i);
    // Each element is its own target, so a newer text replaces one still waiting without touching
    // other elements. The text is worked out now and copied, because the call runs after this
    // method's locals are gone. Submit does not wait for a free worker, so queueing from a worker
    // works even with a single one.
    executor.Submit(fmt::format("element {} of device {}", element, deviceID),
                    [this, settings, deviceID, element, text] {
                      if (auto st = hc2_.UpdateUIElement(settings, deviceID, element, text); !st)
                        log::Errorf("error updating value in fibaro HC2 {}", st.error());
                    });
  }
  return ok();
}

Status ControllerNotifier::updateVariableHC3(ControllerExecutor& executor,
                                             const model::Controller& controller,
                                             const InstancePtr& instance,
                                             const model::Variable& variable) {
  auto link = TRY(instanceLink(controller, *instance));
  const auto& settings = controller.Settings.FibaroHC3;
  int32_t deviceID = link.Params.ControllerDeviceID;
  if (variable.ValueType == generic_value_type::Number) {
    auto value = NumberOf(variable);
    // A value that cannot be converted is turned into a failed Status, so that it and a failed
    // write share one log line and neither stops the row updates.
    Status updated = value ? hc3_.UpdateGlobalVariable(
                                 settings, GlobalVariableName(deviceID, variable.Name), *value)
                           : Status(fail(value.error()));
    if (!updated) log::Errorf("error updating global variable in HC3: {}", updated.error());
  }
  const auto& rows = instance->Device.Controllers.Panel.Rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (IsLabelOf(rows[i], variable.Name)) {
      // The row's index in the whole panel is part of the component name, as for HC2: a label in
      // row 3 is label_value_3, a slider there slider_3.
      auto component = fmt::format("label_value_{}", i);
      auto text = LabelTextOf(*instance, variable, *rows[i].Properties.Label);
      // Labels are written through the "text" property, sliders through "value".
      executor.Submit(
          fmt::format("component {} of quick app {}", component, deviceID),
          [this, settings, deviceID, component, text] {
            if (auto st = hc3_.UpdateUIElement(settings, deviceID, component, "text", text); !st)
              log::Errorf("error updating label in HC3: {}", st.error());
          });
    } else if (IsSliderOf(rows[i], variable.Name)) {
      auto position = SliderTextOf(variable, *rows[i].Properties.Slider);
      if (!position) {
        log::Errorf("error evaluating slider value: {}", position.error());
        // The faulty mapper costs only this slider its update; the loop goes on.
        continue;
      }
      auto component = fmt::format("slider_{}", i);
      executor.Submit(
          fmt::format("component {} of quick app {}", component, deviceID),
          [this, settings, deviceID, component, text = *position] {
            if (auto st = hc3_.UpdateUIElement(settings, deviceID, component, "value", text); !st)
              log::Errorf("error updating slider in HC3: {}", st.error());
          });
    }
  }
  return ok();
}

Status ControllerNotifier::updateVariableRIRI(const model::Controller& controller,
                                              const model::Instance& instance,
                                              const model::Variable& variable) {
  auto link = TRY(store_.GetControllerInstanceXref(controller.ID, instance.ID));
  // Several RIRI values may be bound to the same variable, so the loop does not stop at the first
  // match; each binding applies its own transform.
  for (const auto& [name, binding] : link.Params.ValuesMap) {
    if (binding.VariableName != variable.Name) continue;
    auto parameter = "_" + variable.Name;
    // Without a transform the expression is just the parameter: for "temp" it is _temp, which
    // yields the variable's value.
    auto expression = binding.Transform.empty() ? parameter : binding.Transform;
    std::map<std::string, Dynamic> parameters{{parameter, variable.Value}};
    auto result = EvaluateValue(expression, parameters);
    // An expression that fails is logged with its parameters, and the remaining bindings are still
    // tried.
    if (!result) {
      log::Errorf("error evaluating value: {} {} {}", expression, FormatV(Dynamic(parameters)),
                  result.error());
      continue;
    }
    // Handed to the scheduler directly from this task, without a further queued call as for the
    // Fibaro rows. A refusal is logged and does not change the returned status.
    if (auto set = riri_.SetValue(controller.ID, riri::RIRIValueName(name), result->Value); !set)
      log::Errorf("cannot set value {} {} for controllerID {}: {}", name, FormatV(result->Value),
                  controller.ID, set.error());
  }
  return ok();
}

}  // namespace zorian::service::notification
