/*
 * Turns a ModbusError into an ordinary Error and finds it again later. ToError attaches three
 * causes in a fixed order: a type marker, a code marker and the layer's own failure. AsModbusError
 * walks the causes of an error and compares the first two with the same marker tables, so both
 * directions depend on those tables and on that order.
 */
#include "core/pkg/modbuserror/modbus_error.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace zorian {
namespace {

// Markers carried as causes of the error: one per failure type, one per
// exception code. Created once, so they are recognised by identity.
const std::array<Error, 5>& typeMarkers() {
  static const std::array<Error, 5> markers{Error("exception"), Error("timeout"),
                                            Error("crc-error"), Error("connection-refused"),
                                            Error("unknown")};
  return markers;
}

// Holds one marker for each value of a byte, placed so that the index is the code itself.
const std::vector<Error>& codeMarkers() {
  static const std::vector<Error> markers = [] {
    std::vector<Error> m;
    m.reserve(256);
    for (int code = 0; code < 256; ++code) m.emplace_back(fmt::format("exception code {}", code));
    return m;
  }();
  return markers;
}

// A type outside the table falls back to the last marker, so "unknown" has to stay at the end.
const Error& typeMarker(const std::string& type) {
  const auto& markers = typeMarkers();
  for (const auto& m : markers) {
    if (m.message() == type) return m;
  }
  return markers.back();
}

}  // namespace

Error ModbusError::ToError() const {
  const Error& type = typeMarker(ErrorType);
  // The cast keeps the index within the 256 markers; a code of 258 would travel as 2.
  const Error& code = codeMarkers()[static_cast<uint8_t>(ExceptionCode)];
  return Error::withCauses(
      fmt::format("modbus error: {}: {}", type.message(), OriginalError.message()),
      {type, code, OriginalError});
}

// Searches depth first and returns the first record found, so an outer record hides one nested in
// its own causes. An error with three causes that are not the markers is searched further like any
// other.
std::optional<ModbusError> AsModbusError(const Error& err) {
  const auto& causes = err.causes();
  if (causes.size() == 3) {
    const auto& types = typeMarkers();
    const auto& codes = codeMarkers();
    for (const auto& type : types) {
      if (!(causes[0] == type)) continue;
      for (size_t code = 0; code < codes.size(); ++code) {
        if (causes[1] == codes[code]) {
          return ModbusError{type.message(), static_cast<int>(code), causes[2]};
        }
      }
    }
  }
  for (const auto& cause : causes) {
    if (auto found = AsModbusError(cause)) return found;
  }
  return std::nullopt;
}

}  // namespace zorian
