/*
 * Reads controller rows through the forwarding accessor and swaps each row's settings for the
 * opened ones before handing them out.
 */
#include "core/internal/service/app/controllers/service/clear_controller_store.h"

namespace zorian::service::controllers {

Result<std::vector<model::Controller>> ClearControllerStore::GetControllers() {
  auto rows = TRY(ForwardingAccessor::GetControllers());
  // One row that fails to open fails the whole list.
  for (auto& row : rows) row.Settings = TRY(passwords_.Open(row.ID, row.Settings));
  return rows;
}

Result<model::Controller> ClearControllerStore::GetController(int32_t id) {
  auto row = TRY(ForwardingAccessor::GetController(id));
  row.Settings = TRY(passwords_.Open(row.ID, row.Settings));
  return row;
}

}  // namespace zorian::service::controllers
