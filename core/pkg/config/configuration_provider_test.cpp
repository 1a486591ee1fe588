/*
 * Checks how the provider builds one Configuration from built-in defaults, the main file
 * zorian_config, the override file zorian_config_override and environment variables. The file
 * tests share a fixture that gives each test its own directory tree, a fake environment and a log
 * recorder. A test writes files and fills env_, then calls Load(), then looks at the returned
 * values, the error returned beside them and the recorded log lines. A problem with a file shows
 * up in that error while the values stay usable; a value that cannot be converted or decrypted
 * shows up in the log.
 */
#include "core/pkg/config/configuration_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zorian::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Opens "enc:<clear>" values and refuses anything else, so tests see which
// values went through the decrypter.
class FakeDecrypter : public SecretDecrypter {
 public:
  // rfind with start position 0 can match only at the very beginning, so it is a prefix test:
  // "enc:clear-db" gives "clear-db", while "tampered" gives the error. The failure tests expect
  // that error text word for word at the end of the log lines.
  Result<std::string> Decrypt(std::string_view value) const override {
    if (value.rfind("enc:", 0) == 0) return std::string(value.substr(4));
    return fail("cipher: message authentication failed");
  }
};

// Load() builds a new provider on each call, so a test may change files or env_ between calls and
// see the effect. The state that carries over within a test is what is on disk, env_ and logs_;
// table tests have to reset whichever of these their cases touch.
class ConfigurationProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's files.
    root_ = fs::temp_directory_path() /
            ("zorian-config-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown can leave a tree under the same name, since process ids are
    // reused; stale files there would be picked up as configuration.
    fs::remove_all(root_);
    fs::create_directories(work());
    fs::create_directories(etc());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path work() const { return root_ / "work"; }
  fs::path etc() const { return root_ / "etc" / "zorian"; }

  // Replaces the content of an existing file. The unnamed stream is destroyed at the end of the
  // statement, which flushes and closes the file before a following Load() reads it. The parent
  // directory must already exist.
  static void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  // Runs the provider against the two test directories, env_ and logs_. Without an argument no
  // decrypter is set, which is a case of its own: encrypted values are then ignored.
  LoadedConfiguration Load(std::shared_ptr<const SecretDecrypter> decrypter = nullptr) {
    ProviderOptions options;
    // The order matters, as work is searched before etc. The second entry ends in a slash on
    // purpose: files must still be found through it, and NotFound() expects the slash to appear
    // unchanged in error texts.
    options.searchDirectories = {work().string(), etc().string() + "/"};
    // Keeps a variable that is not set (nullopt) apart from one set to an empty string, so the
    // provider itself has to treat the empty one as unset; a case in Precedence depends on that.
    options.lookupEnv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    options.decrypter = std::move(decrypter);
    options.log = [this](log::Level level, std::string_view line) {
      // The line arrives as a view that does not own its text, so it is copied to be readable
      // after the load.
      logs_.emplace_back(level, std::string(line));
    };
    return ConfigurationProvider(std::move(options)).Load();
  }

  // Joins the recorded lines in order, each ended by a newline, and drops the levels; tests that
  // care about the level read logs_ directly.
  std::string AllLogs() const {
    std::string all;
    for (const auto& [level, line] : logs_) all += line + "\n";
    return all;
  }

  // Builds the exact text expected for a missing file: the name without extension, then both
  // directories in search order, as in: config file "zorian_config" not found in [<root>/work
  // <root>/etc/zorian/].
  std::string NotFound(const std::string& name) const {
    return "config file \"" + name + "\" not found in [" + work().string() + " " + etc().string() +
           "/]";
  }

  fs::path root_;
  // Stands in for the process environment; a variable set in the shell that runs the tests is not
  // seen through this lookup.
  std::map<std::string, std::string> env_;
  // Grows over all loads of one test, so a test that checks logs per case has to clear it before
  // each load.
  std::vector<std::pair<log::Level, std::string>> logs_;
};

