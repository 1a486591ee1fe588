/*
 * Exercises the certification menus from end to end: scripted key presses go in, and screens,
 * recorded program calls, the state file, the log and standard output are checked afterwards. A
 * test builds a Bench, sets up the state file and the fakes' answers, queues the presses on
 * `user`, and then calls Run(), which blocks until the test menu ends. The whole script must
 * therefore be queued before Run() and must finish with entry 8 of the test menu. Menu choices are
 * given as zero-based entry numbers, so adding or moving an entry in the module shifts the numbers
 * used here.
 */
#include "display/cetest/ce_test_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/pkg/gpio/simulated_gpio_lines.h"
#include "display/oled/ssd1325.h"
#include "display/simulatedpanel/simulated_panel.h"
#include "test/support/panel_user.h"
#include "test/support/recording_tools.h"

namespace zorian::display {
namespace {

using zorian::testing::PanelUser;
using zorian::testing::RecordingTools;
using namespace std::chrono_literals;

// Menu titles serve as the key for a scripted press and as the prefix that recognizes a recorded
// screen, so they must match the module's wording exactly.
constexpr const char* kTop = "Select test mode:";
constexpr const char* kEmc = "Select EMC test:";

// The test menu on a simulated panel, with `wl`, `ip`, the hardware scripts
// and `reboot` as recording fakes and the state file in a scratch directory.
struct Bench {
  // The fakes' names are paths without the leading slash. They mirror the default tool paths in
  // CETestSettings and the "/scripts/" directory set below, so a path changed in one place must be
  // changed in the other.
  Bench()
      : panel(SimulatedPanel::Attach(PanelController::SSD1325, lines)),
        user(lines),
        tools({"usr/local/bin/wl", "sbin/ip", "sbin/reboot", "scripts/hw_wifi_off",
               "scripts/hw_wifi_on", "scripts/hw_bluetooth_off", "scripts/hw_bluetooth_on"}),
        network([] { return std::vector<InterfaceAddress>{}; }),
        logger("test", {.socketPath = "/nonexistent/log", .consolePath = "/dev/null", .out = &log}),
        system(tools.runner(), network, logger) {
    // These steps use EXPECT because gtest's ASSERT macros return from the enclosing function,
    // which a constructor does not allow.
    auto link = SpiLink::Open(panel->NewDevice(), lines);
    EXPECT_TRUE(link);
    auto opened = SSD1325::Open(std::move(*link));
    EXPECT_TRUE(opened);
    oled = std::move(*opened);
    auto created = UIWrapper::Create(*oled, lines, network, user);
    EXPECT_TRUE(created) << created.error().message();
    ui = std::move(*created);
    ui->SetScreenObserver(user.Observer());
    stateFile = tools.Scratch("wl/state.conf").string();
    // `user` is also the module's sleeper, so the module's own waits go to the scripted user. The
    // scripts path keeps its final slash because the script name is appended directly: "/scripts/"
    // and "hw_wifi_off" give "/scripts/hw_wifi_off".
    module = std::make_unique<CETestModule>(
        *ui, tools.runner(), lines, system, logger, user, out,
        CETestSettings{.stateFile = stateFile, .scriptsPath = "/scripts/"});
  }

