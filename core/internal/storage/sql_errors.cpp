/*
 * Defines the one error object that no-row checks compare against.
 */
#include "core/internal/storage/sql_errors.h"

namespace zorian::storage {

const Error ErrNoRows("sql: no rows in result set");

}  // namespace zorian::storage
