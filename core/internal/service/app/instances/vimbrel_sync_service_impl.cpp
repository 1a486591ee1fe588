/*
 * Queues a copy of each reported template state change in the store, marked as not yet synced.
 */
#include "core/internal/service/app/instances/vimbrel_sync_service_impl.h"

namespace zorian::service {

Status VimbrelSyncServiceImpl::ReportInstanceStatus(const model::TemplateStateChange& change) {
  model::TemplateStateChange entry = change;
  entry.IsSynced = false;
  return dbAccessor_.AddVimbrelTemplateStateChange(entry);
}

}  // namespace zorian::service
