#pragma once
// The board's RS485 and secure-element features by hardware revision, and
// the JSON form the transceivers read (SystemHardwareCapabilitiesDTO).

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::hardwarecaps {

// Also the wire record (SystemHardwareCapabilitiesDTO). The two polarity
// texts are left out of the JSON when empty.
struct SystemHardwareCapabilities {
  std::string HardwareRevision;
  bool RS485ConnectorSwappable = false;
  std::string RS485ConnectorSwapPolarity;
  bool RS485TerminatorPresent = false;
  std::string RS485TerminatorPolarity;
  bool SecuritySecurityChipPresent = false;
  bool operator==(const SystemHardwareCapabilities&) const = default;
};

// "05" and "06" (the first run of digits of the revision) are known; the
// result carries the whole revision. Others fail with "invalid hardware revision".
Result<SystemHardwareCapabilities> CapabilitiesForRevision(const std::string& revision);

// Keys in the record's order; empty polarity texts are left out.
Result<std::string> MarshalHardwareCapabilities(const SystemHardwareCapabilities& caps);
Result<SystemHardwareCapabilities> UnmarshalHardwareCapabilities(std::string_view text);

}  // namespace zorian::hardwarecaps
