// MySQLAccessor: the named rows of `configuration`.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kConfigurationParams;

namespace {

// Inserts the named row, or sets its params when the name exists.
constexpr const char* kUpsertParams =
    "INSERT INTO configuration (name, params) VALUES (?, ?) ON DUPLICATE KEY UPDATE params = "
    "VALUES(params)";
// Sets the params of the named row; never inserts.
constexpr const char* kUpdateParams = "UPDATE configuration SET params = ? WHERE name = ?";

}  // namespace

Result<ZorianConfiguration> MySQLAccessor::GetZorianConfiguration() {
  // A missing row is returned as an error here, whereas GetVimbrelStarterPackState turns it into a
  // default value.
  return row(kConfigurationParams<ZorianConfiguration>, "WHERE name = ?",
             {std::string(kConfigurationZorian)});
}

Status MySQLAccessor::UpdateZorianConfiguration(const ZorianConfiguration& config) {
  auto params = TRY(JsonParam(config, 1));
  // The zorian row must already exist for the change to be kept, since this statement does not
  // create it.
  return run(kUpdateParams, {params, std::string(kConfigurationZorian)});
}

Result<VimbrelActivationStatusRecord> MySQLAccessor::GetVimbrelActivationState() {
  return row(tables::kActivationState, "WHERE name = ?",
             {std::string(kConfigurationVimbrelActivation)});
}

Status MySQLAccessor::UpsertVimbrelActivationState(const VimbrelActivationStatus& status) {
  // The position is 2 because kUpsertParams binds the name first; kUpdateParams binds params
  // first, so UpdateVimbrelActivationState passes 1.
  auto params = TRY(JsonParam(status, 2));
  return run(kUpsertParams, {std::string(kConfigurationVimbrelActivation), params});
}

Status MySQLAccessor::UpdateVimbrelActivationState(const VimbrelActivationStatus& status) {
  auto params = TRY(JsonParam(status, 1));
  return run(kUpdateParams, {params, std::string(kConfigurationVimbrelActivation)});
}

Result<VimbrelStarterPackStatus> MySQLAccessor::GetVimbrelStarterPackState() {
  auto got = row(kConfigurationParams<VimbrelStarterPackStatus>, "WHERE name = ?",
                 {std::string(kConfigurationVimbrelStarterPack)});
  // Only the absence of the row counts as an untouched state and yields a default status. Other
  // errors, such as a failed connection, still reach the caller.
  if (!got && is(got.error(), ErrNoRows)) return VimbrelStarterPackStatus{};
  return got;
}

Status MySQLAccessor::UpdateVimbrelStarterPackState(const VimbrelStarterPackStatus& status) {
  auto params = TRY(JsonParam(status, 2));
  // An upsert, because the row may not exist yet: the getter answers with a default until the
  // first save creates it.
  return run(kUpsertParams, {std::string(kConfigurationVimbrelStarterPack), params});
}

}  // namespace zorian::storage
