#pragma once
// RepositoryService: keeps the gateway's template catalogue in line with the
// cloud: the update archive of changed templates, the user's own templates,
// the templates under moderation, the starter pack, the cloud's template
// states and the upload of a local template. Each run that changes the
// catalogue leaves a row in the update log. A scheduler runs the automatic
// steps every interval. The archives themselves are read and written by the
// TemplateArchiveService.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class RepositoryService {
 public:
  virtual ~RepositoryService() = default;

  // The update archive since the last successful cloud run, applied now.
  virtual Status ForceRepositoryUpdate() = 0;
  // The starter pack, applied now (no row, the starter-pack state unchanged).
  virtual Status ForceStarterPackUpdate() = 0;
  // The cloud user's own templates and their states.
  virtual Status SyncMyVimbrelTemplates(const std::string& userToken) = 0;
  // The templates under moderation, and the states of all templates.
  virtual Status SyncModeratorTemplates(const std::string& userToken) = 0;
  // Uploads the committed template `id` and marks it "uploaded".
  virtual Status UploadTemplate(int32_t id, const std::string& userToken) = 0;
  // The latest update-log row from the cloud, whatever its trigger and status.
  virtual Result<model::UpdateLog> GetLastUpdateDetails() = 0;

  // The scheduler (the daemon's main thread only).
  virtual void StartRepositoryUpdateScheduler(std::chrono::milliseconds interval) = 0;
  virtual void StopRepositoryUpdateScheduler() = 0;
};

}  // namespace zorian::service
