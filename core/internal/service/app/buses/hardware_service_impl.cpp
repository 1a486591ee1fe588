/*
 * Looks the enable line up on each call and sets its output to 0, turning a failure of either step
 * into an error with a readable message.
 */
#include "core/internal/service/app/buses/hardware_service_impl.h"

namespace zorian::service::buses {

HardwareServiceImpl::HardwareServiceImpl(GpioLines& lines) : lines_(lines) {}

Status HardwareServiceImpl::EnablePeripherals() {
  auto line = lines_.FindLine(kPeripheralsEnableLine);
  if (!line) {
    // A missing line gets a fixed message; other lookup errors keep their own text behind a
    // prefix.
    if (is(line.error(), ErrGpioLineNotFound)) return fail("GPIO17 could not be found");
    return fail(wrap(line.error(), "cannot enable peripherals"));
  }
  if (auto set = (*line)->SetOutput(0); !set)
    return fail(wrap(set.error(), "cannot enable peripherals"));
  return ok();
}

}  // namespace zorian::service::buses
