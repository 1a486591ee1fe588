#pragma once
// RIRIValueName: the text that names one entry of a RIRI frame. A scalar
// entry is named by its JSON key ("tempOutside"); one reading of a reading
// list by the list's key and the meter's ID in brackets
// ("temperatureReadings[3]").

#include <cstdint>
#include <string>
#include <utility>

#include "core/pkg/errors/error.h"

namespace zorian::service::riri {

// What a list-reading name says: which list, and which meter in it.
struct RIRIListReadingName {
  std::string listKey;
  int64_t meterID = 0;
  bool operator==(const RIRIListReadingName&) const = default;
};

class RIRIValueName {
 public:
  RIRIValueName() = default;
  RIRIValueName(std::string text) : text_(std::move(text)) {}
  RIRIValueName(const char* text) : text_(text) {}

  const std::string& Text() const { return text_; }

  // Splits "key[ID]" at every "[": exactly two parts, else "not an list
  // reading (<name>)". The meter ID is the second part without its trailing
  // "]", a decimal integer with an optional sign.
  Result<RIRIListReadingName> AsListReading() const;

  bool operator==(const RIRIValueName&) const = default;

 private:
  std::string text_;
};

}  // namespace zorian::service::riri
