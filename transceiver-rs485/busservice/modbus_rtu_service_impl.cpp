/*
 * Runs Modbus queries on one serial bus, from a thread per scheduled query or on the caller's own
 * thread. Both ways meet in performQuery, which makes the transaction under the bus lock,
 * evaluates the query's transforms over the returned registers and pushes the results to the
 * instance's inbox. The device map and task list have a separate lock, mutex_, and no transaction
 * runs while it is held, so status calls don't wait for the serial line. Stopping a device cancels
 * its token and removes it from the map; its threads keep their own reference and are joined
 * later.
 */
#include "transceiver-rs485/busservice/modbus_rtu_service_impl.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/time.h"
#include "transceiver-rs485/errors/rs485_errors.h"
#include "core/pkg/modbuserror/modbus_error.h"
#include "transceiver-rs485/modbusrtu/modbus_rtu_client_impl.h"

namespace zorian::rs485 {
namespace {

using Clock = std::chrono::steady_clock;

std::string queryText(const ModbusQuery& query) {
  return fmt::format("[{} {} {}]", query.Function, query.RegisterAddress, query.RegistersQuantity);
}

}  // namespace

// Stops at the first element that does not fit, so the caller gets either the complete list or an
// error that names the element.
Result<std::vector<uint16_t>> RegisterValues(const Dynamic& params) {
  const auto* list = params.getIf<Dynamic::List>();
  if (list == nullptr) {
    return failf("parameters are not slice: got ({}): {}", KindName(params), FormatV(params));
  }
  std::vector<uint16_t> values;
  values.reserve(list->size());
  for (const auto& element : *list) {
    if (!element.isNumeric()) return failf("parameter is not a number: {}", FormatV(element));
    double number = ToFloat64(element);
    // NaN compares false with both bounds, so the finite test has to catch it. The upper bound is
    // open at 65536: 65535.9 passes and is truncated to 65535, while -32768.5 is refused.
    if (!std::isfinite(number) || number < -32768 || number >= 65536) {
      return failf("parameter out of range -32768..65535: {}", FormatV(element));
    }
    // A signed 32-bit value holds the whole accepted range, and the mask then keeps the low 16
    // bits: 1.9 becomes 1, and -1.0 becomes -1 and then 65535.
    auto whole = static_cast<int32_t>(std::trunc(number));
    values.push_back(static_cast<uint16_t>(whole & 0xFFFF));
  }
  return values;
}

// The initializers read members set before them: busLogger_ needs bus_, and transporter_ needs
// bus_, busAddress_ and busLogger_. Members are initialized in the order the class declares them,
// so that order must be kept.
ModbusRTUServiceImpl::ModbusRTUServiceImpl(dto::HardwareBusDTO bus, std::string busAddress,
                                           SerialLines& lines, transceiver::ZorianLogger& forwarder,
                                           QueryErrorSink errors)
    : bus_(std::move(bus)),
      busAddress_(std::move(busAddress)),
      errors_(std::move(errors)),
      busLogger_(std::make_shared<BusLogger>(bus_.ID, bus_.Name, forwarder)),
      transporter_(std::make_shared<RTUTransport>(
          lines.Get(busAddress_),
          SerialConfig{bus_.Properties.Baud, bus_.Properties.Parity, bus_.Properties.Data,
                       bus_.Properties.Stop},
          // The idle-close line may come after this service is gone: the
          // frame log keeps its BusLogger alive.
          [logger = busLogger_](std::string_view line) { logger->Write(line); })) {}

// The tasks run on this object, so they have to be joined before its members go. The join happens
// outside mutex_ because it can last as long as a transaction in progress.
ModbusRTUServiceImpl::~ModbusRTUServiceImpl() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, device] : devices_) stopLocked(*device);
    devices_.clear();
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.join();
}

RS485ModbusStatus ModbusRTUServiceImpl::GetStatus() {
  RS485ModbusStatus status{.Status = "ok",
                           .Error = "",
                           .BusName = bus_.Name,
                           .BusID = bus_.ID,
                           .BusAddress = busAddress_,
                           .BusPortPath = bus_.Properties.PortPath,
                           .ScheduledInstances = {}};
  std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) status.ScheduledInstances.push_back({id});
  return status;
}

bool ModbusRTUServiceImpl::HasDevice(int instanceID) {
  std::lock_guard lock(mutex_);
  return devices_.contains(instanceID);
}

