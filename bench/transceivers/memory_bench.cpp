// Memory of the transceiver daemons against the real core on a simulated
// gateway: each daemon with four instances polled every 10 s, measured 30 s
// after its start; then four more instances polled as fast as the template
// allows, measured after the first 1,000 and after 10,000 stored values of
// those, so growth shows. A bare C++ program is the floor.
//
// A Google Test program for the fixtures it reuses, never run by ctest:
// bench/transceivers/run starts the private stores and runs it. It prints
// figures and fails only when a daemon could not be set up.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <fstream>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/httpclient/test_http_server.h"
#include "test/e2e/field_gateway_fixture.h"
#include "test/fakes/modbus/fake_tcp_slave.h"
#include "test/fakes/rawtcp/fake_raw_peer.h"
#include "test/support/test_stores.h"

// Reads the memory figures of running processes from /proc and prints them, for a do-nothing
// program and for three daemons. The daemon tests follow one course: start the core and the
// simulated devices, note the time, start the daemon and wait until it is ready, add four
// instances, call idle, then apply load and call growth before stopping it. Progress under load is
// judged by the values counted in InfluxDB, so a memory figure belongs to work that went all the
// way through.
extern char** environ;

namespace zorian::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Pss divides each shared page among the processes that map it, while privateKiB counts just the
// pages no other process maps. A figure stays 0 when its /proc file or line cannot be read.
struct Memory {
  long vmRSS = 0, rssAnon = 0, rssFile = 0, pss = 0, privateKiB = 0;  // KiB
};

// Sums the number after the label on every line that starts with it. The label must include the
// colon: "Pss:" then passes over lines such as "Pss_Anon:". strtol skips the padding and stops at
// the unit, and a file that cannot be opened gives 0.
long field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  long sum = 0;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) sum += std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return sum;
}

Memory memoryOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Memory m;
  m.vmRSS = field(proc + "/status", "VmRSS:");
  m.rssAnon = field(proc + "/status", "RssAnon:");
  m.rssFile = field(proc + "/status", "RssFile:");
  m.pss = field(proc + "/smaps_rollup", "Pss:");
  // Clean and dirty private pages are listed separately, and both would be freed if the process
  // ended.
  m.privateKiB = field(proc + "/smaps_rollup", "Private_Clean:") +
                 field(proc + "/smaps_rollup", "Private_Dirty:");
  return m;
}

void report(const std::string& what, const Memory& m, const std::string& note = "") {
  std::printf("%-34s VmRSS %6ld  RssAnon %6ld  RssFile %6ld  Pss %6ld  Private %6ld KiB%s%s\n",
              what.c_str(), m.vmRSS, m.rssAnon, m.rssFile, m.pss, m.privateKiB,
              note.empty() ? "" : "  ", note.c_str());
  // Flushed at once, so that a figure shows during the long waits even when the output goes to a
  // pipe or a file.
  std::fflush(stdout);
}

// Resident KiB per mapped file (and "[anon]" for the rest), largest first.
std::vector<std::pair<long, std::string>> residentByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> sums;
  std::string line, current = "[anon]";
  while (std::getline(in, line)) {
    // A hex first character is not enough to know a header, since attribute lines such as
    // "Anonymous:" also begin with one. The dash of the address range before the first space
    // decides; without a dash, find gives npos and the test fails.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   path"
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      // The rest of the line is taken whole because a path may contain spaces. For an anonymous
      // mapping it is empty, and the erase below leaves it so.
      std::getline(header, path);
      path.erase(0, path.find_first_not_of(' '));
      // Names in brackets such as [heap] and [stack] join the anonymous memory. Files are keyed by
      // base name, so the several mappings of one library add up, as would two files of the same
      // name in different directories.
      current = path.empty() || path[0] == '[' ? "[anon]" : path.substr(path.rfind('/') + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      sums[current] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [name, kib] : sums) out.emplace_back(kib, name);
  // Sorting through reverse iterators puts the largest size first; equal sizes fall back to the
  // name, in descending order.
  std::sort(out.rbegin(), out.rend());
  return out;
}

void reportMappings(const std::string& what, pid_t pid) {
  std::printf("  %s resident by mapping:", what.c_str());
  int shown = 0;
  for (const auto& [kib, name] : residentByMapping(pid)) {
    // The counter is compared before it is raised, so ten mappings are printed and the eleventh
    // ends the loop.
    if (shown++ == 10) break;
    std::printf(" %s %ld,", name.c_str(), kib);
  }
  std::printf(" KiB\n");
  std::fflush(stdout);
}

