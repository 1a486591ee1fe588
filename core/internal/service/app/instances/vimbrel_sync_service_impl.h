#pragma once
// VimbrelSyncServiceImpl: the cloud synchronisation service. For now it
// holds what the instance service needs of it: the store-backed backlog of
// template state changes that the synchronisation task uploads later.

#include "core/internal/service/vimbrel_sync_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service {

class VimbrelSyncServiceImpl final : public VimbrelSyncService {
 public:
  // `dbAccessor` must outlive the service.
  explicit VimbrelSyncServiceImpl(storage::Accessor& dbAccessor) : dbAccessor_(dbAccessor) {}

  Status ReportInstanceStatus(const model::TemplateStateChange& change) override;

 private:
  storage::Accessor& dbAccessor_;
};

}  // namespace zorian::service
