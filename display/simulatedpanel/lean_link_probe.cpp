// A program of the display drivers, the user interface and the simulated
// panel alone, so that the shared libraries they bring along can be read with
// ldd. Given a path it starts an SSD1325 on a simulated panel, shows the tree
// picture and saves the panel's picture there.

#include <cstdio>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/oled/ssd1325.h"
#include "display/simulatedpanel/simulated_panel.h"
#include "display/ui/ui_wrapper.h"

namespace {
struct NoNetwork : zorian::display::NetworkInterfaces {
  zorian::display::InterfaceState State(const std::string&) override { return {}; }
};
}  // namespace

int main(int argc, char** argv) {
  using namespace zorian;
  if (argc < 2) return 0;
  SimulatedGpioLines lines;
  auto panel = display::SimulatedPanel::Attach(display::PanelController::SSD1325, lines,
                                               {.pngPath = argv[1]});
  auto link = display::SpiLink::Open(panel->NewDevice(), lines);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().message().c_str());
    return 2;
  }
  auto oled = display::SSD1325::Open(std::move(*link));
  if (!oled) {
    std::fprintf(stderr, "%s\n", oled.error().message().c_str());
    return 2;
  }
  NoNetwork network;
  display::RealSleeper sleeper;
  auto ui = display::UIWrapper::Create(**oled, lines, network, sleeper);
  if (!ui) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    return 2;
  }
  if (auto shown = (*ui)->DisplayImage("zoTreeNeg.png"); !shown) {
    std::fprintf(stderr, "%s\n", shown.error().message().c_str());
    return 2;
  }
  return panel->LastSaveError().empty() ? 0 : 1;
}
