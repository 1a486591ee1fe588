#pragma once
// The cloud synchronisation, recorded instead of sent:
//   "report <new state> '<template uuid>'"
//   "firmware <channel> <installed version> <new version>"
//   "activate", "restore activation <state>"
// The scheduler's start and stop are not recorded. The activation status is
// `status` (a fresh gateway's unless set).
// Every call fails with `failWith` when it is set (after it is recorded),
// otherwise it is handed on to `next` when there is one.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/internal/service/vimbrel_sync_service.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingVimbrelSync final : public service::VimbrelSyncService {
 public:
  explicit RecordingVimbrelSync(EventSink& events, service::VimbrelSyncService* next = nullptr)
      : events_(events), next_(next) {}

  Status ReportInstanceStatus(const model::TemplateStateChange& change) override {
    events_.Add(fmt::format("report {} '{}'", change.NewState, change.TemplateUUID));
    if (failWith) return fail(*failWith);
    if (next_) return next_->ReportInstanceStatus(change);
    return ok();
  }
  Status ReportFirmwareUpgrade(const std::string& channel, const std::string& installedVersion,
                               const std::string& newVersion) override {
    events_.Add(fmt::format("firmware {} {} {}", channel, installedVersion, newVersion));
    if (failWith) return fail(*failWith);
    if (next_) return next_->ReportFirmwareUpgrade(channel, installedVersion, newVersion);
    return ok();
  }

  Status ActivateZorian() override {
    events_.Add("activate");
    if (failWith) return fail(*failWith);
    if (next_) return next_->ActivateZorian();
    return ok();
  }
  Result<model::VimbrelActivationStatus> GetActivationStatus() override {
    if (failWith) return fail(*failWith);
    if (next_) return next_->GetActivationStatus();
    return status;
  }
  Status RestoreActivation(const model::VimbrelActivationStatus& restored) override {
    events_.Add(fmt::format("restore activation {}", restored.ActivationStatus));
    if (failWith) return fail(*failWith);
    if (next_) return next_->RestoreActivation(restored);
    status = restored;
    return ok();
  }
  void StartVimbrelScheduler() override {}
  void StopVimbrelScheduler() override {}

  std::optional<Error> failWith;
  model::VimbrelActivationStatus status{.ActivationStatus = "NOT_ACTIVATED"};

 private:
  EventSink& events_;
  service::VimbrelSyncService* next_;
};

}  // namespace zorian::testing
