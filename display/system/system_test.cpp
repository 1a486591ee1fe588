/*
 * Checks the network lookups and the system helpers without touching the machine, except for one
 * test that reads the real loopback interface. Interface rows come from a fixed table, programs
 * are replaced by recording tools whose output and exit codes are scripted, and HTTP goes to a
 * local test server. Rig wires these together, and the tests compare both the answers and the
 * recorded calls, requests and log lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/utils/files.h"
#include "display/system/network.h"
#include "display/system/utilities.h"
#include "test/support/closed_port.h"
#include "test/support/recording_tools.h"

namespace zorian::display {
namespace {
namespace fs = std::filesystem;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

InterfaceList fixedList(std::vector<InterfaceAddress> rows) {
  return [rows] { return rows; };
}

const std::vector<InterfaceAddress> kBoard = {
    {"lo", true, AddressFamily::Link, "00:00:00:00:00:00"},
    {"eth0", true, AddressFamily::Link, "b8:27:eb:3c:4d:5e"},
    {"wlan0", true, AddressFamily::Link, "b8:27:eb:aa:bb:cc"},
    {"usb0", false, std::nullopt, ""},
    {"lo", true, AddressFamily::IPv4, "127.0.0.1"},
    {"wlan0", true, AddressFamily::IPv6, "fe80::ba27:ebff:feaa:bbcc"},
    {"eth0", true, AddressFamily::IPv6, "fe80::ba27:ebff:fe3c:4d5e"},
    {"eth0", true, AddressFamily::IPv4, "192.168.1.20"},
    {"eth0", true, AddressFamily::IPv4, "10.0.0.2"},
};

TEST(NetworkTest, InterfaceTable) {
  struct Case {
    const char* name;
    bool up;
    std::optional<std::string> first, mac;
  } cases[] = {
      {"eth0", true, "192.168.1.20", "b8:27:eb:3c:4d:5e"},
      {"wlan0", true, "fe80::ba27:ebff:feaa:bbcc", "b8:27:eb:aa:bb:cc"},
      {"usb0", false, std::nullopt, std::nullopt},
      {"lo", true, "127.0.0.1", "00:00:00:00:00:00"},
      {"eth1", false, std::nullopt, std::nullopt},
  };
  Network network(fixedList(kBoard));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network.IsNetworkInterfaceUp(c.name), c.up);
    EXPECT_EQ(network.GetNetworkInterfaceIpv4(c.name), c.first);
    EXPECT_EQ(network.GetNetworkInterfaceMac(c.name), c.mac);
    auto state = network.State(c.name);
    EXPECT_EQ(state.up, c.up);
    EXPECT_EQ(state.firstAddress, c.first.value_or(""));
  }
}

TEST(NetworkTest, UpWithoutAnIpAddressShowsTheLinkAddress) {
  Network network(fixedList({{"eth0", true, AddressFamily::Link, "b8:27:eb:3c:4d:5e"}}));
  EXPECT_EQ(network.GetNetworkInterfaceIpv4("eth0"), "b8:27:eb:3c:4d:5e");
}

TEST(NetworkTest, TheMachinesLoopback) {
  Network network;
  EXPECT_TRUE(network.IsNetworkInterfaceUp("lo"));
  EXPECT_EQ(network.GetNetworkInterfaceIpv4("lo"), "127.0.0.1");
  EXPECT_EQ(network.GetNetworkInterfaceMac("lo"), "00:00:00:00:00:00");
  EXPECT_FALSE(network.IsNetworkInterfaceUp("no-such-interface0"));
}

// The tools the system helpers start.
class Tools : public zorian::testing::RecordingTools {
 public:
  Tools()
      : RecordingTools(
            {"usr/bin/uptime", "usr/bin/dpkg", "bin/ping", "sbin/reboot", "sbin/shutdown"}) {}
};

// Member order matters: logger keeps a pointer to log, and utilities is built from tools, network
// and logger, so each must exist before its user and outlive it.
struct Rig {
  explicit Rig(UtilitiesSettings settings = {})
      : network(fixedList(kBoard)),
        logger("test", {.socketPath = "/nonexistent/log", .consolePath = "/dev/null", .out = &log}),
        utilities(tools.runner(), network, logger, std::move(settings)) {}
  Tools tools;
  Network network;
  std::ostringstream log;
  Logger logger;
  SystemUtilities utilities;
};

TEST(SystemUtilitiesTest, SerialNumberFromEth0) {
  Rig rig;
  // b8:27:eb:3c:4d:5e loses its colons, goes to upper case and keeps its last six digits.
  EXPECT_EQ(rig.utilities.GetSerialNumber(), "3C4D5E");
  // eth0 exists here but has no link-layer row, which must give an empty serial number, not its
  // IPv4 address.
  Network noEth0(fixedList({{"eth0", true, AddressFamily::IPv4, "10.0.0.2"}}));
  SystemUtilities without(rig.tools.runner(), noEth0, rig.logger);
  EXPECT_EQ(without.GetSerialNumber(), "");
}

TEST(SystemUtilitiesTest, UptimeAndFirmwareVersion) {
  Rig rig;
  rig.tools.Output("uptime", "2026-12-18 06:00:01\n");
  rig.tools.Output("dpkg",
                   "Package: zorian\nStatus: install ok installed\nVersion: 1.4.0-2\n"
                   "Description: zoRIAN gateway\n");
  EXPECT_EQ(rig.utilities.GetUptimeSince(), "2026-12-18 06:00:01");
  EXPECT_EQ(rig.utilities.GetZorianFirmwareVersion(), "1.4.0-2");
  EXPECT_EQ(rig.tools.Calls(), "uptime|-s\ndpkg|-s|zorian\n");

  // The empty answer comes from there being no Version line in the output, as the exit code is not
  // examined.
  rig.tools.Output("dpkg", "", 1);  // not installed: dpkg only complains on standard error
  EXPECT_EQ(rig.utilities.GetZorianFirmwareVersion(), "");
  rig.tools.Remove("usr/bin/uptime");
  EXPECT_EQ(rig.utilities.GetUptimeSince(), "");
}

TEST(SystemUtilitiesTest, PingTable) {
  // exits holds one exit code per ping run. Comparing the recorded calls as well shows that a
  // success stops the pings and that two failures end them.
  struct Case {
    const char* name;
    const char* exits;
    bool reachable;
    int pings;
  } cases[] = {
      {"answers at once", "0\n", true, 1},
      {"answers the second time", "1\n0\n", true, 2},
      {"never answers", "1\n2\n", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tools.Exits("ping", c.exits);
    EXPECT_EQ(rig.utilities.TestInternetAccess("example.org"), c.reachable);
    std::string expected;
    // "-W 1" stands between two bars because option and value are passed as a single argument.
    for (int i = 0; i < c.pings; ++i) expected += "ping|-W 1|-c 1|example.org\n";
    EXPECT_EQ(rig.tools.Calls(), expected);
  }
}

TEST(SystemUtilitiesTest, RebootAndHaltRunTheirTools) {
  Rig rig;
  rig.tools.Output("reboot", "", 1);  // not looked at
  rig.utilities.Reboot();
  rig.utilities.Halt();
  EXPECT_EQ(rig.tools.Calls(), "reboot\nshutdown|-h|now\n");
}

TEST(SystemUtilitiesTest, HttpGet) {
  TestHttpServer server([](const TestHttpRequest& request, TestHttpConnection& conn) {
    if (request.Path() == "/ip") conn.Respond("200 OK", "203.0.113.7");
    if (request.Path() == "/missing") conn.Respond("404 Not Found", "no such page");
    if (request.Path() == "/moved") conn.Respond("302 Found", "moved", {{"Location", "/ip"}});
    if (request.Path() == "/slow" && conn.Sleep(std::chrono::seconds(5)))
      conn.Respond("200 OK", "late");
  });
  // The 500 ms limit is far below the 5 s that /slow sleeps, so that request must time out.
  Rig rig({.externalIpServiceUrl = server.url() + "/ip",
           .httpTimeout = std::chrono::milliseconds(500)});
  // Each HttpGet asks dpkg for the version, which ends up in the User-Agent checked below.
  rig.tools.Output("dpkg", "Version: 1.4.0\n");

  EXPECT_EQ(rig.utilities.GetExternalIp(), "203.0.113.7");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].Header("User-Agent"), "zoRIAN 1.4.0");
  EXPECT_EQ(rig.utilities.HttpGet(server.url() + "/missing"), "no such page");
  EXPECT_EQ(rig.utilities.HttpGet(server.url() + "/moved"), "moved");
  // /ip, /missing and /moved make three; following the Location header would have asked for /ip
  // again and made four.
  EXPECT_EQ(server.requests().size(), 3u) << "no redirect followed";
  // Statuses 404 and 302 count as answers, so nothing is logged for them.
  EXPECT_EQ(rig.log.str(), "");

  EXPECT_EQ(rig.utilities.HttpGet(server.url() + "/slow"), std::nullopt);
  EXPECT_EQ(rig.utilities.HttpGet(
                "http://127.0.0.1:" + std::to_string(zorian::testing::ClosedPort()) + "/ip"),
            std::nullopt);
  // Only /slow adds a request, since the closed port belongs to no server; a retry after the
  // timeout would show as a fifth.
  EXPECT_EQ(server.requests().size(), 4u) << "no retry";
  std::istringstream lines(rig.log.str());
  std::string line;
  int failures = 0;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test. The
    // timeout and the refused connection give one line each.
    EXPECT_EQ(line.rfind("7: HTTP other unknown error: ", 0), 0u) << line;
    ++failures;
  }
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace zorian::display
