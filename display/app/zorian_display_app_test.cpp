/*
 * Runs the whole display agent against simulated hardware, a fake core on loopback and recorded
 * system tools, and judges it by its screens, its log and the requests it sent. Agent builds that
 * world from Options and owns it. A test usually calls Start, scripts the answers of the core and
 * the tools, queues key presses with When or Choose and then calls Menu with an entry's index.
 * Menu plays the presses through one showing of the main menu and checks that none is left over.
 */
#include "display/app/zorian_display_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/pkg/cryptochip/simulated_atecc608b.h"
#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/i2c/emulated_bus.h"
#include "display/app/agent_config.h"
#include "display/simulatedpanel/simulated_panel.h"
#include "test/fakes/core/fake_core.h"
#include "test/support/closed_port.h"
#include "test/support/fixed_random.h"
#include "test/support/panel_user.h"
#include "test/support/recording_tools.h"

namespace zorian::display {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using zorian::testing::FakeCore;
using zorian::testing::PanelUser;
using zorian::testing::RecordingTools;
using namespace std::chrono_literals;

constexpr const char* kMenu = "Select option:";

// The device record's 32 bytes in hexadecimal: serial 1A2B3C4D5E6F, hardware
// revision and display type as given.
std::string slot8(const std::string& revision, const std::string& display) {
  // The explicit length keeps the two zero bytes that would otherwise end the literal. The serial
  // fills bytes 0 to 5, the revision starts at byte 8, the display type at byte 24, and zeros pad
  // each part. Revision "06" therefore appears as 3036 from the 17th hexadecimal digit on.
  std::string bytes = std::string("\x1a\x2b\x3c\x4d\x5e\x6f\0\0", 8) + revision;
  bytes.resize(24, '\0');
  bytes += display;
  bytes.resize(32, '\0');
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// A random source whose every draw differs from the last.
class CountingRandom : public crypto::RandomSource {
 public:
  // Counts across calls: the first eight bytes are 7, 14 and so on up to 56, and the next draw
  // begins at 63. As 7 is odd, the values repeat only after 256 bytes, which keeps two passphrases
  // drawn in one test different.
  Result<std::string> Bytes(size_t count) override {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(next_++ * 7 % 256);
    return bytes;
  }

 private:
  unsigned next_ = 1;
};

// The defaults describe a healthy gateway whose test mode skips the splash screens. Tests name
// just the fields they change, in the order of declaration, as designated initialisers require.
struct Options {
  // Empty: no secure element on the bus.
  std::optional<std::string> displayType = "ssd1325";
  std::string hardwareRevision = "06";
  // Nothing: no configuration file.
  std::optional<std::string> config = "[DEFAULT]\nDisplayTestMode = yes\n";
  bool wlanUp = false;
  // The core's address has nothing behind it.
  bool coreDown = false;
};

// The agent on the simulated board: panel, buttons, secure element, a fake
// core on loopback, recording system tools, a fixed network and an outside
// service that tells the external address.
struct Agent {
  // Members are built in their order of declaration, not in the order of this list, so lines
  // exists before user takes it. The lambdas capture this and read the members when called; a test
  // may therefore change interfaces after construction and before Start.
  explicit Agent(Options options = {})
      : user(lines),
        tools({"usr/bin/dpkg", "usr/bin/uptime", "bin/ping", "sbin/reboot", "sbin/shutdown",
               "sbin/ip", "usr/local/bin/wl"}),
        externalIp([this](const TestHttpRequest&, TestHttpConnection& conn) {
          ++externalIpAsked;
          conn.Respond("200 OK", "203.0.113.7\n");
        }),
        network([this] { return interfaces; }),
        http(loopback::NewClient()) {
    tools.Output("dpkg", "Package: zorian\nStatus: install ok installed\nVersion: 1.4.0\n");
    tools.Output("uptime", "2026-12-18 06:00:01\n");
    interfaces = {{"eth0", true, AddressFamily::Link, "b8:27:eb:3c:4d:5e"},
                  {"eth0", true, AddressFamily::IPv4, "192.168.1.20"},
                  {"wlan0", options.wlanUp, AddressFamily::IPv4, "10.42.0.1"}};
    // Without a display type no bus is registered, so opening the secure element fails and the
    // agent takes its fallback.
    if (options.displayType) attachChip(*options.displayType, options.hardwareRevision);
    fs::path root = tools.Scratch("root");
    // Has to be in place before Start, since init_service reads the file; Gateway looks for it
    // below the same root.
    if (options.config) {
      fs::create_directories(root / "etc/zorian");
      std::ofstream(root / "etc/zorian/display.conf") << *options.config;
    }
    AgentSettings settings = AgentSettings::Gateway(root.string());
    // With coreDown the address names a port where nobody listens, so requests fail although the
    // rest of the agent works.
    settings.coreUrl =
        options.coreDown
            ? "http://127.0.0.1:" + std::to_string(zorian::testing::ClosedPort()) + "/com/v1"
            : core.BaseURL();
    settings.utilities.externalIpServiceUrl = externalIp.url() + "/ip";
    // Short limits keep a test from hanging when an answer does not come.
    settings.ipcTimeouts = {.health = 1s, .quick = 1s, .slow = 1s};
    settings.logger = {.socketPath = "/nonexistent/log", .consolePath = "/dev/null", .out = &log};
    settings.screenObserver = user.Observer();
    app = std::make_unique<ZorianDisplayApp>(
        AgentBoard{
            .gpio = lines,
            .i2c = registry,
            .openPanel = [this](const std::string& driver) -> Result<std::unique_ptr<SpiLink>> {
              // Records the driver the agent asked for and attaches a panel with the matching
              // controller, so the identity test can check the choice itself.
              opened = driver;
              panel = SimulatedPanel::Attach(
                  driver == "ssd1309" ? PanelController::SSD1309 : PanelController::SSD1325, lines);
              return SpiLink::Open(panel->NewDevice(), lines);
            },
            .runner = tools.runner(),
            .network = network,
            .sleeper = user,
            .http = *http,
            .random = random,
            .out = out},
        std::move(settings));
  }

  // Returns void because the ASSERT macros leave the function with a plain return. A failure here
  // ends this helper but not the constructor that called it.
  void attachChip(const std::string& displayType, const std::string& revision) {
    std::ifstream in(std::string(ZORIAN_SOURCE_ROOT) +
                     "/test/fixtures/secure-element/simulated-chip.json");
    auto fixture = nlohmann::json::parse(in);
    // Replaces the device record alone; the rest of the simulated chip comes from the shared
    // fixture.
    fixture["slot8"] = slot8(revision, displayType);
    auto path = tools.Scratch("chip.json");
    std::ofstream(path) << fixture.dump();
    auto chip = cryptochip::SimulatedATECC608B::FromFixtureFile(path.string());
    ASSERT_TRUE(chip) << chip.error().message();
    bus = std::make_shared<i2c::EmulatedBus>("1");
    ASSERT_TRUE(bus->Attach(0x60, *chip));
    ASSERT_TRUE(registry.Register("1", {}, -1, bus->opener()));
  }

  // A failed ASSERT returns from this helper only, so the calling test goes on and may report
  // further failures.
  void Start() {
    auto started = app->init_service();
    ASSERT_TRUE(started) << started.error().message();
  }
  void StartUp() {
    Start();
    auto shown = app->ShowStartUp();
    ASSERT_TRUE(shown) << shown.error().message();
  }
  // Presses for the handler, after the menu's.
  Agent& When(std::string text, Key key) {
    // Queued and not given to the user yet, because the presses that choose the menu entry have to
    // come first. Menu hands them over.
    then.push_back({std::move(text), key});
    return *this;
  }
  Agent& Choose(const std::string& title, size_t index) {
    // Each left press moves one entry on and the right press takes it: index 2 queues left, left,
    // right.
    for (size_t i = 0; i < index; ++i) When(title, Key::Left);
    return When(title, Key::Right);
  }
  // The main menu once, with entry `index` chosen, then the presses given
  // with When and Choose.
  void Menu(size_t index) {
    // The panel user takes its steps in order: first those that reach the entry, then the
    // handler's.
    user.Choose(kMenu, index);
    for (const auto& [text, key] : then) user.When(text, key);
    // Emptied before the menu runs, so a second Menu call on the same agent starts with no presses
    // from the first.
    then.clear();
    auto shown = app->ShowMainMenu();
    ASSERT_TRUE(shown) << shown.error().message();
    // A step left over means that an expected screen did not come, even if the handler returned
    // success.
    EXPECT_TRUE(user.Done()) << "steps left; the panel shows " << user.screens.back().text;
  }
  bool Logged(const std::string& line) const {
    // The newline ties the match to the end of a log line, so a line with further text after the
    // wanted words does not count.
    return log.str().find(line + "\n") != std::string::npos;
  }
  bool Slept(std::chrono::milliseconds duration) const {
    return std::find(user.sleeps.begin(), user.sleeps.end(), duration) != user.sleeps.end();
  }
  const ShownScreen* Screen(const std::string& text) const {
    // Find gives a negative index when no screen matches; that becomes null here, and callers have
    // to check it or be sure of the screen.
    int at = user.Find(text);
    return at < 0 ? nullptr : &user.screens[static_cast<size_t>(at)];
  }

  std::vector<std::pair<std::string, Key>> then;
  SimulatedGpioLines lines;
  PanelUser user;
  RecordingTools tools;
  FakeCore core;
  int externalIpAsked = 0;
  TestHttpServer externalIp;
  std::vector<InterfaceAddress> interfaces;
  Network network;
  std::unique_ptr<loopback::Client> http;
  CountingRandom random;
  i2c::Registry registry;
  std::shared_ptr<i2c::EmulatedBus> bus;
  std::shared_ptr<SimulatedPanel> panel;
  std::string opened;
  std::ostringstream log;
  std::ostringstream out;
  // Declared last and so destroyed first, while the lines, network, user and streams that it
  // refers to still exist.
  std::unique_ptr<ZorianDisplayApp> app;
};

TEST(ZorianDisplayAppTest, IdentityAndDriverFromTheDeviceRecord) {
  struct Case {
    std::optional<std::string> displayType;
    std::string driver;
    std::string hardwareRevision;
    std::string serialNumber;
    std::vector<std::string> logLines;
  };
  // An empty type and no type are different cases: with "" the chip is present and its revision
  // and serial are used, with nullopt there is no chip. The shown serial is the last six digits,
  // "4D5E6F" out of 1A2B3C4D5E6F.
  const Case cases[] = {
      {"ssd1325", "ssd1325", "06", "4D5E6F", {"5: connected to ATECC, HW 06, display ssd1325"}},
      {"ssd1309", "ssd1309", "06", "4D5E6F", {"5: connected to ATECC, HW 06, display ssd1309"}},
      {"ST7789",
       "ssd1325",
       "06",
       "4D5E6F",
       {"5: connected to ATECC, HW 06, display ST7789",
        "3: unknown display 'ST7789' (6), defaulting to ssd1325"}},
      {"", "ssd1325", "06", "4D5E6F", {"3: unknown display '' (0), defaulting to ssd1325"}},
      // No chip: the serial number from eth0, revision 5.
      {std::nullopt, "ssd1325", "5", "3C4D5E", {"5: cannot connect to ATECC, assuming HWRev 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayType.value_or("no chip"));
    Agent agent({.displayType = c.displayType});
    agent.Start();
    EXPECT_EQ(agent.opened, c.driver);
    // The recorded type is kept even where the driver fell back: "ST7789" is reported while
    // ssd1325 was opened.
    EXPECT_EQ(agent.app->DisplayType(), c.displayType.value_or("ssd1325"));
    EXPECT_EQ(agent.app->HardwareRevision(), c.hardwareRevision);
    EXPECT_EQ(agent.app->SerialNumber(), c.serialNumber);
    EXPECT_EQ(agent.app->FirmwareVersion(), "1.4.0");
    for (const auto& line : c.logLines) EXPECT_TRUE(agent.Logged(line)) << agent.log.str();
  }
}

TEST(ZorianDisplayAppTest, ConfigurationFile) {
  struct Case {
    std::optional<std::string> file;
    bool ceTests, testMode;
    size_t entries;
    std::string logged;
  };
  // Covers several spellings of a boolean, a key outside the section that is read, a missing file
  // and broken content. In the last case one bad value is logged while the other setting still
  // takes effect.
  const Case cases[] = {
      {"[DEFAULT]\nCETestEnabled = TRUE\nDisplayTestMode = on\n", true, true, 10, ""},
      {"[DEFAULT]\nCETestEnabled = 0\nDisplayTestMode = No\n", false, false, 9, ""},
      {"[DEFAULT]\nCETestEnabled = yes\n", true, false, 10, ""},
      {"[other]\nCETestEnabled = yes\n", false, false, 9, ""},
      {std::nullopt, false, false, 9, "3: Error loading configuration: cannot open "},
      {"[DEFAULT]\nCETestEnabled\n", false, false, 9,
       "3: Error loading configuration: " /* the reader's line number follows */},
      {"[DEFAULT]\nCETestEnabled = maybe\nDisplayTestMode = 1\n", false, true, 9,
       "3: Error loading configuration: CETestEnabled is not a boolean: \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    Agent agent({.config = c.file});
    agent.Start();
    EXPECT_EQ(agent.app->CETestEnabled(), c.ceTests);
    EXPECT_EQ(agent.app->DisplayTestMode(), c.testMode);
    auto entries = agent.app->MainMenuEntries();
    ASSERT_EQ(entries.size(), c.entries);
    // Checked for lists of nine and of ten: the optional entry is added at the end and moves no
    // other, which the pairing of entries and handlers depends on.
    EXPECT_EQ(entries[8], "Stop zoRIAN");
    if (c.entries == 10) {
      EXPECT_EQ(entries[9], "CE Tests");
    }
    if (c.logged.empty()) {
      EXPECT_EQ(agent.log.str().find("Error loading configuration"), std::string::npos);
    } else {
      EXPECT_NE(agent.log.str().find(c.logged), std::string::npos) << agent.log.str();
    }
  }
}

TEST(ZorianDisplayAppTest, DisplayTestModeGoesStraightToInitializing) {
  Agent agent;
  agent.StartUp();
  ASSERT_FALSE(agent.user.screens.empty());
  EXPECT_EQ(agent.user.screens[0].text, "Initializing...");
  for (const auto& screen : agent.user.screens) EXPECT_NE(screen.kind, ShownScreen::Kind::Image);
  // Two seconds is the time of the second splash picture, so its absence shows that the splash was
  // skipped and not just drawn differently.
  EXPECT_FALSE(agent.Slept(2s));
}

TEST(ZorianDisplayAppTest, SplashAndVersionScreensByDisplayType) {
  struct Case {
    std::string displayType, tree, wordmark;
  };
  const Case cases[] = {{"ssd1325", "zoTreeNeg.png", "zoEmpty.png"},
                        {"ssd1309", "zoTreeMono.png", "zoFilled.png"},
                        {"ST7789", "zoTreeMono.png", "zoFilled.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayType);
    // No configuration file means that test mode is off, which brings the splash and version
    // screens back.
    Agent agent({.displayType = c.displayType, .config = std::nullopt, .wlanUp = true});
    agent.StartUp();
    auto texts = agent.user.Texts();
    // Protects the fixed indexes below; the fifth text is the internet test that follows
    // "Initializing...".
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], c.tree);
    EXPECT_EQ(texts[1], c.wordmark);
    EXPECT_EQ(texts[2],
              "zoRIAN Software 1.4.0\nSN:4D5E6F\nLAN:  192.168.1.20 Up\nWiFi: 10.42.0.1 Up");
    EXPECT_EQ(texts[3], "Initializing...");
    // The times go through the board's sleeper, so the user's record shows how long each of the
    // first three screens stayed.
    std::vector<std::chrono::milliseconds> first(agent.user.sleeps.begin(),
                                                 agent.user.sleeps.begin() + 3);
    EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{3s, 2s, 3s}));
  }
}

TEST(ZorianDisplayAppTest, WaitsForTheCoreAndCountsTheSeconds) {
  Agent agent;
  // Of these answers only the 200 counts as healthy; the 204 does not, though it is a success code
  // too. Three failures mean three pauses of a second, and the log counts 0, 1 and 2 while
  // waiting.
  agent.core.Script(
      "GET", "/com/v1/health",
      {{.status = 503}, {.status = 204}, {.status = 500, .body = "<html>"}, {.status = 200}});
  agent.StartUp();
  for (const char* line : {"5: waiting for API: 0 seconds", "5: waiting for API: 1 seconds",
                           "5: waiting for API: 2 seconds", "5: API ready after 3 seconds"})
    EXPECT_TRUE(agent.Logged(line)) << agent.log.str();
  EXPECT_EQ(std::count(agent.user.sleeps.begin(), agent.user.sleeps.end(), 1s), 3);
  // The health check's failures are not errors.
  EXPECT_EQ(agent.log.str().find("\n3: "), std::string::npos) << agent.log.str();
}

TEST(ZorianDisplayAppTest, InternetTestAtStartUp) {
  struct Case {
    std::string pingExits;
    std::string shown;
    int pings;
  };
  // Each line of pingExits is the exit status of one ping. "1\n0\n" fails once and then succeeds,
  // so the test is passed at the second try; two failures settle it, and no third ping is made.
  const Case cases[] = {
      {"0\n", "Testing\ninternet connection...\nOK\nExternal IP: 203.0.113.7", 1},
      {"1\n0\n", "Testing\ninternet connection...\nOK\nExternal IP: 203.0.113.7", 2},
      {"1\n1\n", "Testing\ninternet connection...\nFAILED", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Agent agent;
    agent.tools.Exits("ping", c.pingExits);
    agent.StartUp();
    EXPECT_EQ(agent.user.Texts().back(), c.shown);
    // Three seconds is the time for which the result screen stays, the last step of start-up.
    EXPECT_EQ(agent.user.sleeps.back(), 3s);
    auto calls = agent.tools.CallLines();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ping|-W 1|-c 1|1.1.1.1"), c.pings);
  }
}

TEST(ZorianDisplayAppTest, AnAccessPointAlreadyUpIsShownUntilStopped) {
  Agent agent({.wlanUp = true});
  agent.core.Answer("GET", "/com/v1/network/access-point/status", 200,
                    R"({"isUp":true,"ssid":"zoRIAN-AP-5E6F","password":"q7w8e9r0"})");
  agent.core.Answer("POST", "/com/v1/network/access-point/stop", 200, "");
  // The left key must redraw the screen and leave the access point running; the right key stops
  // it.
  agent.user.When("AP started", Key::Left).When("AP started", Key::Right);
  agent.StartUp();
  EXPECT_TRUE(agent.user.Done());
  auto texts = agent.user.Texts();
  const std::string shown = "AP started\nSSID: zoRIAN-AP-5E6F\nIP:   10.42.0.1\nPass: q7w8e9r0";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), shown), 2);  // the left button redrew it
  EXPECT_EQ(agent.Screen(shown)->rightLabel, "Stop");
  EXPECT_EQ(texts.back(), "Stopping AP...");
  EXPECT_EQ(agent.user.sleeps.back(), 2s);
  EXPECT_EQ(agent.core.Requests("POST", "/com/v1/network/access-point/stop").size(), 1u);
  // No internet test: the menu comes next.
  EXPECT_EQ(agent.user.Find("Testing"), -1);
  EXPECT_TRUE(agent.tools.Calls().find("ping") == std::string::npos);
}

