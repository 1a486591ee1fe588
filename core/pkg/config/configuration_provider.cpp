/*
 * Builds the complete settings record from built-in defaults, two YAML files and the environment.
 * Load() reads the main file, merges the override over it, and hands the tree to a Resolver, which
 * looks up each key in the environment, then the tree, then the key table. Decryption comes last,
 * so that an encrypted password replaces a clear one. File errors are returned beside the record,
 * while values that fail to convert or decrypt are logged and loading goes on.
 */
#include "core/pkg/config/configuration_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/pkg/config/config_tree.h"
#include "core/pkg/config/config_value.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"

namespace zorian::config {
namespace {

enum class KeyKind { Text, Integer, Unsigned, Bool };

// One row of the key table. Integer and bool fallbacks pass through the same parsers as
// environment values, so they must be written in a form those parsers accept.
struct KeySpec {
  std::string_view key;
  KeyKind kind;
  std::string_view fallback;  // the built-in default, in text form
};

// The four outside addresses are installation settings; these are the
// addresses of the production services.
constexpr std::array kKeys = {
    KeySpec{"dbMigrationsPath", KeyKind::Text, "/usr/local/lib/zorian/dbmigrations"},
    KeySpec{"dbHost", KeyKind::Text, "localhost"},
    KeySpec{"dbName", KeyKind::Text, "zorianTandem"},
    KeySpec{"dbUser", KeyKind::Text, "zorian"},
    KeySpec{"dbPassword", KeyKind::Text, ""},
    KeySpec{"dbPasswordEncrypted", KeyKind::Text, ""},
    KeySpec{"influxHost", KeyKind::Text, "localhost:8086"},
    KeySpec{"influxDBName", KeyKind::Text, "zorianVariables"},
    KeySpec{"influxDBRetention", KeyKind::Text, "autogen"},
    KeySpec{"influxUser", KeyKind::Text, "zorian"},
    KeySpec{"influxPassword", KeyKind::Text, ""},
    KeySpec{"influxPasswordEncrypted", KeyKind::Text, ""},
    KeySpec{"cryptoI2CPort", KeyKind::Text, "1"},
    KeySpec{"cryptoI2CAddress", KeyKind::Integer, "96"},
    KeySpec{"cryptoFallbackPrivateKeyPath", KeyKind::Text, "/usr/local/lib/zorian/crypto.pem"},
    KeySpec{"cryptoSnOverride", KeyKind::Text, ""},
    KeySpec{"comPort", KeyKind::Integer, "9999"},
    KeySpec{"fibaroHC2ListenPort", KeyKind::Integer, "9900"},
    KeySpec{"fibaroHC3ListenPort", KeyKind::Integer, "9901"},
    KeySpec{"transceiverHost", KeyKind::Text, "localhost"},
    KeySpec{"transceiverRS485Port", KeyKind::Integer, "9100"},
    KeySpec{"transceiverTCPPort", KeyKind::Integer, "9101"},
    KeySpec{"transceiverDALIPort", KeyKind::Integer, "9102"},
    KeySpec{"vimbrelURL", KeyKind::Text, "https://cloud.vimbrel.com/api/v1"},
    KeySpec{"vimbrelLegacyMode", KeyKind::Bool, "false"},
    KeySpec{"vimbrelLegacyKeyEncrypted", KeyKind::Text, ""},
    KeySpec{"iconsPath", KeyKind::Text, "/var/www/html/zorianIcons"},
    KeySpec{"supportServer", KeyKind::Text, "support.zorian.io"},
    KeySpec{"supportServerPort", KeyKind::Integer, "32222"},
    KeySpec{"supportUser", KeyKind::Text, "payeszoe"},
    KeySpec{"supportKeyPath", KeyKind::Text,
            "/usr/local/lib/zorian/system-config/support/support_rsa"},
    KeySpec{"ririURL", KeyKind::Text, "https://api.riri.energy"},
    KeySpec{"repositoryUpdateInterval", KeyKind::Integer, "60"},
    KeySpec{"updateServer", KeyKind::Text, "http://updates.zorian.io"},
    KeySpec{"logging.level", KeyKind::Unsigned, "6"},
    KeySpec{"backupPath", KeyKind::Text, "/var/local/zorian/backups"},
    KeySpec{"automaticBackupInterval", KeyKind::Integer, "60"},
    KeySpec{"ceTestMode", KeyKind::Bool, "false"},
};
// A row added or removed stops the build until this count is changed as well.
static_assert(kKeys.size() == 38);

// The extensions a configuration file may carry, tried in this order; the
// content is YAML whatever the extension says.
constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Configuration files are a few kilobytes; anything far larger is a mistake.
constexpr size_t kMaxFileBytes = 1 << 20;

// The match is exact, including case. The Resolver's getters call this before they look at any
// source, so a misspelt key aborts on its first use even when the environment could supply a
// value.
const KeySpec& Spec(std::string_view key) {
  for (const auto& spec : kKeys) {
    if (spec.key == key) return spec;
  }
  std::abort();  // a key missing from the table is a programming error
}

// "logging.level" becomes {"logging", "level"}. The path starts with one empty part, so a key
// without a dot gives a single name. Lower case is required because the parsed tree stores its
// member names that way.
std::vector<std::string> SplitLowerPath(std::string_view key) {
  std::vector<std::string> path(1);
  for (char c : key) {
    if (c == '.') {
      path.emplace_back();
    } else {
      path.back().push_back(utils::LowerChar(c));
    }
  }
  return path;
}

// A candidate counts when it exists and is not a directory.
bool Exists(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts and a dangling link does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Directories form the outer loop, so an earlier directory wins whatever the extension: with a
// .yaml in the first and a .json in the second, the .yaml is taken. Within a directory the order
// of kExtensions decides, and the bare name is tried last. Only the first hit is used; further
// candidates are not merged.
std::optional<std::string> FindFile(const std::vector<std::string>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    std::filesystem::path base(dir);
    for (auto ext : kExtensions) {
      std::string candidate = (base / (std::string(name) + "." + std::string(ext))).string();
      if (Exists(candidate)) return candidate;
    }
    std::string bare = (base / std::string(name)).string();
    if (Exists(bare)) return bare;
  }
  return std::nullopt;
}

// Searches for one name on its own, so the main and the override file may come from different
// directories. A missing file, a failed read and bad YAML all come back as an error, and the "not
// found" text lists the directories separated by spaces.
Result<ConfigNode> ReadConfigFile(const std::vector<std::string>& dirs, std::string_view name) {
  auto path = FindFile(dirs, name);
  if (!path) {
    std::string list;
    for (const auto& dir : dirs) list += (list.empty() ? "" : " ") + dir;
    return failf("config file \"{}\" not found in [{}]", name, list);
  }
  std::string content = TRY(utils::ReadFile(*path, kMaxFileBytes));
  return ParseConfigYaml(content, *path);
}

// Looks each key up in the sources by precedence and converts it to its kind.
class Resolver {
 public:
  // Keeps references only, so the tree and the options must outlive the resolver; Load() holds
  // both for as long as it uses one.
  Resolver(const ConfigNode& files, const ProviderOptions& options)
      : files_(files), options_(options) {}