// With no file and no variable the load still yields a full configuration. The two missing files
// are reported in the error only, not in the log.
TEST_F(ConfigurationProviderTest, DefaultsWhenNothingIsGiven) {
  LoadedConfiguration loaded = Load();
  const Configuration& c = loaded.configuration;
  EXPECT_EQ("/usr/local/lib/zorian/dbmigrations", c.DBMigrationsPath);
  EXPECT_EQ("localhost", c.DBHost);
  EXPECT_EQ("zorianTandem", c.DBName);
  EXPECT_EQ("zorian", c.DBUser);
  EXPECT_EQ("", c.DBPassword);
  EXPECT_EQ("localhost:8086", c.InfluxHost);
  EXPECT_EQ("zorianVariables", c.InfluxDBName);
  EXPECT_EQ("autogen", c.InfluxDBRetention);
  EXPECT_EQ("zorian", c.InfluxUser);
  EXPECT_EQ("", c.InfluxPassword);
  EXPECT_EQ("1", c.CryptoI2CPort);
  // 0x60 is 96 in decimal; the environment variable test uses 97 so that the two can be told
  // apart.
  EXPECT_EQ(0x60, c.CryptoI2CDeviceAddress);
  EXPECT_EQ("/usr/local/lib/zorian/crypto.pem", c.CryptoFallbackPrivateKeyPath);
  EXPECT_EQ("", c.CryptoSNOverride);
  EXPECT_EQ(9999, c.COMPort);
  EXPECT_EQ(9900, c.FibaroHC2ListenPort);
  EXPECT_EQ(9901, c.FibaroHC3ListenPort);
  EXPECT_EQ("localhost", c.TransceiverHost);
  EXPECT_EQ(9100, c.TransceiverRS485Port);
  EXPECT_EQ(9101, c.TransceiverTCPPort);
  EXPECT_EQ(9102, c.TransceiverDALIPort);
  // A result of 0 from rfind with start 0 means "starts with". For this address only the scheme
  // and the path ending are pinned, so the host can change without touching the test.
  EXPECT_EQ(0u, c.VimbrelURL.rfind("https://", 0));
  EXPECT_TRUE(c.VimbrelURL.ends_with("/api/v1"));
  EXPECT_FALSE(c.LegacyMode);
  EXPECT_EQ("", c.LegacyKey);
  EXPECT_EQ("/var/www/html/zorianIcons", c.IconsPath);
  EXPECT_FALSE(c.SupportServer.empty());
  // Without a slash the value can hold neither a scheme nor a path.
  EXPECT_EQ(std::string::npos, c.SupportServer.find('/'));
  EXPECT_EQ(32222, c.SupportServerPort);
  EXPECT_EQ("payeszoe", c.SupportUser);
  EXPECT_EQ("/usr/local/lib/zorian/system-config/support/support_rsa", c.SupportKeyPath);
  EXPECT_EQ(0u, c.RIRIUrl.rfind("https://", 0));
  // Durations compare by length of time, not by unit, so this holds for a field kept in minutes or
  // in seconds.
  EXPECT_EQ(std::chrono::minutes(60), c.RepositoryUpdateInterval);
  EXPECT_EQ(0u, c.UpdateServer.rfind("http://", 0));
  EXPECT_EQ(6u, c.LogLevel);
  EXPECT_EQ("/var/local/zorian/backups", c.BackupPath);
  EXPECT_EQ(std::chrono::minutes(60), c.BackupAutomaticBackupInterval);
  EXPECT_FALSE(c.CETestMode);

  // A fatal check, because the next one dereferences the error.
  ASSERT_TRUE(loaded.error);
  // The cause from the override file comes first and the one from the main file second.
  EXPECT_EQ("error merging config: " + NotFound("zorian_config_override") + ", " +
                NotFound("zorian_config"),
            loaded.error->message());
  EXPECT_TRUE(logs_.empty()) << AllLogs();
}