TEST(ZorianDisplayAppTest, WizardStartsTheAccessPointWithAFreshPassphrase) {
  Agent agent({.wlanUp = true});
  agent.Start();
  agent.core.Answer("POST", "/com/v1/network/access-point/start-with-params", 200, "");
  agent.core.Answer("POST", "/com/v1/network/access-point/stop", 200, "");
  std::vector<std::string> passphrases;
  // Two runs on one agent, so that the second draws on from the same random source and has to post
  // a different passphrase.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    agent.When("Enable WiFi\nAccess Point?", Key::Right);
    agent.When("AP started", Key::Right);
    // The core reports what it started.
    agent.core.Answer("GET", "/com/v1/network/access-point/status", 200,
                      R"({"isUp":true,"ssid":"zoRIAN-AP-5E6F","password":"fromcore"})");
    agent.Menu(4);
    // The core keeps the requests of both runs: the count grows by one for each, and the last one
    // belongs to the current run.
    auto posted = agent.core.Requests("POST", "/com/v1/network/access-point/start-with-params");
    ASSERT_EQ(posted.size(), static_cast<size_t>(run + 1));
    auto body = nlohmann::json::parse(posted.back().body);
    EXPECT_EQ(body["ssid"], "zoRIAN-AP-5E6F");
    std::string passphrase = body["password"];
    EXPECT_EQ(passphrase.size(), 8u);
    EXPECT_EQ(passphrase.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    passphrases.push_back(passphrase);
  }
  EXPECT_NE(passphrases[0], passphrases[1]);
  EXPECT_TRUE(agent.Slept(5s));
  // "fromcore" is not what was posted, so this shows that the screen repeats the core's report.
  EXPECT_GE(agent.user.Find("AP started\nSSID: zoRIAN-AP-5E6F\nIP:   10.42.0.1\nPass: fromcore"),
            0);
  EXPECT_EQ(agent.core.Requests("POST", "/com/v1/network/access-point/stop").size(), 2u);
}

