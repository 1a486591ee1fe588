/*
 * Runs a panel menu for radio emission tests, switches WiFi, Bluetooth and RS-485, and prints an
 * access point choice. loop() shows the top menu; below its EMC entry each step stores a choice in
 * params_ and calls the next step, down to parametersScreen, which starts the test. A start first
 * stops whatever test the state file names, then runs the radio tool command by command, records
 * the new state and waits in a dialog whose Stop key leads to stopSequence. The steps are nested
 * calls, so returning from one shows the menu above it again, and returnToTop_ unwinds them
 * together.
 */
#include "display/cetest/ce_test_module.h"

#include "display/ui/ui_menu.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <system_error>

namespace zorian::display {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kScriptTimeout{std::chrono::minutes(2)};
// Slept on each counter reading, so the refreshing dialog starts the tool at most five times a
// second.
constexpr milliseconds kCounterPace{200};

// Text of nothing but blanks returns early, so last is a valid position below. " state=idle\r"
// becomes "state=idle".
std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The channels offered for a test. The country matters on 2.4 GHz alone: at 20 MHz "US" gives 1,
// 6, 11 and every other code 1, 7, 13. On 5 GHz the 40 and 80 MHz numbers are the centres of the
// joined channels, such as 38 for 36 and 40, or 42 for 36 to 48.
std::vector<int> channels(int band, int width, const std::string& country) {
  if (band == 2) {
    if (width == 40)
      return country == "US" ? std::vector<int>{3, 6, 9} : std::vector<int>{3, 7, 11};
    return country == "US" ? std::vector<int>{1, 6, 11} : std::vector<int>{1, 7, 13};
  }
  if (width == 40) return {38, 110, 118, 159};
  if (width == 80) return {42, 106, 122, 155};
  return {36, 100, 116, 165};
}

// The tool words that set a rate on a band; nothing for a pair the menus
// never offer.
std::optional<std::vector<std::string>> rateCommand(int band, const std::string& rate) {
  // The band is part of the key because 11n20M and 11n40M exist on both: {2, "11n20M"} starts with
  // 2g_rate, {5, "11n20M"} with 5g_rate. A rate added to rateStep needs a row here, or
  // parametersScreen keeps the words of the rate chosen before.
  static const std::map<std::pair<int, std::string>, std::vector<std::string>> table = {
      {{2, "11b"}, {"2g_rate", "1"}},
      {{2, "11g"}, {"2g_rate", "6"}},
      {{2, "11n20M"}, {"2g_rate", "-h", "0", "-b", "20"}},
      {{2, "11n40M"}, {"2g_rate", "-h", "0", "-b", "40"}},
      {{5, "11a"}, {"5g_rate", "6"}},
      {{5, "11n20M"}, {"5g_rate", "-h", "0", "-b", "20"}},
      {{5, "11n40M"}, {"5g_rate", "-h", "0", "-b", "40"}},
      {{5, "VHT80"}, {"5g_rate", "-v", "0x1", "-b", "80"}},
  };
  auto found = table.find({band, rate});
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// ParametersText and sidebandStep share this test, so the screen shows a sideband letter in just
// the cases where the menu asked for one.
bool isSidebandBand(int band, int width) { return band == 2 && width == 40; }

}  // namespace

CETestModule::CETestModule(UIWrapper& ui, ProcessRunner& runner, GpioLines& lines,
                           SystemUtilities& system, Logger& logger, Sleeper& sleeper,
                           std::ostream& out, CETestSettings settings)
    : ui_(ui),
      runner_(runner),
      lines_(lines),
      system_(system),
      logger_(logger),
      sleeper_(sleeper),
      out_(out),
      settings_(std::move(settings)) {}

// Shows the top menu again after each finished entry. It ends when Show gives false, or with an
// error that TRY hands to the caller.
Status CETestModule::loop() {
  while (true) {
    UIMenu menu(ui_, "Select test mode:");
    menu.AddOption("EMC compliance", [this] { return emcMenu(); });
    menu.AddOption("WiFi Disable",
                   [this] { return hardwareScript("Disable WiFi", "hw_wifi_off"); });
    menu.AddOption("WiFi Enable", [this] { return hardwareScript("Enable WiFi", "hw_wifi_on"); });
    menu.AddOption("Bluetooth Disable",
                   [this] { return hardwareScript("Disable Bluetooth", "hw_bluetooth_off"); });
    menu.AddOption("Bluetooth Enable",
                   [this] { return hardwareScript("Enable Bluetooth", "hw_bluetooth_on"); });
    // The number is the level driven on the enable line, which is active low: 1 disables, 0
    // enables.
    menu.AddOption("RS-485 Disable", [this] { return rs485("Disable RS-485", 1, "Disabled."); });
    menu.AddOption("RS-485 Enable", [this] { return rs485("Enable RS-485", 0, "Enabled."); });
    menu.AddOption("Access Point run", [this] { return accessPointMenu(); });
    menu.AddOption("End of tests");
    if (!TRY(menu.Show())) return ok();
  }
}

// Loads state_ from the first line of the state file. When the file can't be opened or the line
// has no "=", the problem is logged and state_ keeps its former value, so callers go on with what
// this process last knew.
void CETestModule::ReadState() {
  std::ifstream in(settings_.stateFile);
  if (!in) {
    std::error_code error(errno, std::generic_category());
    logger_.LogError("Error reading wl status: " + settings_.stateFile + ": " + error.message());
    return;
  }
  std::string line;
  std::getline(in, line);
  line = trim(line);
  auto equals = line.find('=');
  if (equals == std::string::npos) {
    logger_.LogError("Error reading wl status: no \"=\" in \"" + line + "\"");
    return;
  }
  // The word between the first "=" and a second one, if any.
  std::string rest = line.substr(equals + 1);
  // For "state=pkteng_tx" rest has no further "=", find gives npos and substr takes it whole;
  // "state=idle=x" would give "idle".
  state_ = rest.substr(0, rest.find('='));
}

// Replaces the state file with a single "state=..." line, the form ReadState parses. Failures are
// logged and not returned, so a test goes on without the file.
void CETestModule::WriteState(const std::string& state) {
  std::error_code error;
  // The error is dropped here because a missing directory also makes the open below fail, and that
  // is logged.
  std::filesystem::create_directories(std::filesystem::path(settings_.stateFile).parent_path(),
                                      error);
  std::ofstream out(settings_.stateFile, std::ios::trunc);
  if (out) out << "state=" << state << "\n";
  // Flushing before the check brings out write errors that would otherwise stay in the buffer
  // until the destructor, where nobody sees them.
  out.flush();
  if (!out) {
    std::error_code cause(errno, std::generic_category());
    logger_.LogError("Error writing wl status: " + settings_.stateFile + ": " + cause.message());
  }
  // Set even after a failed write, so that stopSequence can still tell from memory which test is
  // running.
  state_ = state;
}

// The sideband letter is joined to the width: channel 7 at 40 MHz with sideband -1 reads "Channel:
// 7, Width: 40L". A power of -1 stands for the default and reads "auto".
std::string CETestModule::ParametersText() const {
  std::string sideband;
  if (isSidebandBand(params_.band, params_.width)) sideband = params_.sideband < 0 ? "L" : "H";
  std::string power = params_.power == -1 ? "auto" : std::to_string(params_.power);
  return fmt::format(
      "Band: {}, Country: {}\nChannel: {}, Width: {}{}\nPwr: {}, Rate: {}\nStart the test?",
      params_.band, params_.country, params_.channel, params_.width, sideband, power, params_.rate);
}

// Shared loop of the parameter steps. A chosen entry runs the deeper steps inside Show; when they
// return, this menu is shown again, so after a test the user lands on the last menu that was
// offered. With navigation set, the menu also gets the jump to the top.
Status CETestModule::parameterMenu(const std::string& title, std::vector<Entry> entries,
                                   bool navigation) {
  while (true) {
    UIMenu menu(ui_, title);
    for (auto& entry : entries) menu.AddOption(entry.text, entry.handler);
    if (navigation) {
      menu.AddOption("Back 1 Level");
      menu.AddOption("Go to Top Menu", [this] {
        returnToTop_ = true;
        return ok();
      });
    } else {
      menu.AddOption("Back");
    }
    if (!TRY(menu.Show())) return ok();
    // Each nested parameterMenu leaves here in turn while the flag is set, which takes the user
    // back to the EMC test list. chooseTest clears the flag at the end.
    if (returnToTop_) return ok();
  }
}

// The script name is appended to scriptsPath as it is, so that setting has to end with a slash. A
// script that can't be run is logged, and the restart follows all the same.
Status CETestModule::hardwareScript(const std::string& title, const std::string& script) {
  TRY(ui_.AppendAndScrollDisplay(title));
  auto ran = runner_.Run({.argv = {settings_.scriptsPath + script}, .timeout = kScriptTimeout});
  if (!ran) logger_.LogError(script + ": " + ran.error().message());
  TRY(ui_.AppendAndScrollDisplay("Restarting zoRIAN", milliseconds(1000)));
  TRY(ui_.AppendAndScrollDisplay("(ETA: 80s)", milliseconds(2000)));
  system_.Reboot();
  return ok();
}

Status CETestModule::rs485(const std::string& title, int level, const std::string& done) {
  TRY(ui_.AppendAndScrollDisplay(title));
  // Gathers the GPIO steps so that a failure in one of them ends in a single log entry and
  // "Failed." on the panel. The caller gets the display's status, so a GPIO error does not end the
  // menu loop.
  auto drive = [&]() -> Status {
    auto line = TRY(lines_.FindLine(settings_.rs485EnableLine));
    TRY(line->SetOutput(level));
    // Back to an input without pull resistor: the line is let go.
    TRY(line->ReadInput());
    return ok();
  };
  if (auto driven = drive(); !driven) {
    logger_.LogError("RS-485 enable line: " + driven.error().message());
    return ui_.AppendAndScrollDisplay("Failed.", milliseconds(2000));
  }
  return ui_.AppendAndScrollDisplay(done, milliseconds(2000));
}

Status CETestModule::emcMenu() {
  ui_.SetScreenSaverEnabled(false);
  // The loop sits in a lambda so that TRY and the returns leave the lambda alone. The screen saver
  // is therefore switched on again below even when the display reports an error.
  auto shown = [&]() -> Status {
    while (true) {
      UIMenu menu(ui_, "Select EMC test:");
      menu.AddOption("Packet Tx", [this] { return chooseTest("packet_tx"); });
      menu.AddOption("Packet Rx", [this] { return chooseTest("packet_rx"); });
      menu.AddOption("Carrier Tx", [this] { return chooseTest("carrier_tx"); });
      menu.AddOption("Back");
      if (!TRY(menu.Show())) return ok();
    }
  }();
  ui_.SetScreenSaverEnabled(true);
  return shown;
}

// params_.test must be set before the first menu, since the later steps read it to decide which
// questions to skip.
Status CETestModule::chooseTest(const std::string& test) {
  params_.test = test;
  auto chosen = bandMenu();
  // Without this reset, the next test's menus would close after their first choice.
  returnToTop_ = false;
  return chosen;
}

Status CETestModule::bandMenu() {
  auto band = [this](int value) -> Handler {
    return [this, value] {
      params_.band = value;
      return countryMenu();
    };
  };
  // No navigation here: this is the uppermost parameter menu, so plain "Back" already leads to the
  // test list.
  return parameterMenu("Select band:", {{"Band 2.4 GHz", band(2)}, {"Band 5 GHz", band(5)}}, false);
}

Status CETestModule::countryMenu() {
  auto country = [this](const char* code) -> Handler {
    return [this, code] {
      params_.country = code;
      return widthStep();
    };
  };
  return parameterMenu("Select country:",
                       {{"ALL", country("ALL")},
                        {"China", country("CN")},
                        {"Europe", country("BE")},
                        {"Japan", country("JP")},
                        {"USA", country("US")}},
                       true);
}

// A carrier test is fixed at 20 MHz and goes straight to the channel. The band has to be known by
// now, because 80 MHz is offered on 5 GHz alone.
Status CETestModule::widthStep() {
  if (params_.test == "carrier_tx") {
    params_.width = 20;
    return channelStep();
  }
  auto width = [this](int value) -> Handler {
    return [this, value] {
      params_.width = value;
      return channelStep();
    };
  };
  std::vector<Entry> entries{{"Bandwidth 20 MHz", width(20)}, {"Bandwidth 40 MHz", width(40)}};
  if (params_.band == 5) entries.push_back({"Bandwidth 80 MHz", width(80)});
  return parameterMenu("Select channel width:", std::move(entries), true);
}

Status CETestModule::channelStep() {
  std::vector<Entry> entries;
  // Needs band, country and width, which is why this step comes after those three.
  for (int channel : channels(params_.band, params_.width, params_.country)) {
    entries.push_back({"Channel " + std::to_string(channel), [this, channel] {
                         params_.channel = channel;
                         return powerStep();
                       }});
  }
  return parameterMenu("Select channel:", std::move(entries), true);
}

// Only packet_tx asks for a power. The other two tests store -1, the default, which also
// overwrites a value left from an earlier test.
Status CETestModule::powerStep() {
  if (params_.test == "packet_rx" || params_.test == "carrier_tx") {
    params_.power = -1;
    return rateStep();
  }
  auto power = [this](int value) -> Handler {
    return [this, value] {
      params_.power = value;
      return rateStep();
    };
  };
  return parameterMenu("Select power:",
                       {{"Power default", power(-1)},
                        {"Power 17 dBm", power(17)},
                        {"Power 18 dBm", power(18)},
                        {"Power 19 dBm", power(19)},
                        {"Power 20 dBm", power(20)}},
                       true);
}

// Offers the rates that fit band and width, each of them a key in rateCommand's table. 20 MHz on
// 2.4 GHz gives 11b, 11g and 11n20M; 80 MHz on 5 GHz gives VHT80 alone. A carrier test takes
// 11n20M without asking.
Status CETestModule::rateStep() {
  if (params_.test == "carrier_tx") {
    params_.rate = "11n20M";
    return sidebandStep();
  }
  auto rate = [this](const char* value) -> Handler {
    return [this, value] {
      params_.rate = value;
      return sidebandStep();
    };
  };
  std::vector<Entry> entries;
  if (params_.width == 20) {
    if (params_.band == 2) {
      entries.push_back({"Rate 11b", rate("11b")});
      entries.push_back({"Rate 11g", rate("11g")});
    } else {
      entries.push_back({"Rate 11a", rate("11a")});
    }
    entries.push_back({"Rate 11n20M", rate("11n20M")});
  } else if (params_.width == 40) {
    entries.push_back({"Rate 11n40M", rate("11n40M")});
  } else if (params_.width == 80 && params_.band == 5) {
    entries.push_back({"Rate VHT80", rate("VHT80")});
  }
  return parameterMenu("Select rate:", std::move(entries), true);
}

Status CETestModule::sidebandStep() {
  if (!isSidebandBand(params_.band, params_.width)) {
    // Clears the choice of an earlier test, because the value goes into every chanspec command as
    // its -s argument.
    params_.sideband = 0;
    return parametersScreen();
  }
  auto sideband = [this](int value) -> Handler {
    return [this, value] {
      params_.sideband = value;
      return parametersScreen();
    };
  };
  return parameterMenu("Select sideband:",
                       {{"Lower  sideband", sideband(-1)}, {"Higher sideband", sideband(1)}}, true);
}

// Last step before the radio is touched. It derives the band letter and the rate words from the
// choices, so it has to run before the start methods that use them. Any key but the right one
// returns to the menu above.
Status CETestModule::parametersScreen() {
  params_.bandLetter = params_.band == 2 ? "b" : "a";
  if (auto command = rateCommand(params_.band, params_.rate)) params_.rateCommand = *command;
  auto key = TRY(ui_.DisplayDialog(ParametersText(), "Back", "Start"));
  if (key != Key::Right) return ok();
  if (params_.test == "carrier_tx") return carrierTx();
  if (params_.test == "packet_rx") return packetRx();
  return packetTx();
}

// Runs the radio tool once on the configured interface; an empty result means success. A tool that
// could not be run reports exit code 0 with the runner's message. One ended by a signal reports
// 128 plus the signal, as shells do, so signal 9 gives 137.
std::optional<CETestModule::ToolFailure> CETestModule::tool(const std::vector<std::string>& words) {
  std::vector<std::string> argv{settings_.tool, "-i", settings_.interface};
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = runner_.Run({.argv = std::move(argv), .timeout = settings_.toolTimeout});
  if (!ran) return ToolFailure{ran.error().message(), 0};
  if (!ran->Succeeded()) {
    auto status = ran->ExitError();
    return ToolFailure{status ? "failed" : status.error().message(),
                       ran->signaled ? 128 + ran->signal : ran->exitCode};
  }
  return std::nullopt;
}

// For stopping, where a failed command must not keep the remaining ones from running.
void CETestModule::ignoredTool(const std::vector<std::string>& words) { (void)tool(words); }

// Stops at the first failure; the commands after it are not run.
std::optional<CETestModule::ToolFailure> CETestModule::runSequence(
    const std::vector<std::vector<std::string>>& commands) {
  for (const auto& words : commands)
    if (auto failure = tool(words)) return failure;
  return std::nullopt;
}

std::string CETestModule::paramsLog(bool withPower, bool withRate) const {
  std::string text =
      fmt::format("Params: wl_band={}, wl_country={}, wl_channwidth={}, wl_channel={}",
                  params_.band, params_.country, params_.width, params_.channel);
  if (withPower) text += fmt::format(", wl_power={}", params_.power);
  if (withRate) text += ", wl_rate=" + params_.rate;
  return text + fmt::format(", wl_sideband={}", params_.sideband);
}

// Logs the failure together with the parameters and shows the exit code. The right key, labelled
// "Back", gives false, and the callers then return to the menu. For a carrier test the text
// appears for a moment before the dialog adds "Please retry".
Result<bool> CETestModule::startFailed(std::string& message, const ToolFailure& failure,
                                       const std::string& params, bool carrier) {
  logger_.LogError(
      fmt::format("Error running wl: {}, exit code: {}", failure.what, failure.exitCode));
  logger_.LogError(params);
  message += fmt::format("Unsuccessful,\nError code: {}", failure.exitCode);
  if (carrier) {
    message += "\n";
    TRY(ui_.DisplayInfo(message, milliseconds(1200)));
    message += "Please retry";
  }
  auto key = TRY(ui_.DisplayDialog(message, "", "Back"));
  return key == Key::Left;
}

// Common start of the three tests. The state comes from the file, so a test left active by an
// earlier run of the program is stopped too. message is set to the title here, and the caller
// appends its progress lines to it. The link is then taken down, with the result ignored.
Status CETestModule::beginStart(std::string& message, const std::string& title) {
  ReadState();
  if (state_ != "idle") TRY(stopSequence());
  message = title;
  TRY(ui_.DisplayInfo(message, milliseconds(400)));
  (void)runner_.Run({.argv = {settings_.ipCommand, "link", "set", settings_.interface, "down"},
                     .timeout = settings_.toolTimeout});
  return ok();
}

// Configures the radio, then starts the carrier with fqacurcy on the chosen channel. Channel 36 at
// 20 MHz on 5 GHz is set by "chanspec -c 36 -b 5 -w 20 -s 0". A power from 0 to 20 would go out as
// txpwr1 -o; the -1 that powerStep stores for this test selects "txpwr -1".
Status CETestModule::carrierTx() {
  const auto& p = params_;
  std::string message;
  TRY(beginStart(message, "Starting Carrier Tx\n"));
  std::vector<std::vector<std::string>> commands = {
      {"out"},
      {"down"},
      {"country", p.country},
      {"band", p.bandLetter},
      {"mpc", "0"},
      {"chanspec", "-c", std::to_string(p.channel), "-b", std::to_string(p.band), "-w",
       std::to_string(p.width), "-s", std::to_string(p.sideband)},
      {"up"},
      {"phy_txpwrctrl", "1"},
      p.power >= 0 && p.power <= 20
          ? std::vector<std::string>{"txpwr1", "-o", std::to_string(p.power)}
          : std::vector<std::string>{"txpwr", "-1"},
      {"out"},
  };
  auto failure = runSequence(commands);
  if (!failure) {
    message += "Configuring\n";
    TRY(ui_.DisplayInfo(message, milliseconds(1600)));
    // Kept out of the list so that "Configuring" is on the panel before the carrier starts.
    failure = tool({"fqacurcy", std::to_string(p.channel)});
  }
  if (failure) {
    if (!TRY(startFailed(message, *failure, paramsLog(true, false), true))) return ok();
  } else {
    // Written once the last command has succeeded. The exact word matters, as stopSequence picks
    // its commands by it.
    WriteState("carrier_tx");
    logger_.LogInfo("Started Carrier Tx");
    message += "Successfully started\n";
    TRY(ui_.DisplayInfo(message, milliseconds(600)));
  }
  return activeDialog("Carrier Tx Active");
}

// Sets up reception and then counts received frames. Power and rate play no part in these
// commands, so the logged parameters leave them out.
Status CETestModule::packetRx() {
  const auto& p = params_;
  std::string message;
  TRY(beginStart(message, "Starting PktEng Rx\n"));
  auto failure = runSequence({
      {"out"},
      {"down"},
      {"country", p.country},
      {"bi", "65000"},
      {"scansuppress", "1"},
      {"mpc", "0"},
      {"band", p.bandLetter},
      {"chanspec", "-c", std::to_string(p.channel), "-b", std::to_string(p.band), "-w",
       std::to_string(p.width), "-s", std::to_string(p.sideband)},
  });
  if (!failure) {
    message += "Configuring\n";
    TRY(ui_.DisplayInfo(message, milliseconds(600)));
    // Up comes last, after band and chanspec have been set while the interface is down.
    failure = tool({"up"});
  }
  if (failure) {
    if (!TRY(startFailed(message, *failure, paramsLog(false, false), false))) return ok();
  } else {
    WriteState("pkteng_rx");
    logger_.LogInfo("Started PktEng Rx");
    message += "Successfully started\n";
    TRY(ui_.DisplayInfo(message, milliseconds(600)));
  }
  return countingDialog("PktEng Rx Active\nRx frames:", "rxstrt");
}

// Configures the radio for sending and starts the packet engine. It relies on parametersScreen
// having filled p.rateCommand and p.bandLetter.
Status CETestModule::packetTx() {
  const auto& p = params_;
  std::string message;
  TRY(beginStart(message, "Starting PktEng Tx\n"));
  std::vector<std::vector<std::string>> commands = {
      {"out"}, {"down"}, {"frameburst", "1"}, {"ampdu", "1"}, {"country", p.country}};
  // The commands are built in two lists because this optional one belongs in the middle, between
  // country and bi. It applies to 11b and 11g at 20 MHz on 2.4 GHz.
  if (p.band == 2 && p.width == 20 && (p.rate == "11b" || p.rate == "11g"))
    commands.push_back({"rateset", "11b"});
  std::vector<std::vector<std::string>> rest = {
      {"bi", "65000"},
      {"phy_watchdog", "0"},
      {"mpc", "0"},
      {"txchain", "3"},
      {"mimo_bw_cap", "1"},
      {"band", p.bandLetter},
      {"chanspec", "-c", std::to_string(p.channel), "-b", std::to_string(p.band), "-w",
       std::to_string(p.width), "-s", std::to_string(p.sideband)},
      p.rateCommand,
      {"up"},
      {"disassoc"},
      {"phy_forcecal", "1"},
      {"txpwr", "-1"},
      p.power >= 0 && p.power <= 20
          ? std::vector<std::string>{"txpwr1", "-o", std::to_string(p.power)}
          : std::vector<std::string>{"txpwr", "-1"},
  };
  commands.insert(commands.end(), rest.begin(), rest.end());
  auto failure = runSequence(commands);
  if (!failure) {
    message += "Configuring\n";
    TRY(ui_.DisplayInfo(message, milliseconds(600)));
    failure = tool({"pkteng_start", "00:11:22:33:44:55", "tx", "20", "1500", "0"});
  }
  if (failure) {
    if (!TRY(startFailed(message, *failure, paramsLog(true, true), false))) return ok();
  } else {
    WriteState("pkteng_tx");
    logger_.LogInfo("Started PktEng Tx");
    message += "Successfully started\n";
    TRY(ui_.DisplayInfo(message, milliseconds(600)));
  }
  return countingDialog("PktEng Tx Active\nTx frames:", "txallfrm");
}

// Keys other than the right one bring the same dialog back, so the test runs on until Stop is
// pressed.
Status CETestModule::activeDialog(const std::string& text) {
  while (TRY(ui_.DisplayDialog(text, "", "Stop")) != Key::Right) {
  }
  return stopSequence();
}

// Searches the tool's output for the counter's name and takes the word after it: with "rxstrt 345"
// in the output, the Rx dialog reads "Rx frames: 345". If the tool can't be run or the name is
// absent, the value stays "unknown".
std::string CETestModule::frameCounter(const std::string& title, const std::string& counter) {
  std::vector<std::string> argv{settings_.tool, "-i", settings_.interface, "counters"};
  auto ran = runner_.Run({.argv = std::move(argv), .timeout = settings_.toolTimeout});
  std::string value = "unknown";
  if (ran) {
    std::istringstream words(ran->output);
    std::string word;
    while (words >> word) {
      if (word != counter) continue;
      if (words >> word) value = word;
      break;
    }
  }
  // Placed after the reading so that failed readings are slowed down as well.
  sleeper_.Sleep(kCounterPace);
  return title + " " + value;
}

Status CETestModule::countingDialog(const std::string& title, const std::string& counter) {
  // Captures title and counter by reference, so it must not be used after this method returns.
  auto text = [&] { return frameCounter(title, counter); };
  while (TRY(ui_.DisplayRefreshingDialog("", "Stop", text)) != Key::Right) {
  }
  return stopSequence();
}

// Ends the test named by the state file and returns the radio link to service. The tool's failures
// are ignored, so the state still becomes idle and the link is still brought up. When the state is
// already idle, nothing is shown or run.
Status CETestModule::stopSequence() {
  ReadState();
  if (state_ == "idle") return ok();
  std::string message = "Stopping Tx and Rx\n";
  TRY(ui_.DisplayInfo(message, milliseconds(200)));
  bool stopped = true;
  if (state_ == "carrier_tx") {
    ignoredTool({"fqacurcy", "0"});
    message += "Stop Carrier Tx\n";
    logger_.LogInfo("Carrier Tx found active, stopped");
    TRY(ui_.DisplayInfo(message, milliseconds(800)));
    // Down follows the command that ends the transmission; the two packet branches keep the same
    // order.
    ignoredTool({"down"});
  } else if (state_ == "pkteng_tx") {
    ignoredTool({"pkteng_stop", "tx"});
    ignoredTool({"down"});
    message += "Stop PktEng Tx\n";
    logger_.LogInfo("PktEng Tx found active, stopped");
  } else if (state_ == "pkteng_rx") {
    ignoredTool({"pkteng_stop", "rx"});
    ignoredTool({"down"});
    message += "Stop PktEng Rx\n";
    logger_.LogInfo("PktEng Rx found active, stopped");
  } else {
    // A state that is neither idle nor one of the three tests. It is reset to idle below, but no
    // tool is run and the link is not raised.
    stopped = false;
  }
  // Has to come after the branches, since WriteState overwrites the state_ they compare.
  WriteState("idle");
  if (!stopped) {
    message += "Nothing to stop\n";
    return ui_.DisplayInfo(message, milliseconds(600));
  }
  (void)runner_.Run({.argv = {settings_.ipCommand, "link", "set", settings_.interface, "up"},
                     .timeout = settings_.toolTimeout});
  message += "Successfully stopped\n";
  return ui_.DisplayInfo(message, milliseconds(1200));
}

Status CETestModule::accessPointMenu() {
  // row holds the five words printed ahead of the channel number, in the order in which they are
  // printed.
  struct Mode {
    const char* name;
    std::vector<std::string> row;
  };
  const std::vector<Mode> modes = {
      {"802.11b", {"b", "0", "0", "[HT20]", "b"}},
      {"802.11g", {"g", "0", "0", "[HT20]", "g"}},
      {"802.11n 20MHz", {"g", "1", "1", "[HT20]", "n20"}},
      {"802.11n 40MHz", {"g", "1", "1", "[HT40][SHORT-GI-20][DSSS_CCK-40]", "n40"}},
  };
  while (true) {
    UIMenu menu(ui_, "Select AP mode:");
    for (const auto& mode : modes)
      menu.AddOption(mode.name, [this, row = mode.row] { return accessPointChannelMenu(row); });
    menu.AddOption("Back");
    if (!TRY(menu.Show())) return ok();
  }
}

// Writes one line to out_ for each channel picked and stays open, so several picks give several
// lines.
Status CETestModule::accessPointChannelMenu(const std::vector<std::string>& row) {
  while (true) {
    UIMenu menu(ui_, "Select AP Channel:");
    for (int channel : {1, 7, 13}) {
      menu.AddOption("AP Channel " + std::to_string(channel), [this, row, channel] {
        std::string line;
        // Every word gets a space after it, so the channel can follow directly: the 802.11n 20MHz
        // row with channel 7 gives "g 1 1 [HT20] n20 7".
        for (const auto& value : row) line += value + " ";
        // Flushed at once so that a program reading the stream gets the line while the menu is
        // still open.
        out_ << line << channel << "\n" << std::flush;
        return ok();
      });
    }
    menu.AddOption("Back");
    if (!TRY(menu.Show())) return ok();
  }
}

}  // namespace zorian::display