// Pins the order for each key: environment, then override file, then main file, then default. With
// logging.level 2 in the main file, 3 in the override and ZORIAN_LOGGING_LEVEL=1, the result is 1.
// Files merge key by key and inside mappings too: an override holding only logging.other leaves
// level at 2 from the main file, and a null in the override does not erase the main value.
TEST_F(ConfigurationProviderTest, Precedence) {
  struct Case {
    const char* name;
    const char* main;      // null: no main file
    const char* override;  // null: no override file
    std::map<std::string, std::string> env;
    // The three expected results. A key that a case does not set must come out at its default:
    // 9999, 6 or "localhost".
    int comPort;
    unsigned logLevel;
    std::string dbHost;
  } cases[] = {
      {"defaults", nullptr, nullptr, {}, 9999, 6, "localhost"},
      {"main only",
       "comPort: 9000\nlogging:\n  level: 2\ndbHost: main\n",
       nullptr,
       {},
       9000,
       2,
       "main"},
      {"override only", nullptr, "comPort: 9001\n", {}, 9001, 6, "localhost"},
      {"override over main",
       "comPort: 9000\ndbHost: main\n",
       "comPort: 9001\n",
       {},
       9001,
       6,
       "main"},
      {"environment over both",
       "comPort: 9000\n",
       "comPort: 9000\n",
       {{"ZORIAN_COMPORT", "8080"}},
       8080,
       6,
       "localhost"},
      {"empty environment counts as unset",
       "comPort: 9000\n",
       "comPort: 9001\n",
       {{"ZORIAN_COMPORT", ""}},
       9001,
       6,
       "localhost"},
      {"environment over default",
       nullptr,
       nullptr,
       {{"ZORIAN_COMPORT", "8081"}, {"ZORIAN_DBHOST", "env"}},
       8081,
       6,
       "env"},
      {"nested key merged member by member",
       "logging:\n  level: 2\n",
       "logging:\n  other: 1\n",
       {},
       9999,
       2,
       "localhost"},
      {"nested key from the override",
       "logging:\n  level: 2\n",
       "logging:\n  level: 3\n",
       {},
       9999,
       3,
       "localhost"},
      {"nested key from the environment",
       "logging:\n  level: 2\n",
       "logging:\n  level: 3\n",
       {{"ZORIAN_LOGGING_LEVEL", "1"}},
       9999,
       1,
       "localhost"},
      {"keys match without regard to case",
       "COMPORT: 7000\nLogging:\n  LEVEL: 4\n",
       "DBhost: over\n",
       {},
       7000,
       4,
       "over"},
      {"a scalar where a mapping belongs leaves the default",
       "logging: 5\n",
       nullptr,
       {},
       9999,
       6,
       "localhost"},
      {"a dotted name is not the nested key",
       "logging.level: 5\n",
       nullptr,
       {},
       9999,
       6,
       "localhost"},
      {"null in the override keeps the main value",
       "dbHost: main\n",
       "dbHost: ~\n",
       {},
       9999,
       6,
       "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, or a case without a main file would read the one left by the case
    // before.
    fs::remove(work() / "zorian_config.yaml");
    fs::remove(work() / "zorian_config_override.yaml");
    if (c.main) Write(work() / "zorian_config.yaml", c.main);
    // The override goes to etc while the main file is in work, so the cases with both files also
    // show that each file is looked up on its own and need not share a directory.
    if (c.override) Write(etc() / "zorian_config_override.yaml", c.override);
    // A case with an override has just overwritten the old file, so only a case without one needs
    // the removal.
    if (!c.override) fs::remove(etc() / "zorian_config_override.yaml");
    env_ = c.env;
    LoadedConfiguration loaded = Load();
    EXPECT_EQ(c.comPort, loaded.configuration.COMPort);
    EXPECT_EQ(c.logLevel, loaded.configuration.LogLevel);
    EXPECT_EQ(c.dbHost, loaded.configuration.DBHost);
  }
}

// Sets one variable at a time with no files present and expects its text back from the matching
// field. A new key needs a row here whose value differs from the default; otherwise a variable
// that is never read would go unnoticed.
TEST_F(ConfigurationProviderTest, EveryKeyHasItsEnvironmentVariable) {
  using C = Configuration;
  struct Case {
    const char* variable;
    const char* value;
    // Turns the field back into text so that strings, numbers, intervals and flags share one
    // comparison. The text must come out in the spelling used in the value column, which is why
    // one flag maps to "true" and the other to "1".
    std::function<std::string(const C&)> field;
  } cases[] = {
      {"ZORIAN_DBMIGRATIONSPATH", "/m", [](const C& c) { return c.DBMigrationsPath; }},
      {"ZORIAN_DBHOST", "h", [](const C& c) { return c.DBHost; }},
      {"ZORIAN_DBNAME", "n", [](const C& c) { return c.DBName; }},
      {"ZORIAN_DBUSER", "u", [](const C& c) { return c.DBUser; }},
      {"ZORIAN_DBPASSWORD", "p", [](const C& c) { return c.DBPassword; }},
      {"ZORIAN_INFLUXHOST", "ih", [](const C& c) { return c.InfluxHost; }},
      {"ZORIAN_INFLUXDBNAME", "in", [](const C& c) { return c.InfluxDBName; }},
      {"ZORIAN_INFLUXDBRETENTION", "ir", [](const C& c) { return c.InfluxDBRetention; }},
      {"ZORIAN_INFLUXUSER", "iu", [](const C& c) { return c.InfluxUser; }},
      {"ZORIAN_INFLUXPASSWORD", "ip", [](const C& c) { return c.InfluxPassword; }},
      {"ZORIAN_CRYPTOI2CPORT", "2", [](const C& c) { return c.CryptoI2CPort; }},
      {"ZORIAN_CRYPTOI2CADDRESS", "97",
       [](const C& c) { return std::to_string(c.CryptoI2CDeviceAddress); }},
      {"ZORIAN_CRYPTOFALLBACKPRIVATEKEYPATH", "/k",
       [](const C& c) { return c.CryptoFallbackPrivateKeyPath; }},
      {"ZORIAN_CRYPTOSNOVERRIDE", "sn", [](const C& c) { return c.CryptoSNOverride; }},
      {"ZORIAN_COMPORT", "1", [](const C& c) { return std::to_string(c.COMPort); }},
      {"ZORIAN_FIBAROHC2LISTENPORT", "2",
       [](const C& c) { return std::to_string(c.FibaroHC2ListenPort); }},
      {"ZORIAN_FIBAROHC3LISTENPORT", "3",
       [](const C& c) { return std::to_string(c.FibaroHC3ListenPort); }},
      {"ZORIAN_TRANSCEIVERHOST", "th", [](const C& c) { return c.TransceiverHost; }},
      {"ZORIAN_TRANSCEIVERRS485PORT", "4",
       [](const C& c) { return std::to_string(c.TransceiverRS485Port); }},
      {"ZORIAN_TRANSCEIVERTCPPORT", "5",
       [](const C& c) { return std::to_string(c.TransceiverTCPPort); }},
      {"ZORIAN_TRANSCEIVERDALIPORT", "6",
       [](const C& c) { return std::to_string(c.TransceiverDALIPort); }},
      {"ZORIAN_VIMBRELURL", "https://v/api/v1", [](const C& c) { return c.VimbrelURL; }},
      {"ZORIAN_VIMBRELLEGACYMODE", "true",
       [](const C& c) { return std::string(c.LegacyMode ? "true" : "false"); }},
      {"ZORIAN_ICONSPATH", "/i", [](const C& c) { return c.IconsPath; }},
      {"ZORIAN_SUPPORTSERVER", "ss", [](const C& c) { return c.SupportServer; }},
      {"ZORIAN_SUPPORTSERVERPORT", "7",
       [](const C& c) { return std::to_string(c.SupportServerPort); }},
      {"ZORIAN_SUPPORTUSER", "su", [](const C& c) { return c.SupportUser; }},
      {"ZORIAN_SUPPORTKEYPATH", "/s", [](const C& c) { return c.SupportKeyPath; }},
      {"ZORIAN_RIRIURL", "https://r", [](const C& c) { return c.RIRIUrl; }},
      {"ZORIAN_REPOSITORYUPDATEINTERVAL", "5",
       [](const C& c) { return std::to_string(c.RepositoryUpdateInterval.count()); }},
      {"ZORIAN_UPDATESERVER", "http://u", [](const C& c) { return c.UpdateServer; }},
      {"ZORIAN_LOGGING_LEVEL", "3", [](const C& c) { return std::to_string(c.LogLevel); }},
      {"ZORIAN_BACKUPPATH", "/b", [](const C& c) { return c.BackupPath; }},
      {"ZORIAN_AUTOMATICBACKUPINTERVAL", "9",
       [](const C& c) { return std::to_string(c.BackupAutomaticBackupInterval.count()); }},
      {"ZORIAN_CETESTMODE", "1", [](const C& c) { return std::string(c.CETestMode ? "1" : "0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Replaces the whole map, so the variable of the previous row is gone.
    env_ = {{c.variable, c.value}};
    EXPECT_EQ(c.value, c.field(Load().configuration));
  }
  // Pins the naming rule: the prefix ZORIAN_, then the key in capitals with each dot turned into
  // an underscore. Capitals inside a key get no separator, so dbPasswordEncrypted becomes
  // DBPASSWORDENCRYPTED.
  EXPECT_EQ("ZORIAN_LOGGING_LEVEL", EnvironmentVariableName("logging.level"));
  EXPECT_EQ("ZORIAN_DBPASSWORDENCRYPTED", EnvironmentVariableName("dbPasswordEncrypted"));
}

TEST_F(ConfigurationProviderTest, FileSearchOrder) {
  struct Case {
    const char* name;
    // The first member is the path, and a trailing slash asks for a directory instead of a file.
    // The second member is not used, because the content is derived from the path.
    std::vector<std::pair<std::string, std::string>> files;  // "work/..." or "etc/..."
    std::string read;                                        // the file whose dbHost wins
  } cases[] = {
      {"json in the working directory before yaml in /etc",
       {{"work/zorian_config.json", ""}, {"etc/zorian_config.yaml", ""}},
       "work/zorian_config.json"},
      {"json before yaml",
       {{"etc/zorian_config.yaml", ""}, {"etc/zorian_config.json", ""}},
       "etc/zorian_config.json"},
      {"toml before yaml",
       {{"work/zorian_config.yaml", ""}, {"work/zorian_config.toml", ""}},
       "work/zorian_config.toml"},
      {"yaml before yml",
       {{"work/zorian_config.yml", ""}, {"work/zorian_config.yaml", ""}},
       "work/zorian_config.yaml"},
      {"env before ini",
       {{"work/zorian_config.ini", ""}, {"work/zorian_config.env", ""}},
       "work/zorian_config.env"},
      {"any extension before none",
       {{"work/zorian_config", ""}, {"work/zorian_config.ini", ""}},
       "work/zorian_config.ini"},
      {"no extension in the working directory before /etc",
       {{"work/zorian_config", ""}, {"etc/zorian_config.json", ""}},
       "work/zorian_config"},
      {"unknown extensions are not read",
       {{"work/zorian_config.txt", ""}, {"etc/zorian_config.props", ""}},
       "etc/zorian_config.props"},
      {"a directory of that name is skipped",
       {{"work/zorian_config.json/", ""}, {"work/zorian_config.hcl", ""}},
       "work/zorian_config.hcl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from an earlier case could come first in the search order, so the whole tree is
    // rebuilt. The two directories must exist again before files are written into them.
    fs::remove_all(root_);
    fs::create_directories(work());
    fs::create_directories(etc());
    for (const auto& [relative, unused] : c.files) {
      // Cuts off the five characters of "work/" or the four of "etc/" and puts the rest under the
      // real directory: "etc/zorian_config.yaml" becomes <root>/etc/zorian/zorian_config.yaml.
      fs::path path = relative.rfind("work/", 0) == 0 ? work() / relative.substr(5)
                                                      : etc() / relative.substr(4);
      if (relative.back() == '/') {
        fs::create_directories(path);
      } else {
        // A .json file holds JSON, which the YAML reader takes as well.
        Write(path, relative.ends_with(".json") ? "{\"dbHost\": \"" + relative + "\"}"
                                                : "dbHost: \"" + relative + "\"\n");
      }
    }
    // Files named .toml, .ini or .hcl also hold YAML text here, so a match shows that the
    // extension sets the search order and not the syntax. The load error is left aside, since no
    // case has an override file and there is one each time.
    EXPECT_EQ(c.read, Load().configuration.DBHost);
  }
}

// The wording depends on which file failed. If the override fails, the text starts with "error
// merging config: " and lists the override's error, then the main file's error or <nil>. If only
// the main file fails, its error stands alone. In both cases the readable file still counts: a
// broken main file with comPort 2 in the override gives 2. An empty main file is not an error.
TEST_F(ConfigurationProviderTest, ErrorOutcomes) {
  struct Case {
    const char* name;
    const char* main;
    const char* override;
    std::string error;  // empty: none; a prefix otherwise
    int comPort;
  } cases[] = {
      {"both files", "comPort: 1\n", "{}\n", "", 1},
      {"main only", "comPort: 1\n", nullptr,
       "error merging config: " + NotFound("zorian_config_override") + ", <nil>", 1},
      {"override only", nullptr, "comPort: 2\n", NotFound("zorian_config"), 2},
      {"main not YAML, override fine", "comPort: [1\n", "{}\n",
       "while parsing config " + (work() / "zorian_config.yaml").string() + ": ", 9999},
      {"main not YAML, override contributes", "comPort: [1\n", "comPort: 2\n",
       "while parsing config ", 2},
      {"override not YAML", "comPort: 1\n", "comPort: [2\n",
       "error merging config: while parsing config " +
           (work() / "zorian_config_override.yaml").string() + ": ",
       1},
      {"main a list", "- comPort: 1\n", "{}\n", "while parsing config ", 9999},
      {"empty main file", "", "{}\n", "", 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work() / "zorian_config.yaml");
    fs::remove(work() / "zorian_config_override.yaml");
    if (c.main) Write(work() / "zorian_config.yaml", c.main);
    // Both files are in work here because the expected parse errors contain the path of the file
    // under that directory.
    if (c.override) Write(work() / "zorian_config_override.yaml", c.override);
    LoadedConfiguration loaded = Load();
    EXPECT_EQ(c.comPort, loaded.configuration.COMPort);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, which is when the error is
      // set and can be dereferenced.
      EXPECT_FALSE(loaded.error) << loaded.error->message();
    } else {
      ASSERT_TRUE(loaded.error);
      // Compares only the start of the message, so whatever follows the path in a parse error is
      // not pinned.
      EXPECT_EQ(0u, loaded.error->message().rfind(c.error, 0)) << loaded.error->message();
    }
  }
}

// The two causes can also be read one by one, in the same order as in the joined text, so a caller
// need not take the message apart.
TEST_F(ConfigurationProviderTest, MergeErrorWrapsBothCauses) {
  LoadedConfiguration loaded = Load();
  ASSERT_TRUE(loaded.error);
  ASSERT_EQ(2u, loaded.error->causes().size());
  EXPECT_EQ(NotFound("zorian_config_override"), loaded.error->causes()[0].message());
  EXPECT_EQ(NotFound("zorian_config"), loaded.error->causes()[1].message());
}

TEST_F(ConfigurationProviderTest, OversizedFileIsAnErrorNotAStop) {
  // 2 << 20 is 2097152 characters, twice the limit of 1048576. The filler is a YAML comment, so
  // size is the only thing wrong with the file. comPort staying at 9999 shows that the file is
  // dropped whole and not cut at the limit.
  Write(work() / "zorian_config.yaml", "comPort: 1\n" + std::string(2 << 20, '#') + "\n");
  Write(work() / "zorian_config_override.yaml", "dbHost: over\n");
  LoadedConfiguration loaded = Load();
  EXPECT_EQ(9999, loaded.configuration.COMPort);
  EXPECT_EQ("over", loaded.configuration.DBHost);
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ("read " + (work() / "zorian_config.yaml").string() + ": file larger than 1048576 bytes",
            loaded.error->message());
}

TEST_F(ConfigurationProviderTest, UnreadableFileIsAnErrorNotAStop) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  // The file has to be written before its mode is set to 0, since it could not be opened for
  // writing afterwards. TearDown can still delete it, because deletion depends on the rights of
  // the directory.
  Write(work() / "zorian_config.yaml", "comPort: 1\n");
  ::chmod((work() / "zorian_config.yaml").c_str(), 0);
  // An empty mapping is a valid override that changes nothing, which leaves the main file's error
  // as the only one.
  Write(work() / "zorian_config_override.yaml", "{}\n");
  LoadedConfiguration loaded = Load();
  EXPECT_EQ(9999, loaded.configuration.COMPort);
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(loaded.error->message(), HasSubstr("Permission denied"));
}

// A directory with the bare name counts as no file at all: the result is the ordinary "not found"
// error and not a read error.
TEST_F(ConfigurationProviderTest, DirectoryInPlaceOfAFileIsSkipped) {
  fs::create_directories(work() / "zorian_config");
  Write(work() / "zorian_config_override.yaml", "{}\n");
  LoadedConfiguration loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(NotFound("zorian_config"), loaded.error->message());
}

TEST_F(ConfigurationProviderTest, KindsAndConversions) {
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> env;
    std::function<std::string(const Configuration&)> field;
    std::string want;
    // Whether the load must log at least one line; false means it must log nothing.
    bool logged;
  } cases[] = {
      {"integer from the environment",
       "",
       {{"ZORIAN_COMPORT", "8080"}},
       [](const Configuration& c) { return std::to_string(c.COMPort); },
       "8080",
       false},
      {"integer text that does not convert",
       "comPort: 9000\n",
       {{"ZORIAN_COMPORT", "abc"}},
       [](const Configuration& c) { return std::to_string(c.COMPort); },
       "0",
       true},
      {"quoted integer in a file",
       "comPort: \"9001\"\n",
       {},
       [](const Configuration& c) { return std::to_string(c.COMPort); },
       "9001",
       false},
      {"integer given as a mapping",
       "comPort: {a: 1}\n",
       {},
       [](const Configuration& c) { return std::to_string(c.COMPort); },
       "0",
       true},
      {"integer out of range",
       "comPort: 99999999999\n",
       {},
       [](const Configuration& c) { return std::to_string(c.COMPort); },
       "0",
       true},
      {"hexadecimal address",
       "cryptoI2CAddress: 0x61\n",
       {},
       [](const Configuration& c) { return std::to_string(c.CryptoI2CDeviceAddress); },
       "97",
       false},
      {"plain number truncated",
       "supportServerPort: 22.9\n",
       {},
       [](const Configuration& c) { return std::to_string(c.SupportServerPort); },
       "22",
       false},
      {"interval in minutes",
       "repositoryUpdateInterval: 5\n",
       {},
       [](const Configuration& c) {
         // Converting to seconds pins the unit: 5 in the file must mean five minutes, so 300. The
         // bare count would be 5 whatever the unit was.
         return std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(c.RepositoryUpdateInterval).count());
       },
       "300",
       false},
      {"negative log level",
       "logging:\n  level: -1\n",
       {},
       [](const Configuration& c) { return std::to_string(c.LogLevel); },
       "0",
       true},
      {"bool from a YAML bool",
       "ceTestMode: true\n",
       {},
       [](const Configuration& c) { return std::string(c.CETestMode ? "true" : "false"); },
       "true",
       false},
      {"bool from a YAML integer",
       "vimbrelLegacyMode: 1\n",
       {},
       [](const Configuration& c) { return std::string(c.LegacyMode ? "true" : "false"); },
       "true",
       false},
      {"bool text T",
       "",
       {{"ZORIAN_CETESTMODE", "T"}},
       [](const Configuration& c) { return std::string(c.CETestMode ? "true" : "false"); },
       "true",
       false},
      {"bool text yes does not convert",
       "ceTestMode: true\n",
       {{"ZORIAN_CETESTMODE", "yes"}},
       [](const Configuration& c) { return std::string(c.CETestMode ? "true" : "false"); },
       "false",
       true},
      {"text keeps its digits",
       "dbPassword: 0123\n",
       {},
       [](const Configuration& c) { return c.DBPassword; },
       "0123",
       false},
      {"text given as a list",
       "dbHost: [a, b]\n",
       {},
       [](const Configuration& c) { return c.DBHost; },
       "",
       true},
      {"text from a YAML bool",
       "cryptoSnOverride: true\n",
       {},
       [](const Configuration& c) { return c.CryptoSNOverride; },
       "true",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(work() / "zorian_config.yaml", c.file);
    env_ = c.env;
    // Lines from earlier cases would otherwise make a silent conversion look logged.
    logs_.clear();
    LoadedConfiguration loaded = Load();
    EXPECT_EQ(c.want, c.field(loaded.configuration));
    EXPECT_EQ(c.logged, !logs_.empty()) << AllLogs();
    for (const auto& [level, line] : logs_) EXPECT_EQ(log::Level::Error, level);
  }
}

// The source is named exactly for a variable but only as "the configuration files" for a file
// value, since the files are merged. The rejected text itself, abc or maybe, does not appear in
// the line.
TEST_F(ConfigurationProviderTest, ConversionErrorNamesTheKeyAndSource) {
  env_ = {{"ZORIAN_COMPORT", "abc"}};
  Write(work() / "zorian_config.yaml", "ceTestMode: maybe\n");
  Load();
  EXPECT_EQ(
      "configuration key comPort in environment variable ZORIAN_COMPORT is not an integer, "
      "using 0\n"
      "configuration key ceTestMode in the configuration files is not a bool, using false\n",
      AllLogs());
}

// The plain passwords are set as well, to show that a decrypted value replaces the plain one. The
// legacy key is given in encrypted form only.
TEST_F(ConfigurationProviderTest, DecryptsTheThreeEncryptedValues) {
  Write(work() / "zorian_config.yaml",
        "dbPassword: plain-db\n"
        "dbPasswordEncrypted: enc:clear-db\n"
        "influxPassword: plain-influx\n"
        "influxPasswordEncrypted: enc:clear-influx\n"
        "vimbrelLegacyKeyEncrypted: enc:clear-legacy\n");
  LoadedConfiguration loaded = Load(std::make_shared<FakeDecrypter>());
  EXPECT_EQ("clear-db", loaded.configuration.DBPassword);
  EXPECT_EQ("clear-influx", loaded.configuration.InfluxPassword);
  EXPECT_EQ("clear-legacy", loaded.configuration.LegacyKey);
  EXPECT_TRUE(logs_.empty()) << AllLogs();
}

// None of the values starts with "enc:", so the fake refuses all three. Each failure is logged on
// its own and does not stop the next one; the passwords fall back to their plain values and the
// legacy key stays empty.
TEST_F(ConfigurationProviderTest, FailedDecryptionKeepsThePlainValueAndLogs) {
  Write(work() / "zorian_config.yaml",
        "dbPassword: plain-db\n"
        "dbPasswordEncrypted: tampered\n"
        "influxPassword: plain-influx\n"
        "influxPasswordEncrypted: tampered\n"
        "vimbrelLegacyKeyEncrypted: tampered\n");
  LoadedConfiguration loaded = Load(std::make_shared<FakeDecrypter>());
  EXPECT_EQ("plain-db", loaded.configuration.DBPassword);
  EXPECT_EQ("plain-influx", loaded.configuration.InfluxPassword);
  EXPECT_EQ("", loaded.configuration.LegacyKey);
  // A fatal check, because the lines are then read by index. Their order is db, influx, legacy
  // key.
  ASSERT_EQ(3u, logs_.size());
  EXPECT_EQ(log::Level::Error, logs_[0].first);
  EXPECT_EQ("cannot decrypt db password: cipher: message authentication failed", logs_[0].second);
  EXPECT_EQ("cannot decrypt influx password: cipher: message authentication failed",
            logs_[1].second);
  EXPECT_EQ("cannot decrypt vimbrelLegacyKey: cipher: message authentication failed",
            logs_[2].second);
  // Both plain passwords in this test start with "plain-", so this one search shows that neither
  // of them reached the log.
  EXPECT_THAT(AllLogs(), Not(HasSubstr("plain-")));
}

// The encrypted keys follow the same precedence as the others: the environment is chosen over the
// file first, and the chosen text is what gets decrypted.
TEST_F(ConfigurationProviderTest, EncryptedValueFromTheEnvironmentWins) {
  Write(work() / "zorian_config.yaml", "dbPasswordEncrypted: enc:from-file\n");
  env_ = {{"ZORIAN_DBPASSWORDENCRYPTED", "enc:from-env"}};
  EXPECT_EQ("from-env", Load(std::make_shared<FakeDecrypter>()).configuration.DBPassword);
}

// With no decrypter the encrypted entries are passed over without an error or a log line, even
// though the fake could have opened these values. The plain password remains in force.
TEST_F(ConfigurationProviderTest, WithoutDecrypterEncryptedValuesAreNotRead) {
  Write(work() / "zorian_config.yaml",
        "dbPassword: plain-db\n"
        "dbPasswordEncrypted: enc:clear-db\n"
        "vimbrelLegacyKeyEncrypted: enc:clear-legacy\n");
  LoadedConfiguration loaded = Load();
  EXPECT_EQ("plain-db", loaded.configuration.DBPassword);
  EXPECT_EQ("", loaded.configuration.LegacyKey);
  EXPECT_TRUE(logs_.empty()) << AllLogs();
}

// Needs no files or environment, so it runs without the fixture. The message is added as it is
// after the fixed opening words, with no quotation marks around it.
TEST(LoadErrorWarningTest, QuotesTheErrorMessage) {
  EXPECT_EQ("could not load configuration form file: error merging config: a, b",
            LoadErrorWarning(Error("error merging config: a, b")));
}

TEST_F(ConfigurationProviderTest, EmbeddedRecordsCanBeHandedOnAlone) {
  Write(work() / "zorian_config.yaml",
        "vimbrelURL: https://cloud.test/api/v1\nvimbrelLegacyMode: true\n");
  Configuration c = Load().configuration;
  // This compiles only while Configuration converts to ConfigurationVimbrel implicitly. The result
  // is a separate copy of those fields, so code that needs only them can take it without seeing
  // the rest of the configuration, passwords included.
  ConfigurationVimbrel vimbrel = c;
  EXPECT_EQ("https://cloud.test/api/v1", vimbrel.VimbrelURL);
  EXPECT_TRUE(vimbrel.LegacyMode);
}

}  // namespace
}  // namespace zorian::config