TEST(ZorianDisplayAppTest, WizardAnsweredNoStartsNothing) {
  Agent agent;
  agent.Start();
  // The left key is "No", so the wizard has to end before it draws a passphrase or contacts the
  // core.
  agent.When("Enable WiFi", Key::Left);
  agent.Menu(4);
  EXPECT_TRUE(
      agent.core.Requests("POST", "/com/v1/network/access-point/start-with-params").empty());
}

TEST(ZorianDisplayAppTest, PassphraseDrawsEvenlyFromLettersAndDigits) {
  // Bytes 252..255 would favour the first four characters: drawn again.
  // The fixed source hands out the same eight bytes on every draw.
  zorian::testing::FixedRandom random(std::string("\x00\x01\x23\xfc\xfd\xfe\xff\x24", 8));
  // Bytes 0, 1 and 35 give "a", "b" and "9", the four from 252 up are refused, and 36 wraps round
  // to "a". That makes "ab9a" for each draw, so two draws are needed.
  EXPECT_EQ(AccessPointPassphrase(random), "ab9aab9a");
  EXPECT_EQ(random.calls, 2);
  zorian::testing::FixedRandom enough(std::string("\x00\x01\x23\x24\x47\x48\x6b\xfb", 8));
  // Here one draw is enough: 71, 107 and 251 leave 35 and give "9", while 36 and 72 leave 0 and
  // give "a". The value 251 is the highest that is accepted.
  EXPECT_EQ(AccessPointPassphrase(enough), "ab9a9a99");
  zorian::testing::FailingRandom failing;
  EXPECT_FALSE(AccessPointPassphrase(failing));
}