// The thermostat template with every interval replaced.
json withIntervals(json document, int defaultInterval, int minimalInterval) {
  // A std::function because the lambda calls itself by name. It changes the document in place,
  // which is this function's own copy, so the caller's template is untouched.
  std::function<void(json&)> walk = [&](json& node) {
    if (node.is_object()) {
      for (auto& [key, value] : node.items()) {
        // Only numbers are replaced. A minimalInterval of 0 keeps its value, so with the arguments
        // 20 and 10 an entry of 0 stays 0 while one of 500 becomes 10.
        if (key == "defaultInterval" && value.is_number()) value = defaultInterval;
        else if (key == "minimalInterval" && value.is_number() && value.get<int>() > 0)
          value = minimalInterval;
        else walk(value);
      }
    } else if (node.is_array()) {
      for (auto& item : node) walk(item);
    }
  };
  walk(document);
  return document;
}

// The line parameters are the same for each instance; the slave ID alone tells apart the instances
// that share a bus.
json rtuSettings(int slaveId) {
  return {{"settings",
           {{"speed", 19200},
            {"parity", "N"},
            {"data", 8},
            {"stop", 1},
            {"terminator", false},
            {"slaveId", slaveId}}}};
}

class TransceiverMemoryBench : public FieldGatewayTest {
 protected:
  // The values stored in InfluxDB for these instances.
  long storedValues(const std::vector<int>& ids) {
    auto influx = TestInflux();
    auto client = httpclient::NewClient({.timeout = 10s});
    long total = 0;
    for (int id : ids) {
      // Integers of our own: nothing outside shapes the query.
      std::string q = "SELECT count(variableValue) FROM variable WHERE instanceID='" +
                      std::to_string(id) + "'";
      httpclient::Request query{.method = "GET",
                                .url = influx.url + "/query?db=" +
                                       httpclient::QueryEscape(InfluxDbName()) +
                                       "&q=" + httpclient::QueryEscape(q)};
      query.basicAuth = httpclient::BasicAuth{influx.user, influx.password};
      auto answer = client->Do(query);
      // An instance whose query fails adds nothing, so the total may be too low for a moment;
      // growth simply asks again.
      if (!answer || answer->statusCode != 200) continue;
      // An instance with nothing stored yet has no "series" in its result. The lookup then gives
      // null, which the array check below passes over.
      json series = json::parse(answer->body, nullptr, false)["results"][0]["series"];
      // A result row is the time followed by the count, hence index 1.
      if (series.is_array() && !series.empty()) total += series[0]["values"][0][1].get<long>();
    }
    return total;
  }

  // Idle figure 30 s after the daemon started.
  void idle(Transceiver which, std::chrono::steady_clock::time_point started) {
    // The wait runs from the daemon's start, not from this call, so the time spent adding
    // instances is part of the 30 s.
    std::this_thread::sleep_until(started + 30s);
    const std::string name(TransceiverName(which));
    report(name + ", 4 instances, idle 30 s", memoryOf(TransceiverPid(which)));
    reportMappings(name, TransceiverPid(which));
  }

  // Figures after 1,000 and 10,000 values of the fast instances (bounded
  // by three minutes).
  void growth(Transceiver which, const std::vector<int>& fast) {
    const std::string name(TransceiverName(which));
    // The second target continues from the first: the counts are totals and the load keeps running
    // in between. Each target has its own deadline, so the two together may take six minutes.
    for (long target : {1000L, 10000L}) {
      auto deadline = std::chrono::steady_clock::now() + 180s;
      long stored = 0;
      // The count is fetched before the clock is checked, so the report has the latest count even
      // when the deadline ends the wait. It can exceed the target, because values go on arriving
      // between two queries.
      while ((stored = storedValues(fast)) < target && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
      report(name + ", after " + std::to_string(stored) + " values",
             memoryOf(TransceiverPid(which)),
             stored < target ? "(bound reached before " + std::to_string(target) + ")" : "");
    }
  }
};

TEST(BareProgram, Floor) {
  std::string bare = std::string(ZORIAN_BENCH_BINARY_DIR) + "/zorian-bench-bare";
  char* argv[] = {bare.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bare.c_str(), nullptr, nullptr, argv, environ), 0);
  // Gives the program time to load its libraries and reach its sleep. It must still be running
  // when the figures are read, so it is ended only afterwards.
  std::this_thread::sleep_for(1s);
  report("bare C++ program", memoryOf(pid));
  reportMappings("bare", pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(TransceiverMemoryBench, RS485) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // The slave answers to eight IDs from the start: 1 to 4 serve the slow instances and 5 to 8 the
  // fast ones.
  auto slave = StartRTUSlave({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(slave);
  const auto started = std::chrono::steady_clock::now();
  StartTransceiver(Transceiver::RS485);
  ASSERT_TRUE(WaitTransceiverReady(Transceiver::RS485));
  const int bus = SetDefaultRS485Bus();
  const int slow = AddTemplate(withIntervals(ThermostatTemplate(), 10000, 10000));
  for (int i = 1; i <= 4; ++i)
    AddInstance(slow, bus, "rs485ModbusRTU", rtuSettings(i), "Slow " + std::to_string(i));
  idle(Transceiver::RS485, started);
  // The slow instances stay in place, so the growth figures cover eight instances, though only the
  // values of the fast four are counted.
  const int quick = AddTemplate(withIntervals(ThermostatTemplate(), 20, 10));
  std::vector<int> fast;
  for (int i = 5; i <= 8; ++i)
    fast.push_back(
        AddInstance(quick, bus, "rs485ModbusRTU", rtuSettings(i), "Fast " + std::to_string(i)));
  growth(Transceiver::RS485, fast);
  EXPECT_EQ(StopTransceiver(Transceiver::RS485), 0);
}

TEST_F(TransceiverMemoryBench, DALI) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  WriteDALIPopulation(R"({"modules": [{"address": 32, "busyMs": 2, "gear": [
      {"address": 1, "types": [6], "level": 0}, {"address": 2, "types": [6], "level": 0},
      {"address": 3, "types": [6], "level": 0}, {"address": 4, "types": [6], "level": 0}]}]})");
  const auto started = std::chrono::steady_clock::now();
  StartTransceiver(Transceiver::DALI);
  ASSERT_TRUE(WaitTransceiverReady(Transceiver::DALI));
  const int bus = AddDALIBus(32);
  // The same four lights serve both the idle figure and the load; no further instances are added
  // here.
  std::vector<int> lights;
  for (int i = 1; i <= 4; ++i) lights.push_back(AddDALILight(bus, i, "Light " + std::to_string(i)));
  idle(Transceiver::DALI, started);
  // DALI gear is not polled: a level reaches the core when it changes. The
  // load is levels set through the pass-through, in turn on the four
  // lights, each one a frame on the bus and a value in the core.
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    // Each light is visited every fourth step and gets a level from 1 to 250 that differs from its
    // last one: light 1 is sent 1 at n = 0 and 5 at n = 4. A repeated level would not be a change.
    for (int n = 0; !stop; ++n) {
      User("PUT",
           "/api/v1/transceiver/dali/bus/" + std::to_string(bus) + "/device/" +
               std::to_string(n % 4 + 1) + "/dapc",
           "{\"value\":" + std::to_string(1 + n % 250) + "}");
    }
  });
  growth(Transceiver::DALI, lights);
  // The driver uses this function's locals by reference, so it is joined before they go out of
  // scope, and before the daemon it calls is stopped.
  stop = true;
  driver.join();
  EXPECT_EQ(StopTransceiver(Transceiver::DALI), 0);
}

