#pragma once
// VimbrelSyncService: the cloud synchronisation, as far as the core's
// services use it today. Reports are only appended to the store's backlog;
// the synchronisation task uploads them later.

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class VimbrelSyncService {
 public:
  virtual ~VimbrelSyncService() = default;

  // Appends the change (marked not synced; its ID is ignored) to the backlog
  // of template state changes; returns the store's error.
  virtual Status ReportInstanceStatus(const model::TemplateStateChange& change) = 0;
};

}  // namespace zorian::service
