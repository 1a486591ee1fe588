#pragma once
// InstanceTask: turns the input values that an instance's queries deliver
// into the instance's output values and device states.
//
// It keeps the latest value of each input value. A failed result forgets
// the value it names and reports the result's state; the first successful
// result after a failure, and after the start, reports state 0 once, so a
// device that answers again does not stay offline. A successful result is
// stored and every output value whose transform uses it is computed, in the
// template's order; an output value whose inputs are not all present is
// skipped and the next ones are still computed.
//
// Threads: one of its own, reading the inbox until Stop. Stop closes the
// inbox (results that arrive later are dropped) and joins the thread; it
// is idempotent. States and output values go to the sink, which must not
// block (the dispatcher queues them).

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/sharedtypes/device_template.h"
#include "transceiver-common/lifecycle/backlog.h"
#include "transceiver-common/records/records.h"

namespace zorian::transceiver {

class InstanceSink {
 public:
  virtual ~InstanceSink() = default;
  virtual void PostState(int instanceID, DeviceState state) = 0;
  virtual void PostOutputValue(OutputValue value) = 0;
};

class InstanceTask {
 public:
  InstanceTask(int instanceID, Map<DeviceOutputValue> outputValues,
               std::shared_ptr<Backlog<QueryResult>> inbox, InstanceSink& sink);
  ~InstanceTask();
  InstanceTask(const InstanceTask&) = delete;
  InstanceTask& operator=(const InstanceTask&) = delete;

  void Start();
  void Stop();

 private:
  void routine();
  void handle(const QueryResult& result);

  const int instanceID_;
  const Map<DeviceOutputValue> outputValues_;
  const std::shared_ptr<Backlog<QueryResult>> inbox_;
  InstanceSink& sink_;
  // Input-value name to the output values that use it (owned by the thread).
  std::map<std::string, std::vector<std::string>> users_;
  std::map<std::string, InputValue> ready_;
  bool reportOk_ = true;
  std::thread thread_;
};

}  // namespace zorian::transceiver
