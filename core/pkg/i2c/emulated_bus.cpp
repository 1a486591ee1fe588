/*
 * Routes each transfer to the device attached at its address, under one mutex that also covers
 * attaching and detaching. Openers made here give out the same bus object each time.
 */
#include "core/pkg/i2c/emulated_bus.h"

namespace zorian::i2c {

Status EmulatedBus::Attach(uint16_t address, std::shared_ptr<Device> device) {
  if (address > 0x7f) return failf("{}: invalid 7-bit address {:#x}", name_, address);
  if (!device) return failf("{}: no device to attach at {:#x}", name_, address);
  std::lock_guard lock(mu_);
  // emplace leaves an attached device in place, so replacing one takes a Detach first.
  if (!devices_.emplace(address, std::move(device)).second)
    return failf("{}: address {:#x} already in use", name_, address);
  return ok();
}

void EmulatedBus::Detach(uint16_t address) {
  std::lock_guard lock(mu_);
  devices_.erase(address);
}

Status EmulatedBus::Tx(uint16_t address, std::span<const uint8_t> write, std::span<uint8_t> read) {
  // Held during Transfer as well, so a device must not call back into this bus's Tx, Attach or
  // Detach.
  std::lock_guard lock(mu_);
  auto it = devices_.find(address);
  if (it == devices_.end()) return failf("{}: no device acknowledged at {:#x}", name_, address);
  return it->second->Transfer(write, read);
}

Status EmulatedBus::SetSpeed(uint32_t hertz) {
  if (hertz == 0) return failf("{}: invalid speed 0 Hz", name_);
  return ok();
}

Opener EmulatedBus::opener() {
  // Weak, so a registered opener does not keep the bus alive; the name is copied because the error
  // needs it after the bus is gone.
  std::weak_ptr<EmulatedBus> weak = weak_from_this();
  std::string name = name_;
  return [weak, name]() -> Result<std::shared_ptr<Bus>> {
    auto bus = weak.lock();
    if (!bus) return failf("{}: emulated bus no longer exists", name);
    return std::shared_ptr<Bus>(bus);
  };
}

}  // namespace zorian::i2c
