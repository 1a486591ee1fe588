#pragma once
// ConfigurationService: the gateway's own settings record (row "zorian" of
// the configuration table), edited by the web interface and carried in
// backups. Only its update channel is acted on by the daemon.

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class ConfigurationService {
 public:
  virtual ~ConfigurationService() = default;

  // The store's no-rows error when the row is missing.
  virtual Result<model::ZorianConfiguration> GetZorianConfiguration() = 0;
  // Changes only the update channel.
  virtual Status SetUpdateLevel(const model::UpdateLevel& level) = 0;
  // Stores every field but the update channel, which keeps its stored value.
  virtual Status UpdateZorianConfiguration(const model::ZorianConfiguration& config) = 0;
};

}  // namespace zorian::service
