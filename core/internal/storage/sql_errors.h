#pragma once
// The store's distinct answer to a single-row read that found no row.
// Callers compare by identity: is(err, storage::ErrNoRows).

#include "core/pkg/errors/error.h"

namespace zorian::storage {

extern const Error ErrNoRows;

}  // namespace zorian::storage