  // The first source that has the key decides. A mapping or list in the files is reported and
  // gives the empty text, not the built-in default.
  std::string Text(std::string_view key) const {
    const KeySpec& spec = Spec(key);
    if (auto env = Env(key)) return *env;
    if (const ConfigNode* node = FindConfigNode(files_, SplitLowerPath(key))) {
      if (auto text = NodeToText(*node)) return *text;
      Report(key, "the configuration files", "is not a text", "the empty text");
      return "";
    }
    return std::string(spec.fallback);
  }

  // A value that is present but malformed or outside min..max gives 0 and does not fall through to
  // the next source: with ZORIAN_COMPORT=abc the port is 0, even if a file sets it and although
  // the default is 9999.
  int64_t Integer(std::string_view key, int64_t min, int64_t max) const {
    const KeySpec& spec = Spec(key);
    auto inRange = [&](std::optional<int64_t> v) -> std::optional<int64_t> {
      if (v && *v >= min && *v <= max) return v;
      return std::nullopt;
    };
    // The lower bound picks the wording: a minimum of 0 marks an unsigned key, so -1 for
    // logging.level is reported as not an unsigned integer.
    const char* what = min < 0 ? "is not an integer" : "is not an unsigned integer";
    if (auto env = Env(key)) {
      if (auto v = inRange(ParseIntegerText(*env))) return *v;
      Report(key, "environment variable " + EnvironmentVariableName(key), what, "0");
      return 0;
    }
    if (const ConfigNode* node = FindConfigNode(files_, SplitLowerPath(key))) {
      if (auto v = inRange(NodeToInteger(*node))) return *v;
      Report(key, "the configuration files", what, "0");
      return 0;
    }
    // value() throws when the text does not parse, so an integer key needs a numeric fallback in
    // the table. The fallback is not checked against min and max.
    return ParseIntegerText(spec.fallback).value();
  }

