#pragma once
// The failures of the core's services that callers react to. Each is one
// object; compare with is(err, service::ErrNotFound), never by text.

#include "core/pkg/errors/error.h"

namespace zorian::service {

// A read of one record by its key (an id, a UUID, a user name, the settings
// record) found no such record. The error keeps the store's own text, which
// REST answers carry, and only adds this identity to it.
extern const Error ErrNotFound;

// The cloud refused a sign-in, whatever its status.
extern const Error ErrVimbrelInvalidCredentials;

}  // namespace zorian::service
