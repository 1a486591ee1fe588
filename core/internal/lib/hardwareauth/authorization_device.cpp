#include "core/internal/lib/hardwareauth/authorization_device.h"

namespace zorian::hardwareauth {

const Error ErrCommunication("communication error");
const Error ErrUnknownDevice("unknown device");

}  // namespace zorian::hardwareauth