TEST_F(TransceiverMemoryBench, TCP) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  auto modbus = FakeTCPSlave::Start();
  ASSERT_TRUE(modbus) << modbus.error().message();
  // Stands in for a device with a plain text protocol: messages that begin with READ get a JSON
  // reading, others a short acknowledgement.
  FakeRawPeer raw([](const std::string& message, FakeRawConnection& c) {
    c.Write(message.rfind("READ", 0) == 0 ? R"({"t": 21.5})" : "OK\r\n");
  });
  httpclient::testing::TestHttpServer web(
      [](const httpclient::testing::TestHttpRequest& r, httpclient::testing::TestHttpConnection& c) {
        if (r.method == "GET" && r.Path() == "/current")
          c.Respond("200 OK", R"({"t": -3.5})", {{"Content-Type", "application/json"}});
        else
          c.Respond("404 Not Found", "");
      });
  const auto started = std::chrono::steady_clock::now();
  StartTransceiver(Transceiver::TCP);
  ASSERT_TRUE(WaitTransceiverReady(Transceiver::TCP));
  // Called once for the slow and once for the fast template, it adds two Modbus, one raw and one
  // HTTP instance and returns their IDs. Both sets talk to the same three local servers.
  auto add = [&](int device, const std::string& suffix) {
    return std::vector<int>{
        AddInstance(device, std::nullopt, "tcpModbusTCP",
                    {{"settings",
                      {{"address", "127.0.0.1"}, {"port", (*modbus)->Port()}, {"slaveId", 1}}}},
                    "Modbus A " + suffix),
        AddInstance(device, std::nullopt, "tcpModbusTCP",
                    {{"settings",
                      {{"address", "127.0.0.1"}, {"port", (*modbus)->Port()}, {"slaveId", 2}}}},
                    "Modbus B " + suffix),
        AddInstance(device, std::nullopt, "tcpRaw",
                    {{"settings", {{"address", "127.0.0.1"}, {"port", raw.Port()}}}},
                    "Raw " + suffix),
        AddInstance(device, std::nullopt, "tcpHTTP",
                    {{"settings", {{"url", web.url()}, {"port", 1}}},
                     {"parameters", json::object()}},
                    "Http " + suffix)};
  };
  add(AddTemplate(withIntervals(ThermostatTemplate(), 10000, 10000)), "slow");
  idle(Transceiver::TCP, started);
  auto fast = add(AddTemplate(withIntervals(ThermostatTemplate(), 20, 10)), "fast");
  growth(Transceiver::TCP, fast);
  EXPECT_EQ(StopTransceiver(Transceiver::TCP), 0);
}

}  // namespace
}  // namespace zorian::testing
