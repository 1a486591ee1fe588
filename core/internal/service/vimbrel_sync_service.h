#pragma once
// VimbrelSyncService: the cloud synchronisation. Reports are appended to the
// store's backlogs, which one task sends to the cloud periodically; it also
// refreshes the gateway's activation with the cloud once it was asked for.

#include <string>

#include "core/internal/model/json_columns.h"
#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

// What the cloud knows of the gateway's place (its answer to the
// localization request): the time-zone synchroniser sets the zone from it.
struct TimezoneData {
  std::string Country;
  std::string Language;
  std::string IP;
  std::string Timezone;
  bool operator==(const TimezoneData&) const = default;
};

class VimbrelSyncService {
 public:
  virtual ~VimbrelSyncService() = default;

  // Asks the cloud to register the gateway now: stores a first activation
  // record when there is none, then asks and stores the answer.
  virtual Status ActivateZorian() = 0;
  // The stored activation record; none stored reads as not activated.
  virtual Result<model::VimbrelActivationStatus> GetActivationStatus() = 0;
  // Adds a firmware-update log row (now, channel, installed and new version)
  // and wakes the synchronisation task so that the report goes out at once;
  // returns the store's error.
  virtual Status ReportFirmwareUpgrade(const std::string& channel,
                                       const std::string& installedVersion,
                                       const std::string& newVersion) = 0;
  // Appends the change (marked not synced; its ID is ignored) to the backlog
  // of template state changes; returns the store's error.
  virtual Status ReportInstanceStatus(const model::TemplateStateChange& change) = 0;
  // Stores the activation record of a backup.
  virtual Status RestoreActivation(const model::VimbrelActivationStatus& status) = 0;
  // Start and stop the synchronisation task (the daemon's main thread only).
  virtual void StartVimbrelScheduler() = 0;
  virtual void StopVimbrelScheduler() = 0;
};

}  // namespace zorian::service