  // Writes the content unchanged, so a test can supply padding, a missing "=" or extra lines.
  // Opening the stream truncates the file, so a second call replaces the first content.
  void State(const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(stateFile).parent_path());
    std::ofstream(stateFile) << content;
  }
  // Gives the file's exact text, including the final newline that the expectations compare. A file
  // that cannot be opened gives an empty string.
  std::string StateFile() const {
    std::ifstream in(stateFile);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The ASSERT leaves only this function, so a test's later checks still run after a failed loop.
  // That is why the tests check an index from Find() before they use it.
  void Run() {
    auto ran = module->loop();
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(user.Done());
  }
  // Calls of one tool, arguments after the tool's name.
  std::vector<std::string> Calls(const std::string& tool) const {
    // The bar is part of the prefix, so a longer tool name that merely begins with `tool` does not
    // match. For "wl", the line "wl|-i|wlan0|down" gives "-i|wlan0|down". A call without
    // arguments, recorded as plain "reboot", is not found this way.
    std::vector<std::string> calls;
    for (const auto& line : tools.CallLines())
      if (line.starts_with(tool + "|")) calls.push_back(line.substr(tool.size() + 1));
    return calls;
  }

  // The declaration order matters: members are constructed from top to bottom and destroyed in
  // reverse. `log` must precede the logger that receives its address, and the module comes last so
  // that it is destroyed before everything it refers to.
  SimulatedGpioLines lines;
  std::shared_ptr<SimulatedPanel> panel;
  PanelUser user;
  RecordingTools tools;
  Network network;
  std::ostringstream log;
  Logger logger;
  SystemUtilities system;
  std::unique_ptr<OledDisplay> oled;
  std::unique_ptr<UIWrapper> ui;
  std::string stateFile;
  std::ostringstream out;
  std::unique_ptr<CETestModule> module;
};

// From the EMC menu back out of the test menu.
void leave(PanelUser& user) { user.Choose(kEmc, 3).Choose(kTop, 8); }

// The carrier test asks only for band, country and channel. Entry 1 of the channel menu is channel
// 7, and the width, power and rate on the dialog come from the module without a menu.
TEST(CETestModuleTest, CarrierOnChannelSevenGoesStraightToTheParameters) {
  Bench bench;
  bench.State("state=idle\n");
  bench.user.Choose(kTop, 0).Choose(kEmc, 2).Choose("Select band:", 0);
  bench.user.Choose("Select country:", 0).Choose("Select channel:", 1);
  bench.user.When("Start the test?", Key::Left);  // "Back"
  bench.user.Choose("Select channel:", 4);        // "Go to Top Menu"
  leave(bench.user);
  bench.Run();

  int parameters = bench.user.Find("Start the test?");
  ASSERT_GE(parameters, 0);
  // A power of -1 is shown as "auto". The rate reads 11n20M although Parameters starts with "11b",
  // so this also checks that choosing the carrier test replaces the default rate.
  EXPECT_EQ(bench.user.screens[parameters].text,
            "Band: 2, Country: ALL\nChannel: 7, Width: 20\nPwr: auto, Rate: 11n20M\nStart the "
            "test?");
  EXPECT_EQ(bench.user.screens[parameters].leftLabel, "Back");
  EXPECT_EQ(bench.user.screens[parameters].rightLabel, "Start");
  // The channel menu came straight after the country; "Back" showed it again,
  // and "Go to Top Menu" led to the EMC menu.
  EXPECT_TRUE(bench.user.screens[parameters - 1].text.starts_with("Select channel:"));
  EXPECT_TRUE(bench.user.screens[parameters + 1].text.starts_with("Select channel:"));
  // Moving the highlight redraws the menu, so one visit leaves several consecutive screens with
  // the same title. The loop advances to the last of them, and the next screen is where the choice
  // led.
  int last = parameters + 1;
  while (bench.user.screens[last + 1].text.starts_with("Select channel:")) ++last;
  EXPECT_TRUE(bench.user.screens[last + 1].text.starts_with(kEmc));
  // "Start" was not pressed, so not one program may have been called.
  EXPECT_EQ(bench.tools.Calls(), "");
}

// Each case walks to a different depth and leaves there through "Go to Top Menu". Landing on the
// EMC menu shows that the return passes through all the nested menus in between instead of
// stopping one level up.
TEST(CETestModuleTest, GoToTopMenuFromEveryParameterMenuShowsTheEmcMenu) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, size_t>> path;  // ends on the menu left by "Go to Top"
  };
  // "Go to Top Menu" is the last entry, after the choices and "Back 1 Level", so its number
  // depends on the menu's length. Five countries put it at 6, and three widths on 5 GHz put it at
  // 4. The paths also differ by test: packet receive (EMC entry 1) goes from channel to rate
  // without a power menu, and the sideband menu is reached here with 40 MHz on 2.4 GHz.
  const Case cases[] = {
      {"country", {{kEmc, 0}, {"Select band:", 0}, {"Select country:", 6}}},
      {"width",
       {{kEmc, 0}, {"Select band:", 1}, {"Select country:", 0}, {"Select channel width:", 4}}},
      {"channel",
       {{kEmc, 1},
        {"Select band:", 0},
        {"Select country:", 0},
        {"Select channel width:", 0},
        {"Select channel:", 4}}},
      {"power",
       {{kEmc, 0},
        {"Select band:", 0},
        {"Select country:", 0},
        {"Select channel width:", 0},
        {"Select channel:", 0},
        {"Select power:", 6}}},
      {"rate",
       {{kEmc, 0},
        {"Select band:", 0},
        {"Select country:", 0},
        {"Select channel width:", 0},
        {"Select channel:", 0},
        {"Select power:", 0},
        {"Select rate:", 4}}},
      {"sideband",
       {{kEmc, 1},
        {"Select band:", 0},
        {"Select country:", 0},
        {"Select channel width:", 1},
        {"Select channel:", 0},
        {"Select rate:", 0},
        {"Select sideband:", 3}}},
  };
  // A new bench for each case keeps the chosen parameters and recorded screens of one path from
  // influencing the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.user.Choose(kTop, 0);
    for (const auto& [title, index] : c.path) bench.user.Choose(title, index);
    leave(bench.user);
    bench.Run();
    // The screen after the last press on a parameter menu is the EMC menu.
    auto texts = bench.user.Texts();
    // The menu is redrawn for each highlight movement, so the last screen with its title is the
    // one on which the entry was chosen.
    int last = -1;
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i].starts_with(c.path.back().first)) last = static_cast<int>(i);
    ASSERT_GE(last, 0);
    EXPECT_TRUE(texts[last + 1].starts_with(kEmc)) << texts[last + 1];
  }
}

