#pragma once
// ControllerService: the controller integrations (Fibaro HC2/HC3, RIRI) as
// the instance service sees them today: notifications of changed variables
// and states. Each notification reads the instance's controller links and
// hands the pushes to short-lived tasks of its own; it does not wait for them.

#include <cstdint>

#include "core/internal/model/records.h"
#include "core/internal/model/variable.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class ControllerService {
 public:
  virtual ~ControllerService() = default;

  // Fails only when the instance's controller links cannot be read.
  virtual Status NotifyInstanceVariableChange(const model::Instance& instance,
                                              const model::Variable& variable) = 0;
  virtual Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) = 0;
};

}  // namespace zorian::service
