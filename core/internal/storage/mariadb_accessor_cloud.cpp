// MySQLAccessor: the backlogs waiting for the cloud, template state changes
// and firmware updates, each row marked once it is synced.

#include "core/internal/storage/mariadb_accessor_reads.h"
#include "core/internal/storage/sql_text.h"

namespace zorian::storage {

using namespace model;
using tables::kFirmwareUpdateLogs;
using tables::kTemplateStateChanges;

namespace {

// The ids of the given records, one bound value each.
template <typename Record>
SqlParams idsOf(const std::vector<Record>& records) {
  SqlParams ids;
  for (const auto& r : records) ids.push_back(Id(r.ID));
  return ids;
}

std::string markSynced(std::string_view table, size_t n) {
  return fmt::format("UPDATE {} SET is_synced = 1 WHERE id IN ({})", table, Placeholders(n));
}

}  // namespace

Status MySQLAccessor::AddVimbrelTemplateStateChange(const TemplateStateChange& t) {
  // Only a collision with the unique key is skipped; every other failure
  // is still reported (INSERT IGNORE would hide those as warnings).
  return run(
      "INSERT INTO template_state_log (timestamp, template_uuid, state, is_synced) VALUES (?, ?, "
      "?, ?) "
      "ON DUPLICATE KEY UPDATE id = id",
      {t.Timestamp, t.TemplateUUID, t.NewState, t.IsSynced});
}

Result<std::vector<TemplateStateChange>> MySQLAccessor::GetTemplateStateChangesNotSynced() {
  return rows(kTemplateStateChanges, "WHERE is_synced = 0");
}

Status MySQLAccessor::SetTemplateStateChangesToSynced(
    const std::vector<TemplateStateChange>& changes) {
  if (changes.empty()) return ok();
  return run(markSynced(kTemplateStateChanges.Name(), changes.size()), idsOf(changes));
}

Status MySQLAccessor::AddFirmwareUpdateLog(const FirmwareUpdateLog& f) {
  return run(
      "INSERT INTO firmware_update_log (timestamp, repository, old_version, new_version, "
      "is_synced) "
      "VALUES (?, ?, ?, ?, ?)",
      {f.Timestamp, f.Repository, f.OldVersion, f.NewVersion, f.IsSynced});
}

Result<std::vector<FirmwareUpdateLog>> MySQLAccessor::GetFirmwareUpdateLogsNotSynced() {
  return rows(kFirmwareUpdateLogs, "WHERE is_synced = 0");
}

Status MySQLAccessor::SetFirmwareUpdateLogsToSynced(const std::vector<FirmwareUpdateLog>& entries) {
  if (entries.empty()) return ok();
  return run(markSynced(kFirmwareUpdateLogs.Name(), entries.size()), idsOf(entries));
}

}  // namespace zorian::storage
