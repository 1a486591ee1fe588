#pragma once
// The board's hardware revision as the secure element's device record holds
// it ("06", "05b"): read by the identity, used by the system service.

#include <string>

namespace zorian::model {

struct HardwareRevision {
  std::string value;
  // The digits of the first run of digits ("05" of "05b"); empty without digits.
  std::string Major() const;
  // The letters right after those digits ("b" of "05b").
  std::string Minor() const;
  bool operator==(const HardwareRevision&) const = default;
};

}  // namespace zorian::model
