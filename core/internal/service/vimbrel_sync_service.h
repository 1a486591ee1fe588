#pragma once
// VimbrelSyncService: the cloud synchronisation, as far as the core's
// services use it today. Reports are only appended to the store's backlog;
// the synchronisation task uploads them later.

#include <string>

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

  // Appends the change (marked not synced; its ID is ignored) to the backlog
  // of template state changes; returns the store's error.
  virtual Status ReportInstanceStatus(const model::TemplateStateChange& change) = 0;

  // Adds a firmware-update log row (now, channel, installed and new version)
  // and asks the synchronisation task to run at once; returns the store's
  // error. Until the synchronisation service implements it, the report fails,
  // so no firmware update starts unreported.
  virtual Status ReportFirmwareUpgrade(const std::string& channel,
                                       const std::string& installedVersion,
                                       const std::string& newVersion) {
    (void)channel;
    (void)installedVersion;
    (void)newVersion;
    return fail("firmware upgrade report: not supported by this synchronisation service");
  }

  // The stored activation record; {false, false, "NOT_ACTIVATED", zero time}
  // when none is stored. Until the synchronisation service implements the
  // activation, these three fail, so no backup is made or restored with a
  // made-up activation state.
  virtual Result<model::VimbrelActivationStatus> GetActivationStatus() {
    return fail("activation status: not supported by this synchronisation service");
  }
  // Stores the record as given (a backup's).
  virtual Status RestoreActivation(const model::VimbrelActivationStatus& status) {
    (void)status;
    return fail("activation restore: not supported by this synchronisation service");
  }
  // Registers the gateway with the cloud and stores the answered state.
  virtual Status ActivateZorian() {
    return fail("activation: not supported by this synchronisation service");
  }
};

}  // namespace zorian::service
