#pragma once
// The board's RS485 and secure-element features by hardware revision, and
// the JSON form the transceivers read (SystemHardwareCapabilitiesDTO).

#include <string>
#include <string_view>

#include "core/internal/service/system_service.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::system {

// "05" and "06" (the first run of digits of the revision) are known; the
// result carries the whole revision. Others fail with "invalid hardware revision".
Result<SystemHardwareCapabilities> CapabilitiesForRevision(const std::string& revision);

// Keys in the record's order; empty polarity texts are left out.
Result<std::string> MarshalHardwareCapabilities(const SystemHardwareCapabilities& caps);
Result<SystemHardwareCapabilities> UnmarshalHardwareCapabilities(std::string_view text);

}  // namespace zorian::service::system
