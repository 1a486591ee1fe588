#pragma once
// The front panel's SPI link: an SPI device plus the data/command line (low
// while command bytes are clocked, high for pixel data) and the panel's reset
// line. Used by one driver from the agent's single task; not thread-safe.

#include <memory>
#include <span>
#include <string>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/spi/device.h"

namespace zorian::display {

// Where the panel sits on the gateway's board: SPI 1, chip select CE2.
inline constexpr int kPanelSpiPort = 1;
inline constexpr int kPanelSpiChipSelect = 2;

struct LinkPins {
  std::string dataCommand = "GPIO13";
  std::string reset = "GPIO6";
};

class SpiLink {
 public:
  // Finds the two lines and resets the panel: reset driven low and at once
  // high again (the controllers need no hold time at this clock).
  static Result<std::unique_ptr<SpiLink>> Open(std::shared_ptr<spi::Device> device,
                                               GpioLines& lines, const LinkPins& pins = {});
  // The board's panel: spidev 1.2 under `devRoot` at 8 MHz, mode 0. A missing
  // device is an error.
  static Result<std::unique_ptr<SpiLink>> OpenBoard(GpioLines& lines,
                                                    const std::string& devRoot = "/dev");

  Status Command(std::span<const uint8_t> bytes);
  Status Data(std::span<const uint8_t> bytes);
  // Closes the SPI device and lets go of the two lines; later writes fail.
  Status Close();
  bool Closed() const { return device_ == nullptr; }

 private:
  SpiLink(std::shared_ptr<spi::Device> device, std::shared_ptr<GpioLine> dataCommand,
          std::shared_ptr<GpioLine> reset)
      : device_(std::move(device)),
        dataCommand_(std::move(dataCommand)),
        reset_(std::move(reset)) {}
  Status write(int dataCommandLevel, std::span<const uint8_t> bytes);

  std::shared_ptr<spi::Device> device_;  // null once closed
  std::shared_ptr<GpioLine> dataCommand_;
  std::shared_ptr<GpioLine> reset_;
};

}  // namespace zorian::display
