#pragma once
// The cloud synchronisation, recorded instead of sent:
//   "report <new state> '<template uuid>'"
//   "firmware <channel> <installed version> <new version>"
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

  std::optional<Error> failWith;

 private:
  EventSink& events_;
  service::VimbrelSyncService* next_;
};

}  // namespace zorian::testing
