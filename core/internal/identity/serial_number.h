#pragma once
// The gateway's serial number as the Ethernet interface's hardware address.

#include <string>

#include "core/pkg/errors/error.h"

namespace zorian::hardwareutils {

// The hardware address of "eth0" without colons, in lower case: 12 characters.
// `sysRoot` is the mount point of sysfs ("/sys"; tests pass their own tree).
Result<std::string> GetSerialNumber(const std::string& sysRoot = "/sys");

}  // namespace zorian::hardwareutils
