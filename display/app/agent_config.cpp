/*
 * Reads two switches from an INI file over defaults that stay in place when a value is absent or
 * unusable. A file that cannot be opened or parsed fails the load, while a value that is no
 * boolean only adds an entry to problems.
 */
#include "display/app/agent_config.h"

#include <INIReader.h>

#include <fmt/format.h>

#include <cstdlib>

namespace zorian::display::config {

std::string ScriptsPath() {
  const char* path = std::getenv("ZORIAN_SCRIPTS_PATH");
  // The default serves only when the variable is unset; one that is set but empty is returned as
  // it is.
  return path ? path : kDefaultScriptsPath;
}

Result<DisplayConfig> LoadDisplayConfig(const std::string& path) {
  INIReader reader(path);
  int error = reader.ParseError();
  if (error == -1) return failf("cannot open {}", path);
  if (error == -2) return failf("out of memory reading {}", path);
  if (error != 0) return failf("{}: parse error on line {}", path, error);
  DisplayConfig config;
  auto read = [&](const char* key, bool& value) {
    if (!reader.HasValue("DEFAULT", key)) return;
    // Both defaults are false: a value that is neither true nor false the
    // INI way reads back as the other default.
    bool asFalse = reader.GetBoolean("DEFAULT", key, false);
    bool asTrue = reader.GetBoolean("DEFAULT", key, true);
    // For "yes" both calls give true and the value is taken. For "maybe" each returns its own
    // default, false and true, so the field stays unchanged and the value is reported.
    if (asFalse == asTrue) {
      value = asTrue;
      return;
    }
    config.problems.push_back(
        fmt::format("{} is not a boolean: \"{}\"", key, reader.Get("DEFAULT", key, "")));
  };
  read("CETestEnabled", config.ceTestEnabled);
  read("DisplayTestMode", config.displayTestMode);
  return config;
}

}  // namespace zorian::display::config
