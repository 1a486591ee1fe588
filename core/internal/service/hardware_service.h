#pragma once
// HardwareService: the board's own peripherals.

#include "core/pkg/errors/error.h"

namespace zorian::service {

class HardwareService {
 public:
  virtual ~HardwareService() = default;

  // Drives the RS485 enable line "GPIO17" low. Called once at start-up,
  // which stops when it fails.
  virtual Status EnablePeripherals() = 0;
};

}  // namespace zorian::service
