#pragma once
// The configuration loader. A provider knows where the configuration files
// are, how to read the environment and which decrypter (if any) opens the
// encrypted values; Load() builds the whole Configuration record every time,
// from the defaults, the main file "zorian_config", the override file
// "zorian_config_override" merged over it and the ZORIAN_* environment, in
// rising order of precedence. Read failures never stop a daemon: the record
// comes back complete together with the error.
//
// Each daemon builds one provider at start-up and hands the record to the
// services that need it; tests build providers of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/config/configuration.h"
#include "core/pkg/config/secret_decrypter.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/logger/logger.h"

namespace zorian::config {

struct LoadedConfiguration {
  Configuration configuration;
  // What could not be read; the configuration is complete regardless.
  std::optional<Error> error;
};

struct ProviderOptions {
  // Searched in order; production: the working directory and "/etc/zorian/".
  std::vector<std::string> searchDirectories;
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> lookupEnv;
  // Opens dbPasswordEncrypted, influxPasswordEncrypted and
  // vimbrelLegacyKeyEncrypted. Without one those keys are not read, for the
  // daemons that need none of them.
  std::shared_ptr<const SecretDecrypter> decrypter;
  // Where the loader's own lines go; production: the text log.
  std::function<void(log::Level, std::string_view)> log;
};

class ConfigurationProvider {
 public:
  static constexpr std::string_view kConfigName = "zorian_config";
  static constexpr std::string_view kOverrideName = "zorian_config_override";
  static constexpr std::string_view kEnvPrefix = "ZORIAN_";
  static constexpr std::string_view kSystemDirectory = "/etc/zorian/";

  // Missing lookupEnv and log are filled with the process environment and
  // the text log.
  explicit ConfigurationProvider(ProviderOptions options);

  // The working directory (made absolute), then "/etc/zorian/".
  static std::vector<std::string> DefaultSearchDirectories();

  LoadedConfiguration Load() const;

 private:
  ProviderOptions options_;
};

// The environment variable of a key: "ZORIAN_" and the key in upper case with
// "." written as "_" (logging.level: ZORIAN_LOGGING_LEVEL).
std::string EnvironmentVariableName(std::string_view key);

// The core daemon's warning line for the error LoadConfiguration returns:
// "could not load configuration form file: %v".
std::string LoadErrorWarning(const Error& error);

}  // namespace zorian::config
