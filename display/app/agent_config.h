#pragma once
// The display agent's settings (the constants of zorian_display.config) and
// its configuration file, /etc/zorian/display.conf: an INI file whose
// section DEFAULT may enable the radio-certification tests and the display
// test mode. The file is read once at start.

#include <string>
#include <vector>

#include "core/pkg/errors/error.h"

namespace zorian::display::config {

// Reachability test of the start-up screen and of "Network status".
inline constexpr const char* PING_TEST_HOST = "1.1.1.1";
// The core daemon's update and support servers (its updateServer and
// supportServer keys), tested before an update or a support session.
inline constexpr const char* UPDATE_SERVER = "updates.zorian.io";
inline constexpr const char* SUPPORT_SERVER = "support.zorian.io";
// Answers a GET with the caller's public address as plain text.
inline constexpr const char* EXTERNAL_IP_SERVICE_URL = "https://api.ipify.org";
// The core's local API; the agent does not read the core's comPort key.
inline constexpr const char* api_com_root_url = "http://127.0.0.1:9999/com/v1";
inline constexpr const char* CONFIG_FILE_PATH = "/etc/zorian/display.conf";
inline constexpr const char* AP_SSID_PREFIX = "zoRIAN-AP";
inline constexpr const char* kDefaultScriptsPath = "/usr/local/lib/zorian/scripts/";

// ZORIAN_SCRIPTS_PATH, else kDefaultScriptsPath.
std::string ScriptsPath();

struct DisplayConfig {
  bool ceTestEnabled = false;
  bool displayTestMode = false;
  // "<key> is not a boolean: \"<value>\"" for each key that kept its default
  // because its value was none.
  std::vector<std::string> problems;
};

// The keys CETestEnabled and DisplayTestMode of section DEFAULT, booleans
// the INI way ("1", "yes", "true", "on" / "0", "no", "false", "off", any
// case); a key that is absent or holds anything else keeps its default.
// Fails with the reader's message when the file cannot be opened or parsed.
Result<DisplayConfig> LoadDisplayConfig(const std::string& path);

}  // namespace zorian::display::config
