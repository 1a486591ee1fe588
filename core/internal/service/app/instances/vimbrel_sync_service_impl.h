#pragma once
// VimbrelSyncServiceImpl: the cloud synchronisation service, as far as the
// instance service reports to it: template state changes go into a backlog in
// the relational store, so that none is lost while the cloud is out of reach;
// the synchronisation task uploads them from there.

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