  // Follows the same order as Integer, but the source matters for numbers: plain 2 in a file is
  // true, while an environment value of 2 is not a bool and gives false.
  bool Bool(std::string_view key) const {
    const KeySpec& spec = Spec(key);
    if (auto env = Env(key)) {
      if (auto v = ParseBoolText(*env)) return *v;
      Report(key, "environment variable " + EnvironmentVariableName(key), "is not a bool", "false");
      return false;
    }
    if (const ConfigNode* node = FindConfigNode(files_, SplitLowerPath(key))) {
      if (auto v = NodeToBool(*node)) return *v;
      Report(key, "the configuration files", "is not a bool", "false");
      return false;
    }
    return ParseBoolText(spec.fallback).value();
  }

  // The bounds are those of int, so the cast cannot change the value.
  int Int(std::string_view key) const { return static_cast<int>(Integer(key, INT_MIN, INT_MAX)); }

 private:
  // A variable set to the empty string counts as unset, so the environment cannot blank out a
  // value from a file or a default.
  std::optional<std::string> Env(std::string_view key) const {
    auto value = options_.lookupEnv(EnvironmentVariableName(key));
    if (!value || value->empty()) return std::nullopt;
    return value;
  }

  // Only integer and bool keys can fail to convert and neither holds a
  // secret; the value itself is still left out, the source names it.
  void Report(std::string_view key, const std::string& source, std::string_view problem,
              std::string_view used) const {
    options_.log(log::Level::Error, fmt::format("configuration key {} in {} {}, using {}", key,
                                                source, problem, used));
  }

  const ConfigNode& files_;
  const ProviderOptions& options_;
};

// Copies the text at once, because the storage behind getenv may change when the environment is
// modified later.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void TextLog(log::Level level, std::string_view message) { log::Write(level, message); }

}  // namespace

// Capitals inside a key add no separator: dbHost becomes ZORIAN_DBHOST, not ZORIAN_DB_HOST.
std::string EnvironmentVariableName(std::string_view key) {
  std::string name(ConfigurationProvider::kEnvPrefix);
  for (char c : key) {
    name.push_back(c == '.' ? '_' : utils::UpperChar(c));
  }
  return name;
}

// Load() and the Resolver call both functions without a check, so they must be filled here. The
// search directories are left as given; with an empty list no file is found and the values come
// from the environment and the defaults.
ConfigurationProvider::ConfigurationProvider(ProviderOptions options)
    : options_(std::move(options)) {
  if (!options_.lookupEnv) options_.lookupEnv = ProcessEnv;
  if (!options_.log) options_.log = TextLog;
}

// When the working directory cannot be determined, "." stands in for it and no exception is
// thrown.
std::vector<std::string> ConfigurationProvider::DefaultSearchDirectories() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return {ec ? std::string(".") : cwd.string(), std::string(kSystemDirectory)};
}

