#pragma once
// What the TCP dispatcher asks of each connector's service (Modbus TCP, raw
// TCP, HTTP): schedule an instance's queries, stop them, and run one query
// now for a command.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "transceiver-common/records/records.h"
#include "transceiver-tcp/query/query_run.h"

namespace zorian::tcp {

using dto::InstanceDTO;

// Input-value name → planned interval in ms.
using IntervalPlan = std::map<std::string, int64_t>;

// Hands one result to the instance's task (the dispatcher's results queue),
// in order. Returns false once the instance has been stopped: the result is
// dropped and the caller goes on, never waiting for a task that has ended.
using ResultSink = std::function<bool(const transceiver::QueryResult&)>;

class ConnectorService {
 public:
  virtual ~ConnectorService() = default;
  // Creates the instance's client and one task per query that the plan
  // schedules; every task hands its outcomes to `results`.
  virtual Status ScheduleInstance(const InstanceDTO& instance, const IntervalPlan& plan,
                                  ResultSink results) = 0;
  // The instance's tasks end at their next wait; an ID that is not
  // scheduled is ignored.
  virtual void StopInstance(int instanceID) = 0;
  virtual void StopAllInstances() = 0;
  // Runs one named query of the instance now. Its results also go to the
  // instance's results, in order, from a task of their own. The answer is
  // the input values; a failed exchange fails the command.
  virtual Result<List<transceiver::InputValue>> PerformQuery(int instanceID,
                                                             const std::string& queryName,
                                                             const Dynamic& params) = 0;
};

}  // namespace zorian::tcp
