#pragma once
// TimeSeriesAccessor: the history of variable values. Writes never fail for
// the caller (failures are logged by the accessor itself); reads that find
// nothing return the empty Variable and no error.

#include <cstdint>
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
  virtual Status DropDatabase() = 0;
  // True when the server is ready; the error says why it is not.
  virtual Result<bool> GetConnectionState() = 0;
  // The newest stored value of the variable.
  virtual Result<model::Variable> GetLastVariable(int64_t instanceId,
                                                  const std::string& variableName) = 0;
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
