#pragma once
// The radio-certification tests of the front panel: menus that choose a
// test (carrier, packet transmit, packet receive) and its band, country,
// width, channel, power, rate and sideband, then drive the Wi-Fi chip with
// the chip maker's test tool `wl`; entries that switch Wi-Fi, Bluetooth
// (hardware scripts, then a reboot) and the RS-485 driver off and on; and a
// menu of access-point settings written to standard output.
//
// The running test is kept in a state file ("state=<state>"), so a test left
// running (the agent ended on its active screen) is stopped before the next
// one starts. Every program goes through the process runner and is waited
// for; the panel's waits go through the user interface and the sleeper.
//
// Runs on the agent's single task; not thread-safe. Everything handed to
// the constructor must outlive the module.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/gpio/gpio_lines.h"
#include "core/pkg/process/process_runner.h"
#include "display/log/logger.h"
#include "display/system/utilities.h"
#include "display/ui/panel_buttons.h"
#include "display/ui/ui_wrapper.h"

namespace zorian::display {

struct CETestSettings {
  std::string ipCommand = "/sbin/ip";
  std::string tool = "/usr/local/bin/wl";
  std::string interface = "wlan0";
  std::string stateFile = "/etc/zorian/wl/state.conf";
  // Ends with "/": the script's name is appended as it stands.
  std::string scriptsPath = "/usr/local/lib/zorian/scripts/";
  // The RS-485 driver's enable line, which the core drives low at its start.
  std::string rs485EnableLine = "GPIO17";
  std::chrono::milliseconds toolTimeout{std::chrono::seconds(30)};
};

class CETestModule {
 public:
  CETestModule(UIWrapper& ui, ProcessRunner& runner, GpioLines& lines, SystemUtilities& system,
               Logger& logger, Sleeper& sleeper, std::ostream& out, CETestSettings settings = {});

  // The test menu until its "End of tests" entry; a drawing failure is
  // returned.
  Status loop();

  // The radio's state as last read from the state file.
  const std::string& State() const { return state_; }

  // Reads the state file's state: "idle", "carrier_tx", "pkteng_tx",
  // "pkteng_rx", or whatever it holds after "="; on failure the state stays
  // as last read.
  void ReadState();
  void WriteState(const std::string& state);

  // The text of the dialog before a test starts, from the chosen parameters.
  std::string ParametersText() const;

  // Parameters as the menus set them; public for the menus' tests.
  struct Parameters {
    int band = 2;
    std::string bandLetter = "b";
    std::string country = "ALL";
    int width = 20;
    int channel = 1;
    int power = -1;
    std::string rate = "11b";
    std::vector<std::string> rateCommand{"2g_rate", "1"};
    int sideband = 0;
    std::string test = "carrier_tx";
  };
  const Parameters& Chosen() const { return params_; }

 private:
  // A start command that could not be run (exit code 0) or ended badly.
  struct ToolFailure {
    std::string what;
    int exitCode = 0;
  };
  using Handler = std::function<Status()>;
  struct Entry {
    std::string text;
    Handler handler;
  };

  // Runs a menu again after each entry's action, until an entry without
  // action is chosen or "Go to Top Menu" was chosen somewhere below.
  Status parameterMenu(const std::string& title, std::vector<Entry> entries, bool navigation);

  Status hardwareScript(const std::string& title, const std::string& script);
  Status rs485(const std::string& title, int level, const std::string& done);
  Status emcMenu();
  Status chooseTest(const std::string& test);
  Status bandMenu();
  Status countryMenu();
  Status widthStep();
  Status channelStep();
  Status powerStep();
  Status rateStep();
  Status sidebandStep();
  Status parametersScreen();
  Status accessPointMenu();
  Status accessPointChannelMenu(const std::vector<std::string>& row);

  Status carrierTx();
  Status packetRx();
  Status packetTx();
  // The beginning shared by every start: stop what runs, the start message,
  // the link down.
  Status beginStart(std::string& message, const std::string& title);
  // Runs the commands in order; the first failure ends the sequence.
  std::optional<ToolFailure> runSequence(const std::vector<std::vector<std::string>>& commands);
  std::optional<ToolFailure> tool(const std::vector<std::string>& words);
  void ignoredTool(const std::vector<std::string>& words);
  // Logs a failed start, shows it and asks: true when the user goes on to
  // the active screen (left button), false on "Back".
  Result<bool> startFailed(std::string& message, const ToolFailure& failure,
                           const std::string& params, bool carrier);
  Status activeDialog(const std::string& text);
  Status countingDialog(const std::string& title, const std::string& counter);
  std::string frameCounter(const std::string& title, const std::string& counter);
  Status stopSequence();
  std::string paramsLog(bool withPower, bool withRate) const;

  UIWrapper& ui_;
  ProcessRunner& runner_;
  GpioLines& lines_;
  SystemUtilities& system_;
  Logger& logger_;
  Sleeper& sleeper_;
  std::ostream& out_;
  const CETestSettings settings_;
  std::string state_ = "idle";
  Parameters params_;
  bool returnToTop_ = false;
};

}  // namespace zorian::display
