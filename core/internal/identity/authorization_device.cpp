/*
 * Defines the error values that callers match IsValid failures against.
 */
#include "core/internal/identity/authorization_device.h"

namespace zorian::hardwareauth {

const Error ErrCommunication("communication error");
const Error ErrUnknownDevice("unknown device");

}  // namespace zorian::hardwareauth
