/*
 * Tags a no-rows error with ErrNotFound once; a second pass returns it without nesting causes
 * again.
 */
#include "core/internal/service/app/not_found.h"

#include "core/internal/storage/sql_errors.h"

namespace zorian::service {

Error MarkNotFound(const Error& err) {
  if (!is(err, storage::ErrNoRows) || is(err, ErrNotFound)) return err;
  return Error::withCauses(err.message(), {err, ErrNotFound});
}

}  // namespace zorian::service