// Entry 2 of the width menu means different things on the two bands, so the same press is tried on
// both.
TEST(CETestModuleTest, WidthsAndRatesFollowTheBand) {
  // Third width entry: 80 MHz on 5 GHz (then its one rate, VHT80), "Back 1
  // Level" on 2.4 GHz (the country menu again).
  Bench five;
  five.user.Choose(kTop, 0).Choose(kEmc, 0).Choose("Select band:", 1);
  five.user.Choose("Select country:", 0).Choose("Select channel width:", 2);
  five.user.Choose("Select channel:", 0).Choose("Select power:", 0);
  five.user.When("Select rate:", Key::Right);
  five.user.When("Start the test?", Key::Left);
  // At 80 MHz the rate menu has a single rate, which moves "Go to Top Menu" up to entry 2. With
  // the three rates of 20 MHz on 2.4 GHz it is entry 4.
  five.user.Choose("Select rate:", 2);  // "Go to Top Menu"
  leave(five.user);
  five.Run();
  int channels = five.user.Find("Select channel:");
  ASSERT_GE(channels, 0);
  // Channel 42 shows that the 80 MHz table is in use; the 20 MHz table on this band starts at 36
  // and the 40 MHz table at 38.
  EXPECT_NE(five.user.screens[channels].text.find("Channel 42"), std::string::npos);
  int rate = five.user.Find("Select rate:");
  ASSERT_GE(rate, 0);
  EXPECT_EQ(five.user.screens[rate].text,
            "Select rate:\n1.Rate VHT80\n2.Back 1 Level\n3.Go to Top Menu");
  int parameters = five.user.Find("Start the test?");
  ASSERT_GE(parameters, 0);
  EXPECT_EQ(five.user.screens[parameters].text,
            "Band: 5, Country: ALL\nChannel: 42, Width: 80\nPwr: auto, Rate: VHT80\nStart the "
            "test?");

  Bench two;
  two.user.Choose(kTop, 0).Choose(kEmc, 0).Choose("Select band:", 0);
  two.user.Choose("Select country:", 4).Choose("Select channel width:", 2);
  two.user.Choose("Select country:", 6);
  leave(two.user);
  two.Run();
  int width = two.user.Find("Select channel width:");
  ASSERT_GE(width, 0);
  EXPECT_EQ(two.user.Find("80 MHz"), -1);
  // The menu is drawn once on entry and once for each of the two moves down to entry 2, at width,
  // width + 1 and width + 2. The screen after the choice is therefore width + 3.
  EXPECT_TRUE(two.user.screens[width + 3].text.starts_with("Select country:"))
      << two.user.screens[width + 3].text;
}