TEST(ZorianDisplayAppTest, SsidTakesTheThirdToSixthCharacters) {
  Agent agent({.displayType = std::nullopt});
  // Changed after construction but before Start, which reads the interfaces. Without a chip the
  // serial number comes from this address.
  agent.interfaces[0].address = "b8:27:eb:ab:cd:ef";
  agent.Start();
  EXPECT_EQ(agent.app->SerialNumber(), "ABCDEF");
  EXPECT_EQ(agent.app->AccessPointSsid(), "zoRIAN-AP-CDEF");
  Agent without({.displayType = std::nullopt});
  // Removes the eth0 entry that carries the hardware address, leaving no serial number to take
  // four characters from. The name then ends after its dash.
  without.interfaces.erase(without.interfaces.begin());
  without.Start();
  EXPECT_EQ(without.app->AccessPointSsid(), "zoRIAN-AP-");
}

TEST(ZorianDisplayAppTest, UpdatePaths) {
  struct Case {
    std::string name;
    std::string pingExits;
    int checkStatus;
    std::string checkBody;
    int performStatus;
    std::vector<std::pair<std::string, Key>> presses;
    std::string last;
    size_t performs;
  };
  const std::string equal = R"({"newVersion":"1.4.0","currentVersion":"1.4.0"})";
  // performs tells whether the update request went out at all. Equal versions are still offered,
  // and "declined" as well as the failed checks must leave it at 0, although the core would have
  // accepted the request in those cases.
  const Case cases[] = {
      {"equal versions",
       "0\n",
       200,
       equal,
       500,
       {{"Update firmware?", Key::Right}, {"Error while updating.", Key::Right}},
       "Error while updating.",
       1},
      {"newer version",
       "0\n",
       200,
       R"({"newVersion":"1.5.0","currentVersion":"1.4.0"})",
       200,
       {{"Server version: 1.5.0", Key::Right}, {"Successfully", Key::Right}},
       "Successfully\nupdated.",
       1},
      {"declined",
       "0\n",
       200,
       equal,
       200,
       {{"Update firmware?", Key::Left}},
       "Local  version: 1.4.0\nServer version: 1.4.0\nUpdate firmware?",
       0},
      {"no internet",
       "1\n1\n",
       200,
       equal,
       200,
       {{"Update aborted.", Key::Right}},
       "Internet connection\nis not available.\nUpdate aborted.",
       0},
      {"check refused",
       "0\n",
       500,
       "{}",
       200,
       {{"Error while", Key::Right}},
       "Error while updating.",
       0},
      {"check undecodable",
       "0\n",
       200,
       "<html>",
       200,
       {{"Error while", Key::Right}},
       "Error while updating.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.Start();
    // Scripted after Start, before the first ping: the internet test belongs to the handler here
    // and not to init_service.
    agent.tools.Exits("ping", c.pingExits);
    agent.core.Answer("POST", "/com/v1/system/update/check", c.checkStatus, c.checkBody);
    agent.core.Answer("POST", "/com/v1/system/update/perform", c.performStatus, "{}");
    for (const auto& [text, key] : c.presses) agent.When(text, key);
    agent.Menu(2);
    EXPECT_EQ(agent.user.Texts().back(), c.last);
    EXPECT_EQ(agent.core.Requests("POST", "/com/v1/system/update/perform").size(), c.performs);
    // Holds for the failing cases too: the handler pings the update server and not the host of the
    // start-up test.
    EXPECT_NE(agent.tools.Calls().find("ping|-W 1|-c 1|updates.zorian.io"), std::string::npos);
  }
}

TEST(ZorianDisplayAppTest, FactoryResetNeedsTwoYes) {
  struct Case {
    std::string name;
    std::vector<Key> answers;
    int status;
    size_t resets;
    bool reboot;
  };
  // The reset request needs both answers to be yes, and the reboot needs the core's consent as
  // well. In the refused case one request goes out but no reboot follows.
  const Case cases[] = {
      {"twice yes", {Key::Right, Key::Right}, 200, 1, true},
      {"core refuses", {Key::Right, Key::Right}, 500, 1, false},
      {"second no", {Key::Right, Key::Left}, 200, 0, false},
      {"first no", {Key::Left}, 200, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.Start();
    agent.core.Answer("POST", "/com/v1/system/factory-reset", c.status, "");
    agent.When("to factory settings?", c.answers[0]);
    // After a first "No" the second question must not appear. Its press is not queued then, since
    // Menu would report it as left over.
    if (c.answers.size() > 1) agent.When("Are you sure?", c.answers[1]);
    agent.Menu(6);
    EXPECT_EQ(agent.core.Requests("POST", "/com/v1/system/factory-reset").size(), c.resets);
    EXPECT_EQ(agent.tools.Calls().find("reboot") != std::string::npos, c.reboot);
  }
}

TEST(ZorianDisplayAppTest, RebootAndHalt) {
  struct Case {
    size_t entry;
    std::string dialog;
    Key key;
    std::string calls;
  };
  const Case cases[] = {
      {7, "Reboot zoRIAN?\nThis may take up to\n30 seconds.", Key::Right, "reboot\n"},
      {7, "Reboot zoRIAN?", Key::Left, ""},
      {8, "Stop zoRIAN?\nThis will let you turn\nthe power off safely", Key::Right,
       "shutdown|-h|now\n"},
      {8, "Stop zoRIAN?", Key::Left, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    Agent agent;
    agent.Start();
    agent.When(c.dialog, c.key);
    agent.Menu(c.entry);
    EXPECT_EQ(agent.Screen(c.dialog)->leftLabel, "No");
    EXPECT_EQ(agent.Screen(c.dialog)->rightLabel, "Yes");
    // The first line is dropped before comparing, so the rest has to be exactly the handler's
    // command, or empty after a "No".
    std::string calls = agent.tools.Calls();
    // Start-up asked dpkg for the version.
    EXPECT_EQ(calls.substr(calls.find('\n') + 1), c.calls);
  }
}

TEST(ZorianDisplayAppTest, AQuestionLeftUntilTheScreenSaverIsNo) {
  Agent agent;
  agent.Start();
  // Nobody answers the question; a press ends the screen saver.
  agent.When("Screen saver active", Key::Left);
  // Entry 7 is the reboot question. The press that ends the screen saver must not be taken as an
  // answer to it.
  agent.Menu(7);
  EXPECT_EQ(agent.tools.Calls().find("reboot"), std::string::npos);
  EXPECT_GE(agent.user.Find("Screen saver active"), 0);
}

TEST(ZorianDisplayAppTest, NetworkResetToDhcp) {
  struct Case {
    int status;
    std::vector<std::string> shown;
  };
  const Case cases[] = {{200, {"Restarting zoRIAN", "Success"}}, {500, {"Network Reset Error"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Agent agent;
    agent.Start();
    agent.core.Answer("POST", "/com/v1/network/lan/configure", c.status, "");
    agent.When("Reset LAN settings\nto IP from DHCP?", Key::Right);
    agent.Menu(5);
    auto texts = agent.user.Texts();
    // Compares as many of the last screens as the case lists, two after a success and one after a
    // refusal.
    std::vector<std::string> tail(texts.end() - static_cast<long>(c.shown.size()), texts.end());
    EXPECT_EQ(tail, c.shown);
    // The success screen is the one shown for three seconds; the error screen is drawn without a
    // time of its own.
    EXPECT_EQ(agent.Slept(3s), c.status == 200);
    auto posted = agent.core.Requests("POST", "/com/v1/network/lan/configure");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, R"({"addressResolveMode":"dhcp"})");
  }
}

TEST(ZorianDisplayAppTest, SupportSession) {
  struct Case {
    std::string name;
    std::string pingExits;
    int status;
    std::string body;
    std::string last;
    size_t stops;
  };
  const std::string session = R"({"active":true,"pid":9,"sshPort":1,"httpPort":2,)"
                              R"("mysqlPort":3,"sessionId":"7f3a-91"})";
  // The core has to answer 201: a 200 with the very same body counts as no session. The stop count
  // is 1 only where a session was really started.
  const Case cases[] = {
      {"started", "0\n", 201, session, "Session started\nSession ID:\n7f3a-91", 1},
      {"answered 200", "0\n", 200, session, "Could not create\nsupport session.", 0},
      {"refused", "0\n", 500, "{}", "Could not create\nsupport session.", 0},
      {"no internet", "1\n1\n", 201, session,
       "Internet connection\nis not available.\nSession aborted.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.Start();
    agent.tools.Exits("ping", c.pingExits);
    agent.core.Answer("POST", "/com/v1/system/support/start", c.status, c.body);
    // The stop is refused on purpose: closing the session must still bring the user back to the
    // menu.
    agent.core.Answer("POST", "/com/v1/system/support/stop", 500, "");
    agent.When("Open Support\nSession?", Key::Right);
    agent.When(c.last, Key::Left);  // redraws the session; ends the others
    // Only the started session asks again after the left key, so it alone needs the right key to
    // close.
    if (c.stops) agent.When(c.last, Key::Right);
    agent.Menu(3);
    EXPECT_GE(agent.user.Find(c.last), 0);
    EXPECT_EQ(agent.core.Requests("POST", "/com/v1/system/support/stop").size(), c.stops);
    EXPECT_NE(agent.tools.Calls().find("ping|-W 1|-c 1|support.zorian.io"), std::string::npos);
  }
}

TEST(ZorianDisplayAppTest, IdentityScreen) {
  Agent agent;
  agent.Start();
  // A single dialog that any key ends, so the left key works although only the right one has a
  // label.
  agent.When("SN: ", Key::Left);
  agent.Menu(1);
  auto* screen = agent.Screen("SN: ");
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->text, "SN: 4D5E6F\nFW: 1.4.0\nHW Rev: 06\nUp: 2026-12-18 06:00:01\n");
  EXPECT_EQ(screen->rightLabel, "Back");
}

TEST(ZorianDisplayAppTest, NetworkStatus) {
  Agent reachable;
  reachable.Start();
  // The left key draws the screen again, the right one leaves it.
  reachable.When("External IP", Key::Left).When("External IP", Key::Right);
  reachable.Menu(0);
  auto texts = reachable.user.Texts();
  const std::string shown = "LAN:  192.168.1.20 Up\nWiFi: Down\nExternal IP: 203.0.113.7";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), shown), 2);
  EXPECT_EQ(reachable.externalIpAsked, 2);  // asked again for the redrawn dialog
  EXPECT_GE(reachable.user.Find("LAN:  192.168.1.20 Up\nWiFi: Down"), 0);

  Agent unreachable;
  unreachable.Start();
  unreachable.tools.Exits("ping", "1\n1\n");
  unreachable.When("unreachable", Key::Right);
  unreachable.Menu(0);
  EXPECT_EQ(unreachable.user.Texts().back(),
            "LAN:  192.168.1.20 Up\nWiFi: Down\nInternet: unreachable");
  // Without internet access the outside service is not asked for the address.
  EXPECT_EQ(unreachable.externalIpAsked, 0);
}

TEST(ZorianDisplayAppTest, CeTestsFromTheMenuUntilEndOfTests) {
  Agent agent({.config = "[DEFAULT]\nCETestEnabled = true\n"});
  agent.Start();
  // Eight left presses and a right one pick the ninth entry of the test menu, which ends the
  // module's loop and returns to the main menu.
  agent.Choose("Select test mode:", 8);
  // Index 9 exists only because the configuration above enables the tests.
  agent.Menu(9);
  EXPECT_GE(agent.user.Find("Select test mode:"), 0);
}

TEST(ZorianDisplayAppTest, ACoreThatIsDownLeavesTheHandlersWithTheirMessages) {
  Agent agent({.coreDown = true});
  agent.Start();
  // The internet test still passes, since ping does not depend on the core. The update check is
  // what fails, and it has to end in its usual message.
  agent.When("Error while updating.", Key::Right);
  agent.Menu(2);
  EXPECT_EQ(agent.user.Texts().back(), "Error while updating.");
  // Unlike a failed health check, a failed command is logged as an error, with the method and
  // address of the request.
  EXPECT_NE(agent.log.str().find("3: POST http://127.0.0.1:"), std::string::npos)
      << agent.log.str();
}

}  // namespace
}  // namespace zorian::display
