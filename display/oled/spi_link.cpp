/*
 * Finds the panel's lines, pulses its reset and sends bytes with the data/command line set to
 * match. The link counts as open while it holds a device.
 */
#include "display/oled/spi_link.h"

#include "core/pkg/spi/linux_device.h"

namespace zorian::display {

Result<std::unique_ptr<SpiLink>> SpiLink::Open(std::shared_ptr<spi::Device> device,
                                               GpioLines& lines, const LinkPins& pins) {
  // Both lines are looked up before reset is driven, so a missing one fails without disturbing the
  // panel.
  auto dataCommand = TRY_WRAP(lines.FindLine(pins.dataCommand), "display data/command line");
  auto reset = TRY_WRAP(lines.FindLine(pins.reset), "display reset line");
  TRY_WRAP(reset->SetOutput(0), "display reset");
  TRY_WRAP(reset->SetOutput(1), "display reset");
  return std::unique_ptr<SpiLink>(
      new SpiLink(std::move(device), std::move(dataCommand), std::move(reset)));
}

Result<std::unique_ptr<SpiLink>> SpiLink::OpenBoard(GpioLines& lines, const std::string& devRoot) {
  auto path = spi::DevicePath(kPanelSpiPort, kPanelSpiChipSelect, devRoot);
  auto device = TRY_WRAP(spi::LinuxDevice::Open(path), "opening the display");
  return Open(std::move(device), lines);
}

Status SpiLink::Command(std::span<const uint8_t> bytes) { return write(0, bytes); }

Status SpiLink::Data(std::span<const uint8_t> bytes) { return write(1, bytes); }

Status SpiLink::write(int dataCommandLevel, std::span<const uint8_t> bytes) {
  if (!device_) return fail("display link is closed");
  if (bytes.empty()) return ok();
  // Set before the write, because the panel tells commands from pixel data by this level.
  TRY_WRAP(dataCommand_->SetOutput(dataCommandLevel), "display data/command line");
  return device_->Write(bytes);
}

Status SpiLink::Close() {
  if (!device_) return ok();
  // Moved out first, so the link is closed and its lines released even if the device's own Close
  // fails.
  auto device = std::move(device_);
  device_ = nullptr;
  dataCommand_.reset();
  reset_.reset();
  return device->Close();
}

}  // namespace zorian::display
