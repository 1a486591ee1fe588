#pragma once
// The store answers a single-row read that finds nothing with its own no-rows
// error. The services hand such a failure on marked as service::ErrNotFound,
// so that the callers above them (handlers, the daemon) never need to know
// the store's errors. The text stays as the store wrote it.

#include "core/internal/service/errors.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

// `err` with ErrNotFound added when it is or wraps the store's no-rows error;
// any other error as it is.
Error MarkNotFound(const Error& err);

template <typename T>
Result<T> MarkNotFound(Result<T> read) {
  if (!read) return fail(MarkNotFound(read.error()));
  return read;
}

}  // namespace zorian::service
