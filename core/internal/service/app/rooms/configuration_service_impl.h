#pragma once
// ConfigurationServiceImpl: the "zorian" settings record. Updates read the
// stored record first and write it whole; without a lock, of two concurrent
// writers the later one wins.

#include "core/internal/service/configuration_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::rooms {

class ConfigurationServiceImpl final : public ConfigurationService {
 public:
  explicit ConfigurationServiceImpl(storage::Accessor& dbAccessor);

  Result<model::ZorianConfiguration> GetZorianConfiguration() override;
  Status SetUpdateLevel(const model::UpdateLevel& level) override;
  Status UpdateZorianConfiguration(const model::ZorianConfiguration& config) override;

 private:
  storage::Accessor& dbAccessor_;
};

}  // namespace zorian::service::rooms
