#include "core/internal/service/errors.h"

namespace zorian::service {

const Error ErrNotFound("not found");

}  // namespace zorian::service