Result<List<transceiver::InputValue>> ModbusRTUServiceImpl::PerformQuery(int instanceID,
                                                                         const ModbusQuery& query,
                                                                         const Dynamic& params) {
  std::shared_ptr<ScheduledDevice> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(instanceID);
    if (it == devices_.end()) return fail(ErrNonexistentInstance);
    // The shared pointer keeps the device's client and inbox alive if another thread stops or
    // replaces the device during the query. Releasing mutex_ here lets other calls proceed while
    // this one waits for the bus.
    device = it->second;
  }
  std::vector<uint16_t> values;
  if (query.Function >= 5) {
    // A parameter the registers cannot hold fails here, before anything
    // reaches the bus.
    auto checked = RegisterValues(params);
    if (!checked) return fail(checked.error());
    values = std::move(*checked);
  }
  return performQuery(*device, query, values);
}

Status ModbusRTUServiceImpl::ScheduleDevice(ModbusDevice device,
                                            std::shared_ptr<QueryResults> results) {
  const int id = device.DeviceID;
  std::lock_guard lock(mutex_);
  reapLocked();
  if (auto it = devices_.find(id); it != devices_.end()) {
    log::Warning("scheduling already scheduled device",
                 {{"module", "modbus_rtu"}, {"bus_id", bus_.ID}, {"device_id", id}});
    // The old tasks are cancelled but not waited for. One that is in the middle of a transaction
    // still finishes it and pushes to the old device's inbox, not to the new one.
    stopLocked(*it->second);
    devices_.erase(it);
  }
  log::Info("scheduling device",
            {{"module", "modbus_rtu"}, {"bus_id", bus_.ID}, {"device_id", id}});
  auto scheduled = std::make_shared<ScheduledDevice>();
  scheduled->client = std::make_shared<ModbusRTUClientImpl>(transporter_, device.SlaveID);
  scheduled->device = std::move(device);
  scheduled->results = std::move(results);
  scheduled->stop = std::make_shared<transceiver::CancelToken>();
  devices_[id] = scheduled;
  for (const auto& query : scheduled->device.Queries) {
    if (!query.Scheduled) continue;
    // The flag is shared by the thread and its Task entry. Setting it is the thread's last step,
    // so a join made after seeing it true returns almost at once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, scheduled, query, done] {
                            queryRoutine(scheduled, query);
                            done->store(true);
                          }),
                          done});
  }
  return ok();
}

void ModbusRTUServiceImpl::StopAll() {
  std::lock_guard lock(mutex_);
  for (auto& [id, device] : devices_) stopLocked(*device);
  devices_.clear();
  reapLocked();
}

// Returns without waiting for a run in progress, so a last result may still reach the inbox
// afterwards.
Status ModbusRTUServiceImpl::StopDevice(int instanceID) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(instanceID);
  if (it == devices_.end()) return fail(ErrNonexistentQueryPack);
  stopLocked(*it->second);
  devices_.erase(it);
  reapLocked();
  return ok();
}

void ModbusRTUServiceImpl::stopLocked(const ScheduledDevice& device) { device.stop->Cancel(); }

