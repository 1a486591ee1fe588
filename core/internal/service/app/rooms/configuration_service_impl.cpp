/*
 * Reads and changes the settings record through the storage accessor, with the update channel
 * guarded. Both writers load the stored record first: one replaces just the channel in it, the
 * other takes the caller's record but puts the stored channel back.
 */
#include "core/internal/service/app/rooms/configuration_service_impl.h"

#include "core/internal/service/app/not_found.h"

namespace zorian::service::rooms {

ConfigurationServiceImpl::ConfigurationServiceImpl(storage::Accessor& dbAccessor)
    : dbAccessor_(dbAccessor) {}

Result<model::ZorianConfiguration> ConfigurationServiceImpl::GetZorianConfiguration() {
  return MarkNotFound(dbAccessor_.GetZorianConfiguration());
}

Status ConfigurationServiceImpl::SetUpdateLevel(const model::UpdateLevel& level) {
  // TRY returns a failed read at once, so without a stored row nothing is written.
  auto stored = TRY(dbAccessor_.GetZorianConfiguration());
  stored.UpdateLevel = level;
  return dbAccessor_.UpdateZorianConfiguration(stored);
}

Status ConfigurationServiceImpl::UpdateZorianConfiguration(
    const model::ZorianConfiguration& config) {
  // The update channel decides which firmware is installed; it changes only
  // through SetUpdateLevel.
  auto stored = TRY(dbAccessor_.GetZorianConfiguration());
  model::ZorianConfiguration updated = config;
  updated.UpdateLevel = stored.UpdateLevel;
  return dbAccessor_.UpdateZorianConfiguration(updated);
}

}  // namespace zorian::service::rooms