LoadedConfiguration ConfigurationProvider::Load() const {
  LoadedConfiguration result;

  Result<ConfigNode> main = ReadConfigFile(options_.searchDirectories, kConfigName);
  // After a failed read the tree is an empty mapping, so the override can still be merged into it
  // and lookups still work.
  ConfigNode files = main ? *main : ConfigNode{};
  Result<ConfigNode> override = ReadConfigFile(options_.searchDirectories, kOverrideName);
  if (override) {
    MergeConfig(files, *override);
    // Reached with a usable override but no main file: the override's values apply, and the main
    // file's error is still handed back.
    if (!main) result.error = main.error();
  } else {
    // Without a readable override the main file's values stay in use, yet an error is set, even
    // when the file is just absent. Its text gives the override's failure first, then the main
    // file's or "<nil>" if that one was read. The causes keep the same order.
    std::vector<Error> causes{override.error()};
    std::string mainText = "<nil>";
    if (!main) {
      causes.push_back(main.error());
      mainText = main.error().message();
    }
    result.error = Error::withCauses(
        fmt::format("error merging config: {}, {}", override.error().message(), mainText),
        std::move(causes));
  }

  // The tree must be final by now: the resolver reads it by reference, so the merge has to come
  // before the first lookup.
  Resolver r(files, options_);
  Configuration& c = result.configuration;
  c.DBMigrationsPath = r.Text("dbMigrationsPath");
  c.DBHost = r.Text("dbHost");
  c.DBUser = r.Text("dbUser");
  c.DBPassword = r.Text("dbPassword");
  c.DBName = r.Text("dbName");
  c.InfluxHost = r.Text("influxHost");
  c.InfluxUser = r.Text("influxUser");
  c.InfluxPassword = r.Text("influxPassword");
  c.InfluxDBName = r.Text("influxDBName");
  c.InfluxDBRetention = r.Text("influxDBRetention");
  c.CryptoI2CPort = r.Text("cryptoI2CPort");
  c.CryptoI2CDeviceAddress = r.Int("cryptoI2CAddress");
  c.CryptoFallbackPrivateKeyPath = r.Text("cryptoFallbackPrivateKeyPath");
  c.CryptoSNOverride = r.Text("cryptoSnOverride");
  c.SupportUser = r.Text("supportUser");
  c.SupportServer = r.Text("supportServer");
  c.SupportServerPort = r.Int("supportServerPort");
  c.SupportKeyPath = r.Text("supportKeyPath");
  // Allows the whole unsigned range, so a level above 6 is passed on as it is. With the bounds 0
  // and UINT_MAX the cast loses nothing.
  c.LogLevel = static_cast<unsigned>(r.Integer("logging.level", 0, UINT_MAX));
  c.VimbrelURL = r.Text("vimbrelURL");
  c.LegacyMode = r.Bool("vimbrelLegacyMode");
  c.COMPort = r.Int("comPort");
  c.FibaroHC2ListenPort = r.Int("fibaroHC2ListenPort");
  c.FibaroHC3ListenPort = r.Int("fibaroHC3ListenPort");
  c.TransceiverHost = r.Text("transceiverHost");
  c.TransceiverRS485Port = r.Int("transceiverRS485Port");
  c.TransceiverTCPPort = r.Int("transceiverTCPPort");
  c.TransceiverDALIPort = r.Int("transceiverDALIPort");
  c.IconsPath = r.Text("iconsPath");
  c.RIRIUrl = r.Text("ririURL");
  c.UpdateServer = r.Text("updateServer");
  c.RepositoryUpdateInterval = std::chrono::minutes(r.Int("repositoryUpdateInterval"));
  c.BackupPath = r.Text("backupPath");
  c.BackupAutomaticBackupInterval = std::chrono::minutes(r.Int("automaticBackupInterval"));
  c.CETestMode = r.Bool("ceTestMode");

  // Runs after the clear keys were read, so a decrypted value overwrites dbPassword or
  // influxPassword. Without a decrypter the clear values stand and LegacyKey stays empty.
  if (options_.decrypter) {
    const SecretDecrypter& decrypter = *options_.decrypter;
    if (std::string value = r.Text("dbPasswordEncrypted"); !value.empty()) {
      // On failure the clear dbPassword stays in place. The failure goes to the log and not into
      // result.error, so a caller that checks only the error does not see it.
      if (auto clear = decrypter.Decrypt(value)) {
        c.DBPassword = std::move(*clear);
      } else {
        options_.log(log::Level::Error, "cannot decrypt db password: " + clear.error().message());
      }
    }
    if (std::string value = r.Text("influxPasswordEncrypted"); !value.empty()) {
      if (auto clear = decrypter.Decrypt(value)) {
        c.InfluxPassword = std::move(*clear);
      } else {
        options_.log(log::Level::Error,
                     "cannot decrypt influx password: " + clear.error().message());
      }
    }
    // This key has no clear counterpart among the settings, so a failed decryption leaves
    // LegacyKey empty.
    if (std::string value = r.Text("vimbrelLegacyKeyEncrypted"); !value.empty()) {
      if (auto clear = decrypter.Decrypt(value)) {
        c.LegacyKey = std::move(*clear);
      } else {
        options_.log(log::Level::Error,
                     "cannot decrypt vimbrelLegacyKey: " + clear.error().message());
      }
    }
  }
  return result;
}

std::string LoadErrorWarning(const Error& error) {
  return "could not load configuration form file: " + error.message();
}

}  // namespace zorian::config
