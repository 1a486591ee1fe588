/*
 * Splits long SPI writes into transfers within the device's limit and builds spidev paths.
 */
#include "core/pkg/spi/device.h"

#include <algorithm>

namespace zorian::spi {

Status Device::Write(std::span<const uint8_t> bytes) {
  // At least one byte, since a limit of zero would never shorten the span.
  size_t chunk = std::max<size_t>(settings().maxTransfer, 1);
  while (!bytes.empty()) {
    size_t n = std::min(chunk, bytes.size());
    TRY(Transfer(bytes.first(n), {}));
    bytes = bytes.subspan(n);
  }
  return ok();
}

std::string DevicePath(int port, int chipSelect, const std::string& devRoot) {
  return fmt::format("{}/spidev{}.{}", devRoot, port, chipSelect);
}

}  // namespace zorian::spi