// The channel list depends on band, width and country together. On 2.4 GHz at 20 MHz, for
// instance, country entry 0 offers 1, 7 and 13, while entry 4 offers 1, 6 and 11.
TEST(CETestModuleTest, ChannelTablesByBandWidthAndCountry) {
  struct Case {
    size_t band, country, width;  // menu indices; width SIZE_MAX: no width menu (carrier)
    std::string firstRows;
  };
  // The panel shows the title and three entries at a time, so a row holds just the first three
  // channels; the leading "1." is added in the comparison. The 5 GHz lists have a fourth channel
  // below the visible part.
  const Case cases[] = {
      {0, 0, SIZE_MAX, "Channel 1\n2.Channel 7\n3.Channel 13"},
      {0, 4, SIZE_MAX, "Channel 1\n2.Channel 6\n3.Channel 11"},
      {0, 2, 1, "Channel 3\n2.Channel 7\n3.Channel 11"},
      {0, 4, 1, "Channel 3\n2.Channel 6\n3.Channel 9"},
      {1, 4, 0, "Channel 36\n2.Channel 100\n3.Channel 116"},
      {1, 0, 1, "Channel 38\n2.Channel 110\n3.Channel 118"},
      {1, 3, 2, "Channel 42\n2.Channel 106\n3.Channel 122"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstRows);
    Bench bench;
    // The carrier test has no width menu and so covers the tables for its fixed 20 MHz. The other
    // widths are reached through packet receive.
    bool carrier = c.width == SIZE_MAX;
    bench.user.Choose(kTop, 0).Choose(kEmc, carrier ? 2 : 1).Choose("Select band:", c.band);
    bench.user.Choose("Select country:", c.country);
    if (!carrier) bench.user.Choose("Select channel width:", c.width);
    // "Go to Top Menu" after the channels and "Back 1 Level".
    bench.user.Choose("Select channel:", c.band == 0 ? 4 : 5);
    leave(bench.user);
    ASSERT_NO_THROW(bench.Run());
    int channels = bench.user.Find("Select channel:");
    ASSERT_GE(channels, 0);
    EXPECT_EQ(bench.user.screens[channels].text, "Select channel:\n1." + c.firstRows);
  }
}

// Follows one carrier test from start to stop. Country entry 2 is BE and channel entry 2 is 13,
// and both values must reappear in the tool's arguments.
TEST(CETestModuleTest, CarrierStartAndStopSequences) {
  Bench bench;
  bench.State("state=idle\n");
  bench.user.Choose(kTop, 0).Choose(kEmc, 2).Choose("Select band:", 0);
  bench.user.Choose("Select country:", 2).Choose("Select channel:", 2);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Carrier Tx Active", Key::Left);  // redraws
  bench.user.When("Carrier Tx Active", Key::Right);
  bench.user.Choose("Select channel:", 4);
  leave(bench.user);
  bench.Run();

  // The order is part of the check: the interface is taken down before country, band and channel
  // are set, and brought up before the power and carrier commands. The final two calls, "fqacurcy
  // 0" and "down", belong to the stop sequence.
  EXPECT_EQ(bench.Calls("wl"), (std::vector<std::string>{
                                   "-i|wlan0|out",
                                   "-i|wlan0|down",
                                   "-i|wlan0|country|BE",
                                   "-i|wlan0|band|b",
                                   "-i|wlan0|mpc|0",
                                   "-i|wlan0|chanspec|-c|13|-b|2|-w|20|-s|0",
                                   "-i|wlan0|up",
                                   "-i|wlan0|phy_txpwrctrl|1",
                                   "-i|wlan0|txpwr|-1",
                                   "-i|wlan0|out",
                                   "-i|wlan0|fqacurcy|13",
                                   "-i|wlan0|fqacurcy|0",
                                   "-i|wlan0|down",
                               }));
  // The start takes the link down and the stop brings it up again. Calls are filtered by tool
  // here, so their order relative to the `wl` calls is not compared.
  EXPECT_EQ(bench.Calls("ip"),
            (std::vector<std::string>{"link|set|wlan0|down", "link|set|wlan0|up"}));
  // The start and the stop both write the file, so only the final state is visible here. The log
  // line "found active, stopped" below shows that the stop met the running state in between.
  EXPECT_EQ(bench.StateFile(), "state=idle\n");
  auto texts = bench.user.Texts();
  // The message grows line by line on the same screen, and this text is its final form after a
  // successful start.
  EXPECT_GE(bench.user.Find("Starting Carrier Tx\nConfiguring\nSuccessfully started\n"), 0);
  int active = bench.user.Find("Carrier Tx Active");
  ASSERT_GE(active, 0);
  EXPECT_EQ(texts[active + 1], "Carrier Tx Active");  // the left button redrew it
  EXPECT_EQ(texts[active + 2], "Stopping Tx and Rx\n");
  EXPECT_EQ(texts[active + 3], "Stopping Tx and Rx\nStop Carrier Tx\n");
  EXPECT_EQ(texts[active + 4], "Stopping Tx and Rx\nStop Carrier Tx\nSuccessfully stopped\n");
  EXPECT_NE(bench.log.str().find("Started Carrier Tx"), std::string::npos);
  EXPECT_NE(bench.log.str().find("Carrier Tx found active, stopped"), std::string::npos);
}

