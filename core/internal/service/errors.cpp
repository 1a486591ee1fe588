/*
 * Defines the shared error objects that callers compare by identity.
 */
#include "core/internal/service/errors.h"

namespace zorian::service {

const Error ErrNotFound("not found");
const Error ErrVimbrelInvalidCredentials("invalid credentials");

}  // namespace zorian::service
