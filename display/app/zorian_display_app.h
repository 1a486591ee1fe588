#pragma once
// The display agent: start-up (identity from the secure element,
// configuration, display driver, user interface, core client), the start-up
// screens, the main menu and the handler of each entry. It changes the
// gateway only through the core's local API and a few system commands.
//
// Everything outside the program (GPIO lines, I2C buses, the panel's SPI
// link, programs, network state, the clock, the core, the random source) is
// handed in, so the simulated board and tests run the same code as the
// gateway. One task runs the whole agent; not thread-safe.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/i2c/bus.h"
#include "core/pkg/loopbackclient/client.h"
#include "core/pkg/process/process_runner.h"
#include "display/cetest/ce_test_module.h"
#include "display/ipc/zorian_ipc.h"
#include "display/log/logger.h"
#include "display/oled/oled_display.h"
#include "display/oled/spi_link.h"
#include "display/system/network.h"
#include "display/system/utilities.h"
#include "display/ui/ui_wrapper.h"

namespace zorian::display {

// What the program finds on its board; the references must outlive the app.
struct AgentBoard {
  GpioLines& gpio;
  const i2c::Registry& i2c;
  // The panel's SPI link, for the driver chosen ("ssd1325" or "ssd1309"):
  // on the gateway spidev 1.2 whatever the driver, on the simulated board a
  // panel with that controller.
  std::function<Result<std::unique_ptr<SpiLink>>(const std::string& driver)> openPanel;
  ProcessRunner& runner;
  Network& network;
  Sleeper& sleeper;
  loopback::Client& http;
  crypto::RandomSource& random;
  // Where the access-point test menu writes its settings.
  std::ostream& out;
};

struct AgentSettings {
  std::string coreUrl;
  std::string configFile;
  std::string pingTestHost;
  std::string updateServer;
  std::string supportServer;
  UtilitiesSettings utilities;
  CETestSettings ceTests;
  ipc::IpcTimeouts ipcTimeouts;
  LoggerOptions logger;
  UiSettings ui;
  // Called with each screen drawn (the simulated board, tests).
  ScreenObserver screenObserver;

  // The gateway's settings, with the configuration file and the state file
  // below `root` ("" on the gateway).
  static AgentSettings Gateway(const std::string& root = "");
};

class ZorianDisplayApp {
 public:
  ZorianDisplayApp(AgentBoard board, AgentSettings settings);
  ~ZorianDisplayApp();

  // Prepares everything in order: logger, identity, configuration, display,
  // user interface, core client. Fails only when the display or the user
  // interface cannot be had.
  Status init_service();
  // The start-up screens, then the main menu for ever; returns only with a
  // fault that no handler caught.
  Status run_main_program();

  // The start-up screens up to the first showing of the menu.
  Status ShowStartUp();
  // The main menu once, from its first entry, and the chosen handler.
  Status ShowMainMenu();
  std::vector<std::string> MainMenuEntries() const;
  // "LAN:  <address> Up\nWiFi: Down" and the like.
  std::string NetworkText();
  // The access point's name for the wizard: prefix, "-", the serial
  // number's third to sixth characters.
  std::string AccessPointSsid() const;
  // Display off and cleared; at process end.
  void Shutdown();

  const std::string& SerialNumber() const { return serialNumber_; }
  const std::string& FirmwareVersion() const { return firmwareVersion_; }
  const std::string& HardwareRevision() const { return hardwareRevision_; }
  const std::string& DisplayType() const { return displayType_; }
  bool CETestEnabled() const { return ceTestEnabled_; }
  bool DisplayTestMode() const { return displayTestMode_; }

 private:
  Result<bool> askYes(const std::string& message);
  std::string externalIp();
  void readIdentity();
  void readConfiguration();
  Status openDisplay();

  Status networkStatus();
  Status identity();
  Status update();
  Status supportSession();
  Status accessPointWizard();
  Status accessPointScreen(const ipc::APStatus& status);
  Status networkReset();
  Status factoryReset();
  Status reboot();
  Status halt();
  Status ceTests();

  AgentBoard board_;
  AgentSettings settings_;
  Logger* logger_ = nullptr;
  std::unique_ptr<SystemUtilities> system_;
  std::unique_ptr<OledDisplay> display_;
  std::unique_ptr<UIWrapper> ui_;
  std::unique_ptr<ipc::ZorianIPC> ipc_;

  std::string serialNumber_;
  std::string firmwareVersion_;
  std::string hardwareRevision_ = "5";
  std::string displayType_ = "ssd1325";
  bool ceTestEnabled_ = false;
  bool displayTestMode_ = false;
};

// Eight lower-case letters and digits, each drawn evenly from `random`.
Result<std::string> AccessPointPassphrase(crypto::RandomSource& random);

}  // namespace zorian::display