// Covers a test left running by an earlier session: the state comes from the file, not from a
// start made by this module. The last case has a state that is not one of the known ones, for
// which no stop command may be sent.
TEST(CETestModuleTest, ARunningTestIsStoppedBeforeTheNextStarts) {
  struct Case {
    std::string state;
    std::string shown;
    std::vector<std::string> stopCalls;
  };
  const Case cases[] = {
      {"pkteng_rx",
       "Stopping Tx and Rx\nStop PktEng Rx\nSuccessfully stopped\n",
       {"wl|-i|wlan0|pkteng_stop|rx", "wl|-i|wlan0|down", "ip|link|set|wlan0|up"}},
      {"pkteng_tx",
       "Stopping Tx and Rx\nStop PktEng Tx\nSuccessfully stopped\n",
       {"wl|-i|wlan0|pkteng_stop|tx", "wl|-i|wlan0|down", "ip|link|set|wlan0|up"}},
      {"packet_tx", "Stopping Tx and Rx\nNothing to stop\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Bench bench;
    // The spaces around the entry check that the state is trimmed before it is compared.
    bench.State("  state=" + c.state + "  \n");
    // The start fails at one of its first tool commands, so the state file keeps
    // what the stop sequence wrote.
    bench.tools.Exits("wl", "0\n0\n0\n4\n");
    bench.user.Choose(kTop, 0).Choose(kEmc, 1).Choose("Select band:", 0);
    bench.user.Choose("Select country:", 0).Choose("Select channel width:", 0);
    bench.user.Choose("Select channel:", 0).Choose("Select rate:", 0);
    bench.user.When("Start the test?", Key::Right);
    bench.user.When("Unsuccessful", Key::Right);  // "Back"
    bench.user.Choose("Select rate:", 4);
    leave(bench.user);
    bench.Run();

    EXPECT_GE(bench.user.Find(c.shown), 0);
    int stopped = bench.user.Find(c.shown);
    int started = bench.user.Find("Starting PktEng Rx");
    EXPECT_LT(stopped, started);
    auto calls = bench.tools.CallLines();
    // The stop's calls must come first, before any command of the new start. This uses the
    // unfiltered list, so the order between `wl` and `ip` is checked as well.
    std::vector<std::string> before(calls.begin(),
                                    calls.begin() + static_cast<long>(c.stopCalls.size()));
    EXPECT_EQ(before, c.stopCalls);
    // "idle" is written even when there was nothing to stop, since the file held "packet_tx"
    // before and the failed start writes no state.
    EXPECT_EQ(bench.StateFile(), "state=idle\n");
  }
}

// After a failure the user has two ways on: the right button returns to the previous menu, and the
// left one continues to the active screen. One failed start is made for each.
TEST(CETestModuleTest, AFailedStartIsLoggedShownAndLeavesTheStateAlone) {
  Bench bench;
  bench.State("state=idle\n");
  // A failure ends the sequence, so each start uses exactly three codes: "out" 0, "down" 0,
  // "country" 3. If the module carried on after a failure, the second start would no longer line
  // up with its codes.
  bench.tools.Exits("wl", "0\n0\n3\n0\n0\n3\n");  // "country" fails, twice
  bench.user.Choose(kTop, 0).Choose(kEmc, 2).Choose("Select band:", 0);
  bench.user.Choose("Select country:", 1).Choose("Select channel:", 0);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Please retry", Key::Right);  // "Back"
  bench.user.Choose("Select channel:", 0);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Please retry", Key::Left);  // on to the active screen
  bench.user.When("Carrier Tx Active", Key::Right);
  bench.user.Choose("Select channel:", 4);
  leave(bench.user);
  bench.Run();

  EXPECT_GE(bench.user.Find("Starting Carrier Tx\nUnsuccessful,\nError code: 3\nPlease retry"), 0);
  // The parameters logged for the carrier include the power but not the rate. Packet receive,
  // checked in the next test, logs neither.
  EXPECT_NE(bench.log.str().find("3: Error running wl: exit status 3, exit code: 3\n"
                                 "3: Params: wl_band=2, wl_country=CN, wl_channwidth=20, "
                                 "wl_channel=1, wl_power=-1, wl_sideband=0\n"),
            std::string::npos)
      << bench.log.str();
  // Neither start wrote a state; the stop found the file's "idle".
  EXPECT_EQ(bench.StateFile(), "state=idle\n");
  EXPECT_EQ(bench.user.Find("Stopping Tx and Rx"), -1);
  EXPECT_EQ(bench.user.Find("Successfully started"), -1);
}

// Error code 0 here means that the program could not be run at all, not that it succeeded; the
// start still counts as failed.
TEST(CETestModuleTest, AToolThatCannotRunGivesErrorCodeZero) {
  Bench bench;
  bench.State("state=idle\n");
  bench.tools.Remove("usr/local/bin/wl");
  bench.user.Choose(kTop, 0).Choose(kEmc, 1).Choose("Select band:", 0);
  bench.user.Choose("Select country:", 0).Choose("Select channel width:", 0);
  bench.user.Choose("Select channel:", 0).Choose("Select rate:", 0);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Unsuccessful", Key::Right);
  bench.user.Choose("Select rate:", 4);
  leave(bench.user);
  bench.Run();
  int shown = bench.user.Find("Unsuccessful");
  ASSERT_GE(shown, 0);
  // The whole text is compared because the packet tests' failure screen ends at the error code,
  // without the carrier's "Please retry" line.
  EXPECT_EQ(bench.user.screens[shown].text, "Starting PktEng Rx\nUnsuccessful,\nError code: 0");
  // The match begins at the exit code, leaving out the text before it, which describes why the
  // program could not be run.
  EXPECT_NE(bench.log.str().find(", exit code: 0\n3: Params: wl_band=2, wl_country=ALL, "
                                 "wl_channwidth=20, wl_channel=1, wl_sideband=0\n"),
            std::string::npos)
      << bench.log.str();
}

// Covers the longest path through the menus: 40 MHz on 2.4 GHz needs a sideband. Entry 0 is the
// lower one, shown as "40L" and passed to the tool as "-s -1".
TEST(CETestModuleTest, PacketTxWithLowerSidebandAndItsFrameCounter) {
  Bench bench;
  bench.State("state=idle\n");
  // The wanted counter stands between two others, so reading the first number (9) or the last (77)
  // would fail; transmitted frames are the value after "txallfrm".
  bench.tools.Output("wl", "txframe 9 txallfrm 1234 rxstrt 77\n");
  bench.user.Choose(kTop, 0).Choose(kEmc, 0).Choose("Select band:", 0);
  bench.user.Choose("Select country:", 0).Choose("Select channel width:", 1);
  bench.user.Choose("Select channel:", 1).Choose("Select power:", 2);
  bench.user.When("Select rate:", Key::Right);
  bench.user.Choose("Select sideband:", 0);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Tx frames: 1234", Key::Left);
  bench.user.When("Tx frames: 1234", Key::Right);
  bench.user.Choose("Select sideband:", 3);
  leave(bench.user);
  bench.Run();

  int parameters = bench.user.Find("Start the test?");
  ASSERT_GE(parameters, 0);
  EXPECT_EQ(bench.user.screens[parameters].text,
            "Band: 2, Country: ALL\nChannel: 7, Width: 40L\nPwr: 18, Rate: 11n40M\nStart the "
            "test?");
  auto wl = bench.Calls("wl");
  // The first twenty calls are the nineteen commands of the start and the first reading of the
  // counters. Later readings are not compared, so the test does not depend on how often the screen
  // is refreshed.
  std::vector<std::string> start(wl.begin(), wl.begin() + 20);
  EXPECT_EQ(start, (std::vector<std::string>{
                       "-i|wlan0|out",
                       "-i|wlan0|down",
                       "-i|wlan0|frameburst|1",
                       "-i|wlan0|ampdu|1",
                       "-i|wlan0|country|ALL",
                       "-i|wlan0|bi|65000",
                       "-i|wlan0|phy_watchdog|0",
                       "-i|wlan0|mpc|0",
                       "-i|wlan0|txchain|3",
                       "-i|wlan0|mimo_bw_cap|1",
                       "-i|wlan0|band|b",
                       "-i|wlan0|chanspec|-c|7|-b|2|-w|40|-s|-1",
                       "-i|wlan0|2g_rate|-h|0|-b|40",
                       "-i|wlan0|up",
                       "-i|wlan0|disassoc",
                       "-i|wlan0|phy_forcecal|1",
                       "-i|wlan0|txpwr|-1",
                       "-i|wlan0|txpwr1|-o|18",
                       "-i|wlan0|pkteng_start|00:11:22:33:44:55|tx|20|1500|0",
                       "-i|wlan0|counters",
                   }));
  // Indexing back from the end skips the counter readings in between and picks out the two `wl`
  // calls of the stop.
  EXPECT_EQ(wl.end()[-2], "-i|wlan0|pkteng_stop|tx");
  EXPECT_EQ(wl.end()[-1], "-i|wlan0|down");
  int counting = bench.user.Find("PktEng Tx Active\nTx frames: 1234");
  ASSERT_GE(counting, 0);
  EXPECT_EQ(bench.user.screens[counting].rightLabel, "Stop");
  EXPECT_EQ(bench.StateFile(), "state=idle\n");
}

// The three rates at 20 MHz on 2.4 GHz are tried in menu order. The extra "rateset" command is
// expected for the first two and must be absent for the third, 11n.
TEST(CETestModuleTest, PacketTxOnElevenBOrElevenGSetsTheRateSet) {
  for (size_t rate : {0u, 1u, 2u}) {
    SCOPED_TRACE(rate);
    Bench bench;
    bench.State("state=idle\n");
    bench.user.Choose(kTop, 0).Choose(kEmc, 0).Choose("Select band:", 0);
    bench.user.Choose("Select country:", 0).Choose("Select channel width:", 0);
    bench.user.Choose("Select channel:", 0).Choose("Select power:", 0);
    bench.user.Choose("Select rate:", rate);
    bench.user.When("Start the test?", Key::Right);
    bench.user.When("Tx frames", Key::Right);
    bench.user.Choose("Select rate:", 4);
    leave(bench.user);
    bench.Run();
    auto wl = bench.Calls("wl");
    bool rateset = std::find(wl.begin(), wl.end(), "-i|wlan0|rateset|11b") != wl.end();
    EXPECT_EQ(rateset, rate != 2);
    // Indexed by the menu entry, so the order must follow the rate menu: 11b, 11g, 11n.
    const char* command[] = {"-i|wlan0|2g_rate|1", "-i|wlan0|2g_rate|6",
                             "-i|wlan0|2g_rate|-h|0|-b|20"};
    EXPECT_NE(std::find(wl.begin(), wl.end(), command[rate]), wl.end());
    // The tool's counters without the one asked for.
    EXPECT_GE(bench.user.Find("PktEng Tx Active\nTx frames: unknown"), 0);
  }
}

// On 5 GHz even a 40 MHz channel leads from the rate straight to the parameters, with no sideband
// menu, and "-s 0" is passed. Channel entry 3 is 159, the fourth one, which lies below the rows
// first shown.
TEST(CETestModuleTest, PacketRxStartsAndCountsReceivedFrames) {
  Bench bench;
  bench.State("state=idle\n");
  // The received frames are the value after "rxstrt"; the transmit counter is there to show that
  // the two are told apart.
  bench.tools.Output("wl", "rxstrt 77 txallfrm 1\n");
  bench.user.Choose(kTop, 0).Choose(kEmc, 1).Choose("Select band:", 1);
  bench.user.Choose("Select country:", 3).Choose("Select channel width:", 1);
  bench.user.Choose("Select channel:", 3).Choose("Select rate:", 0);
  bench.user.When("Start the test?", Key::Right);
  bench.user.When("Rx frames: 77", Key::Right);
  bench.user.Choose("Select rate:", 2);
  leave(bench.user);
  bench.Run();
  auto wl = bench.Calls("wl");
  std::vector<std::string> start(wl.begin(), wl.begin() + 9);
  EXPECT_EQ(start, (std::vector<std::string>{
                       "-i|wlan0|out", "-i|wlan0|down", "-i|wlan0|country|JP", "-i|wlan0|bi|65000",
                       "-i|wlan0|scansuppress|1", "-i|wlan0|mpc|0", "-i|wlan0|band|a",
                       "-i|wlan0|chanspec|-c|159|-b|5|-w|40|-s|0", "-i|wlan0|up"}));
  EXPECT_NE(bench.log.str().find("Started PktEng Rx"), std::string::npos);
  EXPECT_NE(bench.log.str().find("PktEng Rx found active, stopped"), std::string::npos);
}

// The module is used without its menus here. One bench is kept throughout, because the point is
// what State() still holds after a failed read.
TEST(CETestModuleTest, AStateFileWithoutEqualsSignKeepsTheLastState) {
  Bench bench;
  bench.State("pkteng_rx\n");
  bench.module->ReadState();
  EXPECT_EQ(bench.module->State(), "idle");
  EXPECT_NE(bench.log.str().find("Error reading wl status: "), std::string::npos);
  bench.State("state=pkteng_tx\n");
  bench.module->ReadState();
  EXPECT_EQ(bench.module->State(), "pkteng_tx");
  // The value ends at the second "=", and the line below does not replace it, so the result is
  // "carrier_tx" and neither "carrier_tx=1" nor "idle".
  bench.State("state=carrier_tx=1\nstate=idle\n");
  bench.module->ReadState();
  EXPECT_EQ(bench.module->State(), "carrier_tx");
  std::filesystem::remove(bench.stateFile);
  bench.module->ReadState();
  EXPECT_EQ(bench.module->State(), "carrier_tx");
}

// The fake `reboot` returns, so the test menu appears again and the script still has to leave it
// through entry 8.
TEST(CETestModuleTest, HardwareScriptsThenReboot) {
  struct Case {
    size_t entry;
    std::string title;
    std::string script;
  };
  const Case cases[] = {{1, "Disable WiFi", "hw_wifi_off"},
                        {2, "Enable WiFi", "hw_wifi_on"},
                        {3, "Disable Bluetooth", "hw_bluetooth_off"},
                        {4, "Enable Bluetooth", "hw_bluetooth_on"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Bench bench;
    bench.user.Choose(kTop, c.entry).Choose(kTop, 8);
    bench.Run();
    // Comparing the complete list checks that the script runs before the reboot and that nothing
    // else is called.
    EXPECT_EQ(bench.tools.CallLines(), (std::vector<std::string>{c.script, "reboot"}));
    EXPECT_GE(bench.user.Find(c.title + "\nRestarting zoRIAN\n(ETA: 80s)\n"), 0);
  }
}

// The enable line works inverted: level 1 switches the driver off and level 0 switches it on.
TEST(CETestModuleTest, RS485DriverLineIsDrivenThenReleased) {
  struct Case {
    size_t entry;
    int level;
    std::string shown;
  };
  const Case cases[] = {{5, 1, "Disable RS-485\nDisabled.\n"}, {6, 0, "Enable RS-485\nEnabled.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Bench bench;
    std::vector<int> driven;
    bench.lines.WatchOutput("GPIO17", [&](int level) { driven.push_back(level); });
    bench.user.Choose(kTop, c.entry).Choose(kTop, 8);
    bench.Run();
    // Exactly one level may be driven; a second write, such as restoring the old level afterwards,
    // would make the list longer and fail.
    EXPECT_EQ(driven, std::vector<int>{c.level});
    EXPECT_GE(bench.user.Find(c.shown), 0);
    EXPECT_EQ(bench.tools.Calls(), "");
  }
}

// The channel menu comes back after each choice, so two channels can be written for one mode. Its
// entry 3 returns to the mode menu, and entry 4 there returns to the test menu.
TEST(CETestModuleTest, AccessPointSettingsGoToStandardOutput) {
  Bench bench;
  bench.user.Choose(kTop, 7).Choose("Select AP mode:", 3).Choose("Select AP Channel:", 2);
  bench.user.Choose("Select AP Channel:", 0).Choose("Select AP Channel:", 3);
  bench.user.Choose("Select AP mode:", 0).Choose("Select AP Channel:", 1);
  bench.user.Choose("Select AP Channel:", 3).Choose("Select AP mode:", 4).Choose(kTop, 8);
  bench.Run();
  // One line is written per chosen channel, with the mode's settings first and the channel last:
  // mode entry 3 with channels 13 and 1, then mode entry 0 with channel 7.
  EXPECT_EQ(bench.out.str(),
            "g 1 1 [HT40][SHORT-GI-20][DSSS_CCK-40] n40 13\n"
            "g 1 1 [HT40][SHORT-GI-20][DSSS_CCK-40] n40 1\n"
            "b 0 0 [HT20] b 7\n");
}

TEST(CETestModuleTest, TheEmcMenuKeepsTheScreenSaverOff) {
  Bench bench;
  bench.user.Choose(kTop, 0);
  // Three left presses and a right one are the same as choosing entry 3, but written out so that
  // the first press can come after 90 seconds. If the saver came on during that wait, its screen
  // would precede the first test menu after the EMC menu and fail the checks below.
  bench.user.When(kEmc, Key::Left, 90s);  // long past the saver's minute
  bench.user.When(kEmc, Key::Left).When(kEmc, Key::Left).When(kEmc, Key::Right);  // "Back"
  bench.user.When("Screen saver active", Key::Left);  // on again in the test menu
  bench.user.Choose(kTop, 8);
  bench.Run();
  int emc = bench.user.Find(kEmc);
  int saver = bench.user.Find("Screen saver active");
  ASSERT_GE(emc, 0);
  ASSERT_GE(saver, 0);
  EXPECT_TRUE(bench.user.screens[saver - 1].text.starts_with(kTop));
  // The second argument starts the search at the EMC menu, so this finds the test menu shown after
  // leaving it, not the one at the beginning.
  EXPECT_GT(saver, bench.user.Find(kTop, static_cast<size_t>(emc)));
  EXPECT_TRUE(bench.ui->ScreenSaverEnabled());
}

}  // namespace
}  // namespace zorian::display
