/*
 * Runs the display agent from start-up to the menu. init_service has to come first: it creates the
 * logger, system helper, display, user interface and core client that the other methods
 * dereference, and its later steps use what the earlier ones found. run_main_program then shows
 * the start-up screens once and repeats the menu, where each option calls one handler. Handlers
 * ask through askYes, act through ipc_ or system_ and show many refusals on the panel, while a
 * fault they return passes through TRY and ends the loop.
 */
#include "display/app/zorian_display_app.h"

#include <fmt/format.h>

#include <ostream>
#include <sstream>

#include "display/app/agent_config.h"
#include "display/device/crypto_device.h"
#include "display/device/zorian_crypto_device.h"
#include "display/oled/ssd1309.h"
#include "display/oled/ssd1325.h"
#include "display/ui/ui_menu.h"

namespace zorian::display {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTestingInternet = "Testing\ninternet connection...";

// Cuts blanks at both ends and keeps those inside: " a b\r\n" becomes "a b", and text of blanks
// alone becomes empty. The external address goes through here before it is put into a screen.
std::string trim(std::string text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Result<std::string> AccessPointPassphrase(crypto::RandomSource& random) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string passphrase;
  // One draw may give fewer than eight characters when bytes are refused, so drawing goes on until
  // eight are there; surplus bytes of the last draw are skipped. An error of the source ends the
  // function without a partial passphrase.
  while (passphrase.size() < 8) {
    auto bytes = TRY(random.Bytes(8));
    for (unsigned char byte : bytes) {
      if (byte >= kLimit || passphrase.size() == 8) continue;
      passphrase += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return passphrase;
}

AgentSettings AgentSettings::Gateway(const std::string& root) {
  AgentSettings settings;
  settings.coreUrl = config::api_com_root_url;
  settings.configFile = root + config::CONFIG_FILE_PATH;
  settings.pingTestHost = config::PING_TEST_HOST;
  settings.updateServer = config::UPDATE_SERVER;
  settings.supportServer = config::SUPPORT_SERVER;
  settings.utilities.externalIpServiceUrl = config::EXTERNAL_IP_SERVICE_URL;
  // Puts root in front of the default path that CETestSettings brings along, so the default has to
  // be read before it is replaced.
  settings.ceTests.stateFile = root + settings.ceTests.stateFile;
  settings.ceTests.scriptsPath = config::ScriptsPath();
  return settings;
}

// Stores its arguments and touches no hardware; logger_, system_, display_, ui_ and ipc_ stay null
// until init_service.
ZorianDisplayApp::ZorianDisplayApp(AgentBoard board, AgentSettings settings)
    : board_(std::move(board)), settings_(std::move(settings)) {}

ZorianDisplayApp::~ZorianDisplayApp() = default;

Status ZorianDisplayApp::init_service() {
  InitDefaultLogger(APP_NAME, settings_.logger);
  logger_ = &DefaultLogger();
  system_ = std::make_unique<SystemUtilities>(board_.runner, board_.network, *logger_,
                                              settings_.utilities);
  // A first value from the system. readIdentity replaces it when the secure element answers and
  // leaves it in place otherwise, so the order of the two matters.
  serialNumber_ = system_->GetSerialNumber();
  firmwareVersion_ = system_->GetZorianFirmwareVersion();
  readIdentity();
  readConfiguration();
  // Needs displayType_ from readIdentity. The user interface below is built on the open display,
  // so it has to come after.
  TRY(openDisplay());
  auto ui = TRY_WRAP(
      UIWrapper::Create(*display_, board_.gpio, board_.network, board_.sleeper, settings_.ui),
      "user interface");
  ui_ = std::move(ui);
  if (settings_.screenObserver) ui_->SetScreenObserver(settings_.screenObserver);
  ipc_ = std::make_unique<ipc::ZorianIPC>(settings_.coreUrl, board_.http, *logger_,
                                          settings_.ipcTimeouts);
  return ok();
}

void ZorianDisplayApp::readIdentity() {
  // TRY returns from the lambda and not from readIdentity, so a failure to open the device and a
  // failure to read it end in the same fallback below.
  auto read = [&]() -> Result<ZorianInfo> {
    auto device = TRY(CryptoDevice::Open(board_.i2c));
    std::ostringstream unused;
    return ZorianCryptoDevice(*device, unused).ReadDeviceInfo();
  };
  auto info = read();
  if (!info) {
    // displayType_ keeps its default "ssd1325" here and serialNumber_ the system's value, so
    // start-up goes on without the chip.
    hardwareRevision_ = "5";
    logger_->LogInfo("cannot connect to ATECC, assuming HWRev 5");
    logger_->LogError(info.error().message());
    return;
  }
  hardwareRevision_ = info->hardwareRevision;
  displayType_ = info->displayType;
  logger_->LogInfo("connected to ATECC, HW " + hardwareRevision_ + ", display " + displayType_);
  serialNumber_ = ShownSerialNumber(info->serialNumber);
}

void ZorianDisplayApp::readConfiguration() {
  auto loaded = config::LoadDisplayConfig(settings_.configFile);
  // A file that cannot be loaded is logged and leaves both switches off; start-up goes on.
  if (!loaded) {
    logger_->LogError("Error loading configuration: " + loaded.error().message());
    return;
  }
  // Problems with single values do not discard the rest: with "CETestEnabled = maybe" and
  // "DisplayTestMode = 1", the first is logged and stays false, the second becomes true.
  for (const auto& problem : loaded->problems)
    logger_->LogError("Error loading configuration: " + problem);
  ceTestEnabled_ = loaded->ceTestEnabled;
  displayTestMode_ = loaded->displayTestMode;
}

Status ZorianDisplayApp::openDisplay() {
  // A copy, so the fallback changes the driver alone. displayType_ keeps the recorded text, and
  // ShowStartUp goes by that: an unknown type runs on the ssd1325 driver but gets the pictures of
  // the other display.
  std::string driver = displayType_;
  if (driver != "ssd1325" && driver != "ssd1309") {
    logger_->LogError(fmt::format("unknown display '{}' ({}), defaulting to ssd1325", displayType_,
                                  displayType_.size()));
    driver = "ssd1325";
  }
  // The link is made for the driver finally chosen, after the fallback, and its ownership then
  // moves into the display.
  auto link = TRY_WRAP(board_.openPanel(driver), "display link");
  if (driver == "ssd1309") {
    display_ = TRY(SSD1309::Open(std::move(link)));
  } else {
    display_ = TRY(SSD1325::Open(std::move(link)));
  }
  return ok();
}

void ZorianDisplayApp::Shutdown() {
  // The check allows a call after an init_service that failed before the display was open.
  if (display_) (void)display_->Close();
}

Status ZorianDisplayApp::run_main_program() {
  logger_->LogInfo("Display module v." + firmwareVersion_ + " started");
  TRY(ShowStartUp());
  while (true) TRY(ShowMainMenu());
}

std::string ZorianDisplayApp::NetworkText() {
  // An interface that is up but has no IPv4 address still gets its "Up", with nothing in the
  // address's place.
  auto line = [&](const char* label, const char* name) {
    if (!board_.network.IsNetworkInterfaceUp(name)) return std::string(label) + "Down";
    return std::string(label) + board_.network.GetNetworkInterfaceIpv4(name).value_or("") + " Up";
  };
  return line("LAN:  ", "eth0") + "\n" + line("WiFi: ", "wlan0");
}

std::string ZorianDisplayApp::externalIp() { return trim(system_->GetExternalIp().value_or("")); }

Status ZorianDisplayApp::ShowStartUp() {
  const bool colour = displayType_ == "ssd1325";
  // Test mode skips the pictures and the version screen, eight seconds in total, and starts at
  // "Initializing...".
  if (!displayTestMode_) {
    TRY(ui_->DisplayImage(colour ? "zoTreeNeg.png" : "zoTreeMono.png", 3s));
    TRY(ui_->DisplayImage(colour ? "zoEmpty.png" : "zoFilled.png", 2s));
    TRY(ui_->DisplayInfo(
        "zoRIAN Software " + firmwareVersion_ + "\nSN:" + serialNumber_ + "\n" + NetworkText(),
        3s));
  }
  TRY(ui_->DisplayInfo("Initializing..."));
  int waited = 0;
  // Asks at once and then after each second, with no upper limit, since the menu's handlers depend
  // on the core. waited counts the pauses: a core ready at the fourth request gives "API ready
  // after 3 seconds".
  while (!ipc_->get_health()) {
    logger_->LogInfo(fmt::format("waiting for API: {} seconds", waited));
    board_.sleeper.Sleep(1s);
    ++waited;
  }
  logger_->LogInfo(fmt::format("API ready after {} seconds", waited));

  auto accessPoint = ipc_->access_point_get_status();
  // An access point that is already up takes the place of the internet test; its screen stays
  // until the user stops it.
  if (accessPoint.is_up) return accessPointScreen(accessPoint);

  TRY(ui_->DisplayInfo(kTestingInternet));
  // The result screen repeats the question's text, so the outcome appears to be added below it.
  std::string result = kTestingInternet;
  if (system_->TestInternetAccess(settings_.pingTestHost))
    result += "\nOK\nExternal IP: " + externalIp();
  else
    result += "\nFAILED";
  return ui_->DisplayInfo(result, 3s);
}

// The order is tied to the handlers table in ShowMainMenu, where position i here runs handler i.
// "CE Tests" comes last so that leaving it out moves no other entry.
std::vector<std::string> ZorianDisplayApp::MainMenuEntries() const {
  std::vector<std::string> entries{"Network status", "zoRIAN info",    "Update",
                                   "SSH tunnel",     "Wifi AP wizard", "Network reset",
                                   "Factory reset",  "zoRIAN reboot",  "Stop zoRIAN"};
  if (ceTestEnabled_) entries.emplace_back("CE Tests");
  return entries;
}

Status ZorianDisplayApp::ShowMainMenu() {
  using Handler = Status (ZorianDisplayApp::*)();
  // Has to stay in step with MainMenuEntries. The table holds ten handlers for nine or ten
  // entries, so with the CE tests disabled the last one is not reached.
  static const Handler handlers[] = {
      &ZorianDisplayApp::networkStatus,
      &ZorianDisplayApp::identity,
      &ZorianDisplayApp::update,
      &ZorianDisplayApp::supportSession,
      &ZorianDisplayApp::accessPointWizard,
      &ZorianDisplayApp::networkReset,
      &ZorianDisplayApp::factoryReset,
      &ZorianDisplayApp::reboot,
      &ZorianDisplayApp::halt,
      &ZorianDisplayApp::ceTests,
  };
  UIMenu menu(*ui_, "Select option:");
  auto entries = MainMenuEntries();
  // The handler is copied into the option when it is added, so the option does not depend on i
  // later. Entry 2, "Update", for instance, gets &ZorianDisplayApp::update.
  for (size_t i = 0; i < entries.size(); ++i)
    menu.AddOption(entries[i], [this, handler = handlers[i]] { return (this->*handler)(); });
  TRY(menu.Show());
  return ok();
}

Result<bool> ZorianDisplayApp::askYes(const std::string& message) {
  // A result other than the right key counts as No, including a dialog that ends because the
  // screen saver came on. Questions before destructive steps rely on this.
  return TRY(ui_->DisplayDialog(message, "No", "Yes")) == Key::Right;
}

Status ZorianDisplayApp::networkStatus() {
  // Shows the local state before the internet test, which may take a while.
  TRY(ui_->DisplayInfo(NetworkText()));
  // Tested once for each visit, whereas the loop reads the interfaces and the external address
  // again for each redraw.
  const bool reachable = system_->TestInternetAccess(settings_.pingTestHost);
  while (true) {
    std::string text = NetworkText();
    text += reachable ? "\nExternal IP: " + externalIp() : "\nInternet: unreachable";
    if (TRY(ui_->DisplayDialog(text, "", "Back")) == Key::Right) return ok();
  }
}

Status ZorianDisplayApp::identity() {
  TRY(ui_->DisplayDialog("SN: " + serialNumber_ + "\nFW: " + firmwareVersion_ + "\nHW Rev: " +
                             hardwareRevision_ + "\nUp: " + system_->GetUptimeSince() + "\n",
                         "", "Back"));
  return ok();
}

Status ZorianDisplayApp::update() {
  TRY(ui_->DisplayInfo(kTestingInternet));
  // Tests the update server itself, not the general ping host, because that is the one the update
  // needs.
  if (!system_->TestInternetAccess(settings_.updateServer)) {
    TRY(ui_->DisplayDialog("Internet connection\nis not available.\nUpdate aborted.", "", "Back"));
    return ok();
  }
  auto check = ipc_->update_check();
  if (!check) {
    TRY(ui_->DisplayDialog("Error while updating.", "", "Back"));
    return ok();
  }
  // The versions are shown but not compared, so an update is offered even when both are "1.4.0".
  if (!TRY(askYes("Local  version: " + check->currentVersion +
                  "\nServer version: " + check->newVersion + "\nUpdate firmware?")))
    return ok();
  TRY(ui_->DisplayInfo("Updating..."));
  if (!ipc_->update_perform()) {
    TRY(ui_->DisplayDialog("Error while updating.", "", "Back"));
    return ok();
  }
  TRY(ui_->DisplayDialog("Successfully\nupdated.", "", "Ok"));
  return ok();
}

Status ZorianDisplayApp::supportSession() {
  if (!TRY(askYes("Open Support\nSession?"))) return ok();
  TRY(ui_->DisplayInfo(kTestingInternet));
  if (!system_->TestInternetAccess(settings_.supportServer)) {
    TRY(ui_->DisplayDialog("Internet connection\nis not available.\nSession aborted.", "", "Back"));
    return ok();
  }
  TRY(ui_->DisplayInfo("Opening tunnel..."));
  auto session = ipc_->start_support_session();
  if (!session) {
    TRY(ui_->DisplayDialog("Could not create\nsupport session.", "", "Back"));
    return ok();
  }
  // Other keys draw the dialog again, so the session stays open and its ID readable until "Close"
  // is pressed.
  while (TRY(ui_->DisplayDialog("Session started\nSession ID:\n" + session->sessionId, "",
                                "Close")) != Key::Right) {
  }
  (void)ipc_->stop_support_session();
  return ok();
}

std::string ZorianDisplayApp::AccessPointSsid() const {
  // For "4D5E6F" this is "5E6F". The size check matters because substr throws when it starts
  // beyond the end; a number of two characters or fewer gives an empty middle.
  std::string middle = serialNumber_.size() > 2 ? serialNumber_.substr(2, 4) : "";
  return std::string(config::AP_SSID_PREFIX) + "-" + middle;
}

Status ZorianDisplayApp::accessPointWizard() {
  if (!TRY(askYes("Enable WiFi\nAccess Point?"))) return ok();
  // Handled here instead of with TRY, so a failed random source costs the user a message and not
  // the whole agent.
  auto passphrase = AccessPointPassphrase(board_.random);
  if (!passphrase) {
    // No passphrase that nobody can guess: no access point.
    logger_->LogError("access point passphrase: " + passphrase.error().message());
    TRY(ui_->DisplayDialog("Could not start\nAccess Point.", "", "Back"));
    return ok();
  }
  TRY(ui_->DisplayInfo("Starting AP..."));
  (void)ipc_->access_point_turn_on(AccessPointSsid(), *passphrase);
  // Gives the access point time to start before the core is asked for its status.
  board_.sleeper.Sleep(5s);
  // Shows the name and password that the core reports, not the ones sent to it.
  return accessPointScreen(ipc_->access_point_get_status());
}

Status ZorianDisplayApp::accessPointScreen(const ipc::APStatus& status) {
  logger_->LogDebug(fmt::format("AP status {} {}", status.is_up, status.ssid));
  while (true) {
    // Built again for each redraw, so an address that wlan0 gets late appears after a key press.
    std::string text = "AP started\nSSID: " + status.ssid +
                       "\nIP:   " + board_.network.GetNetworkInterfaceIpv4("wlan0").value_or("") +
                       "\nPass: " + status.password;
    if (TRY(ui_->DisplayDialog(text, "", "Stop")) == Key::Right) break;
  }
  TRY(ui_->DisplayInfo("Stopping AP..."));
  (void)ipc_->access_point_turn_off();
  board_.sleeper.Sleep(2s);
  return ok();
}

Status ZorianDisplayApp::networkReset() {
  if (!TRY(askYes("Reset LAN settings\nto IP from DHCP?"))) return ok();
  // Collects the faults of the screens in one result, so they are logged below. A refusal by the
  // core is not such a fault: it shows its message and comes back as success if the screen could
  // be drawn.
  auto steps = [&]() -> Status {
    if (!ipc_->network_reset_to_dhcp()) return ui_->DisplayInfo("Network Reset Error");
    TRY(ui_->DisplayInfo("Restarting zoRIAN"));
    return ui_->DisplayInfo("Success", 3s);
  };
  if (auto done = steps(); !done) {
    logger_->LogError("Error resetting network settings " + done.error().message());
    return ui_->DisplayInfo("Network Reset Error");
  }
  return ok();
}

Status ZorianDisplayApp::factoryReset() {
  auto steps = [&]() -> Status {
    if (!TRY(askYes("Reset zoRIAN\nto factory settings?\nAll data will be lost!"))) return ok();
    if (!TRY(askYes("Are you sure?\nAll data will be lost."))) return ok();
    // A refused reset returns to the menu without a message.
    if (ipc_->perform_factory_reset()) system_->Reboot();
    return ok();
  };
  // A fault of the dialogs is logged and not passed on, so it does not end the menu loop.
  if (auto done = steps(); !done) logger_->LogError(done.error().message());
  return ok();
}

Status ZorianDisplayApp::reboot() {
  if (TRY(askYes("Reboot zoRIAN?\nThis may take up to\n30 seconds."))) system_->Reboot();
  return ok();
}

Status ZorianDisplayApp::halt() {
  if (TRY(askYes("Stop zoRIAN?\nThis will let you turn\nthe power off safely"))) system_->Halt();
  return ok();
}

Status ZorianDisplayApp::ceTests() {
  // Built anew for each visit, so the module object keeps nothing from one visit to the next.
  CETestModule tests(*ui_, board_.runner, board_.gpio, *system_, *logger_, board_.sleeper,
                     board_.out, settings_.ceTests);
  return tests.loop();
}

}  // namespace zorian::display