void ModbusRTUServiceImpl::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Joining just the finished tasks keeps this from blocking on a transaction while mutex_ is
    // held. Unfinished ones stay in the list for a later call or the destructor.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ModbusRTUServiceImpl::queryRoutine(std::shared_ptr<ScheduledDevice> device,
                                        ModbusQuery query) {
  const std::string text = queryText(query);
  const int deviceID = device->device.DeviceID;
  auto runOnce = [&] {
    // The values are ignored here because performQuery has already pushed them to the inbox; a
    // failure also goes to the sink, if one was given.
    auto result = performQuery(*device, query, {});
    if (!result && errors_) errors_(result.error());
  };
  // A query without a positive interval runs once (the planning schedules
  // none such; negative intervals count as 0).
  const auto interval = std::chrono::milliseconds(std::max(query.Interval, 0));
  auto next = Clock::now() + interval;
  runOnce();
  while (interval.count() > 0) {
    auto now = Clock::now();
    if (now < next) {
      // Rounding up keeps the wait from ending before the boundary, which rounding down to whole
      // milliseconds would allow.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (!device->stop->WaitFor(wait)) break;
    } else if (device->stop->Cancelled()) {
      // An overdue tick skips the wait, so the token is checked here as well. Without this, a
      // device whose runs outlast the interval would not notice that it was stopped.
      break;
    }
    log::Trace(fmt::format("tick ({}ms)", interval.count()),
               {{"module", "modbus_rtu"}, {"device_id", deviceID}, {"query", text}});
    // Boundaries stay on the grid set at the start, so delays don't add up. With an interval of 30
    // ms and a first run that ends at 100 ms, the overdue tick of 30 fires now and next becomes
    // 60. That is past too, so 40 / 30 + 1 = 2 intervals are added and the next run is due at 120;
    // the ticks of 60 and 90 are lost.
    next += interval;
    now = Clock::now();
    // Ticks that fell due during a slow run are dropped: only the next
    // boundary still ahead counts.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    runOnce();
  }
  if (interval.count() <= 0) {
    // After its single run the task stays parked until the device is stopped, waking once a day
    // just to wait again.
    while (device->stop->WaitFor(std::chrono::hours(24))) {
    }
  }
  log::Info("stopped scheduled query",
            {{"module", "modbus_rtu"}, {"device_id", deviceID}, {"query", text}});
}

Result<List<transceiver::InputValue>> ModbusRTUServiceImpl::performQuery(
    const ScheduledDevice& device, const ModbusQuery& query, const std::vector<uint16_t>& values) {
  const std::string text = queryText(query);
  const int instanceID = device.device.DeviceID;
  Result<RegisterMap> answer;
  {
    // The lock covers the transaction alone. Logging, transforms and inbox pushes come after it,
    // so other users of the line can go ahead meanwhile.
    std::lock_guard busLock(transporter_->BusLock());
    answer = query.Function < 5 ? device.client->ReadValue(query.Function, query.RegisterAddress,
                                                           query.RegistersQuantity)
                                : device.client->WriteValue(query.Function, query.RegisterAddress,
                                                            query.RegistersQuantity, values);
  }
  if (!answer) {
    const Error& failure = answer.error();
    log::Error(failure.message(), {{"module", "modbus_rtu"},
                                   {"bus_id", bus_.ID},
                                   {"bus_name", bus_.Name},
                                   {"device_id", instanceID},
                                   {"query", text}});
    // An "exception" error means the device answered and refused the request, hence the device
    // error state. Other failures, such as a timeout or a bad checksum, count as a failed
    // transaction.
    auto modbusError = AsModbusError(failure);
    transceiver::DeviceState state = modbusError && modbusError->ErrorType == "exception"
                                         ? transceiver::kDeviceStateDeviceError
                                         : transceiver::kDeviceStateTransactionFailed;
    // One result stands for the whole failed query, however many input values it has, and its
    // value is left empty.
    device.results->Push(transceiver::QueryResult{failure, state, {}});
    return fail(wrap(failure, "query: " + text));
  }

  std::map<std::string, Dynamic> params;
  // Transforms refer to registers by decimal address, so the word read from register 100 is
  // available as "_100".
  for (const auto& [address, word] : *answer) params["_" + std::to_string(address)] = Dynamic(word);

  List<transceiver::InputValue> inputValues = List<transceiver::InputValue>::Empty();
  std::vector<transceiver::QueryResult> results;
  for (const auto& iv : query.InputValues) {
    auto value = EvaluateValue(iv.Transform, params);
    transceiver::QueryResult result;
    result.Value = transceiver::InputValue{instanceID, iv.InputValue, Time::Now(),
                                           value ? *value : GenericValue{}};
    // A failed transform marks its own result and leaves an empty value in the returned list. The
    // other input values are still evaluated and the call as a whole succeeds.
    if (!value) {
      result.Error = value.error();
      result.State = transceiver::kDeviceStateDeviceError;
    }
    // The value is copied for the caller before the next line moves the result away, so these two
    // steps can't be swapped.
    inputValues.push_back(result.Value);
    results.push_back(std::move(result));
  }
  for (auto& result : results) {
    if (size_t dropped = device.results->Push(std::move(result)); dropped > 0) {
      log::Warning(fmt::format("instance inbox full, {} results dropped", dropped),
                   {{"module", "modbus_rtu"}, {"device_id", instanceID}});
    }
  }
  return inputValues;
}

}  // namespace zorian::rs485
