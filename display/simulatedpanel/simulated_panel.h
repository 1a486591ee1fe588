#pragma once
// A front-panel display in memory for the simulated board and for tests. It
// sits on the far end of a simulated SPI device and watches the simulated
// data/command and reset lines, and decodes what it receives as its
// controller does: bytes clocked while the data/command line is low are
// commands (with their argument bytes, also across transfers), bytes clocked
// while it is high go to display memory through the address window (SSD1325:
// column and row window, two pixels per byte; SSD1309: column and page
// window, eight rows per byte); a low reset line returns the controller to
// its power-on registers and makes it deaf until the line rises.
//
// The picture is the visible part of display memory as the board's panel
// shows it once started: the start-up's re-map, offset and scan direction
// are the board's wiring, so memory row r is picture row r and memory column
// c holds picture columns 2c and 2c+1 (SSD1325) or column c (SSD1309). The
// SSD1325's nibble re-map bit decides which nibble is the left pixel. The
// panel saves the picture as an 8-bit grey PNG whenever it changes, if asked.
//
// Thread-safe: one lock guards all state; SPI transfers arrive under the
// device's lock, line changes on the thread that drives the line.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "core/pkg/spi/simulated_device.h"
#include "display/simulatedpanel/grey_png.h"

namespace zorian::display {

enum class PanelController { SSD1325, SSD1309 };

struct PanelOptions {
  std::string dataCommandLine = "GPIO13";
  std::string resetLine = "GPIO6";
  // Where the picture is saved on every change; empty saves nothing.
  std::string pngPath;
};

// One thing the panel saw, in order.
struct PanelEvent {
  enum class Kind { ResetLow, ResetHigh, Command, Data };
  Kind kind;
  std::vector<uint8_t> bytes;  // one SPI transfer's bytes; empty for resets
  bool operator==(const PanelEvent&) const = default;
};

class SimulatedPanel : public spi::Peripheral, public std::enable_shared_from_this<SimulatedPanel> {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;

  // A panel watching the two lines of `lines`.
  static std::shared_ptr<SimulatedPanel> Attach(PanelController controller,
                                                SimulatedGpioLines& lines,
                                                PanelOptions options = {});
  ~SimulatedPanel() override;

  // A new SPI device whose far end is this panel (the board's spidev 1.2).
  std::shared_ptr<spi::SimulatedDevice> NewDevice(spi::Settings settings = {});

  void Receive(std::span<const uint8_t> write, std::span<uint8_t> read) override;

  PanelController Controller() const { return controller_; }
  bool DisplayOn() const;
  int Contrast() const;
  // Display memory at each visible pixel, row-major: the grey level 0 to 15
  // (SSD1325) or 0 and 1 (SSD1309), whether the panel is on or not.
  std::vector<uint8_t> Memory() const;
  // What the panel shows: memory through the display mode, 0 to 255, all
  // dark while the panel is off.
  GreyImage Picture() const;
  Status SavePng(const std::string& path) const;
  // The last failure to save the picture to PNG; empty when none.
  std::string LastSaveError() const;

  std::vector<PanelEvent> Events() const;
  // Command bytes received so far, joined.
  std::vector<uint8_t> CommandBytes() const;
  // Command opcodes the controller does not know, in order.
  std::vector<uint8_t> UnknownCommands() const;
  void ClearEvents();

  class Model;  // the controller: command decoder and display memory

 private:
  SimulatedPanel(PanelController controller, PanelOptions options);
  void dataCommandChanged(int level);
  void resetChanged(int level);
  GreyImage pictureLocked() const;
  void saveIfChanged();

  const PanelController controller_;
  const PanelOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<Model> model_;
  int dataCommand_ = 0;
  bool inReset_ = false;
  std::vector<PanelEvent> events_;
  GreyImage saved_;
  std::string saveError_;
};

}  // namespace zorian::display
