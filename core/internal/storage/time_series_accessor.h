#pragma once
// TimeSeriesAccessor: the history of variable values. Writes never fail for
// the caller (failures are logged by the accessor itself); reads that find
// nothing return the empty Variable and no error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/internal/model/variable.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::storage {

class TimeSeriesAccessor {
 public:
  virtual ~TimeSeriesAccessor() = default;

  // Stores one value; a failure is logged, never returned.
  virtual void AddVariable(int64_t instanceId, const std::string& variableName,
                           const GenericValue& value, const std::string& unit, Time time) = 0;
  // Whether AddVariableAsync leaves the calling thread free during the write.
  virtual bool WritesAsynchronously() const { return false; }
  // Stores one value as AddVariable does and calls `done` once AddVariable
  // would have returned. Asynchronous accessors call it on a thread of their
  // own, which `done` must not hold for long; here it is AddVariable
  // followed by `done` on the calling thread.
  virtual void AddVariableAsync(int64_t instanceId, const std::string& variableName,
                                const GenericValue& value, const std::string& unit, Time time,
                                std::function<void()> done) {
    AddVariable(instanceId, variableName, value, unit, time);
    done();
  }
  virtual Status DropDatabase() = 0;
  // True when the server is ready; the error says why it is not.
  virtual Result<bool> GetConnectionState() = 0;
  // The newest stored value of the variable.
  virtual Result<model::Variable> GetLastVariable(int64_t instanceId,
                                                  const std::string& variableName) = 0;
  // What GetLastVariable would answer, when the accessor knows it without
  // asking the store; nullopt otherwise (here always).
  virtual std::optional<model::Variable> KnownLastVariable(int64_t /*instanceId*/,
                                                           const std::string& /*variableName*/) {
    return std::nullopt;
  }
  // The first stored value at or after the second of `time`.
  virtual Result<model::Variable> GetNearestVariable(int64_t instanceId,
                                                     const std::string& variableName,
                                                     Time time) = 0;
  // Part of the interface without a behaviour: nothing calls it.
  virtual void GetVariables(int64_t instanceId, const std::string& variableName,
                            std::optional<Time> from, std::optional<Time> to) = 0;
  virtual Status InitializeDatabase() = 0;
};

}  // namespace zorian::storage
