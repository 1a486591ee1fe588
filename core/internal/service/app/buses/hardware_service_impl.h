#pragma once
// HardwareServiceImpl: switches the board's peripherals on by driving the
// RS485 enable line "GPIO17" low. The lines come from the daemon: libgpiod on
// the board, simulated lines when the simulation setting says so.

#include "core/internal/service/hardware_service.h"
#include "core/pkg/gpio/gpio_lines.h"

namespace zorian::service::buses {

inline constexpr const char* kPeripheralsEnableLine = "GPIO17";

class HardwareServiceImpl final : public HardwareService {
 public:
  // `lines` must outlive the service.
  explicit HardwareServiceImpl(GpioLines& lines);

  Status EnablePeripherals() override;

 private:
  GpioLines& lines_;
};

}  // namespace zorian::service::buses
