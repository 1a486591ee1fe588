// The RS485 master against wire time: transactions per second of the bus
// service (the daemon's own RTU master, scheduling, decoding and frame log)
// reading holding registers from paced slaves, next to the theoretical rate
// of the line and to a null master (a bare write/read loop with the same
// silences) that shows what the pty and the timers allow.
//
//   zorian-bench-rs485 [--seconds S] [--quick | --profile]
//
// --profile runs only the busiest case (115,200 baud, 2 registers, one
// device, frame log on) for S seconds, for a profiler to watch.
// Prints one table row per case; every case is bounded in time, and a slave
// that stops answering ends its case with a note instead of a hang.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/transceivers/paced_rtu_slave.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-common/coreclient/stub_zorian_service.h"
#include "transceiver-common/coreclient/zorian_logger.h"
#include "transceiver-rs485/busservice/modbus_rtu_service_impl.h"
#include "transceiver-rs485/modbusrtu/serial_line.h"

namespace zorian::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// What the frame log costs when it is off: the lines are still written by
// the master, nobody takes them.
class DiscardingForwarder : public transceiver::ZorianLogger {
 public:
  void PostHardwareLog(const std::string&, const std::string&, const std::string&,
                       const std::string&) override {}
  void PostLog(const std::string&, int, const std::string&, const Map<Dynamic>&) override {}
};

// The core as the trace forwarder's sender sees it: it takes every trace.
class CountingCore : public transceiver::StubZorianService {
 public:
  Status PostHardwareLog(const dto::HardwareLogRequestDTO&) override {
    ++traces;
    return ok();
  }
  std::atomic<uint64_t> traces{0};
};

struct Measured {
  double perSecond = 0;
  std::string note;  // why a case ended early
};

// Transactions per second between the first and the last completion seen
// in a window of `seconds` after a warm-up, sampled every millisecond; ends
// early when nothing completes for longer than the master's read time-out.
template <typename Progress>
Measured measure(double seconds, Progress progress) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto end = Clock::now() + duration<double>(seconds);
  uint64_t first = progress();
  // Start on a completion, so the window holds whole transactions only.
  while (progress() == first && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first = progress();
  const auto start = Clock::now();
  uint64_t last = first;
  auto lastMove = start;
  Measured out;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t now = progress();
    if (now != last) {
      last = now;
      lastMove = Clock::now();
    } else if (Clock::now() - lastMove > std::chrono::seconds(4)) {
      out.note = "slave stopped answering after " + std::to_string(now - first) +
                 " transactions; case ended";
      break;
    }
  }
  if (last == first) {
    out.note = "no transaction completed";
    return out;
  }
  out.perSecond = static_cast<double>(last - first) / duration<double>(lastMove - start).count();
  return out;
}

speed_t speedOf(int baud) { return baud == 9600 ? B9600 : B115200; }

// A bare master: silence, request, answer, nothing else.
Measured nullMaster(int baud, int registers, double seconds) {
  auto slave = PacedRTUSlave::Start(baud, {1});
  if (!slave) return {0, slave.error().message()};
  int fd = ::open((*slave)->DevicePath().c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return {0, std::strerror(errno)};
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, speedOf(baud));
  tio.c_cflag |= PARENB;
  tcsetattr(fd, TCSANOW, &tio);
  const std::string request = ReadRequest(1, 3, 0, static_cast<uint16_t>(registers));
  const size_t answerSize = 5 + 2 * static_cast<size_t>(registers);
  const auto silence = FrameSilenceAt(baud);
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    std::vector<uint8_t> answer(answerSize);
    while (!stop) {
      timespec wait{0, static_cast<long>(silence.count())};
      clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return;
      }
      size_t got = 0;
      while (got < answerSize && !stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::read(fd, answer.data() + got, answerSize - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == answerSize) ++done;
    }
  });
  auto measured = measure(seconds, [&] { return done.load(); });
  stop = true;
  loop.join();
  ::close(fd);
  return measured;
}

struct BusCase {
  int baud;
  int registers;
  int devices;
  bool frameLog;
  double muteAfterSeconds = 0;  // 0: the slave never stops
};

Measured busService(const BusCase& c, double seconds) {
  std::set<uint8_t> ids;
  for (int d = 1; d <= c.devices; ++d) ids.insert(static_cast<uint8_t>(d));
  auto slave = PacedRTUSlave::Start(c.baud, ids);
  if (!slave) return {0, slave.error().message()};

  CountingCore core;
  DiscardingForwarder discard;
  std::unique_ptr<transceiver::DefaultZorianLogger> forwarder;
  if (c.frameLog) forwarder = std::make_unique<transceiver::DefaultZorianLogger>(&core);
  transceiver::ZorianLogger& traces =
      c.frameLog ? static_cast<transceiver::ZorianLogger&>(*forwarder) : discard;

  dto::HardwareBusDTO bus;
  bus.ID = 1;
  bus.Name = "bench";
  bus.Type = hardware_bus_type::RS485;
  bus.Properties.Baud = c.baud;
  bus.Properties.Parity = "E";
  bus.Properties.Data = 8;
  bus.Properties.Stop = 1;
  rs485::SerialLines lines;
  std::atomic<uint64_t> failures{0};
  rs485::ModbusRTUServiceImpl service(bus, (*slave)->DevicePath(), lines, traces,
                                      [&](const Error&) { ++failures; });
  std::vector<std::shared_ptr<rs485::QueryResults>> inboxes;
  for (int d = 1; d <= c.devices; ++d) {
    rs485::ModbusQuery query;
    query.Function = 3;
    query.RegisterAddress = 0;
    query.RegistersQuantity = static_cast<uint16_t>(c.registers);
    query.Interval = 1;  // as often as the bus allows
    query.Scheduled = true;
    query.InputValues = {{"first", "_0"}};
    rs485::ModbusDevice device{d, static_cast<uint8_t>(d), {query}};
    inboxes.push_back(std::make_shared<rs485::QueryResults>(1 << 20));
    if (auto scheduled = service.ScheduleDevice(device, inboxes.back()); !scheduled) {
      return {0, scheduled.error().message()};
    }
  }
  std::thread muter;
  if (c.muteAfterSeconds > 0) {
    muter = std::thread([&] {
      std::this_thread::sleep_for(duration<double>(c.muteAfterSeconds + 0.5));
      (*slave)->Mute();
    });
  }
  auto measured = measure(seconds, [&] { return (*slave)->Answered(); });
  service.StopAll();
  if (muter.joinable()) muter.join();
  for (auto& inbox : inboxes) inbox->Close();
  return measured;
}

void row(const char* what, int baud, int registers, const std::string& devices, const Measured& m,
         double theoretical, double null) {
  std::printf("%-12s %7d %5d %8s %9.1f %9.1f %6.3f", what, baud, registers, devices.c_str(),
              m.perSecond, theoretical, m.perSecond / theoretical);
  if (null > 0) std::printf(" %9.1f %6.3f", null, m.perSecond / null);
  if (!m.note.empty()) std::printf("  (%s)", m.note.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace zorian::bench

int main(int argc, char** argv) {
  using namespace zorian::bench;
  double seconds = 5;
  bool quick = false;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      seconds = std::stod(argv[++i]);
    else if (arg == "--quick")
      quick = true;
    else if (arg == "--profile")
      profile = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--quick | --profile]\n", argv[0]);
      return 2;
    }
  }
  zorian::log::Options options;
  options.level = zorian::log::Level::Warning;
  zorian::log::Setup(options);

  if (profile) {
    auto m = busService({115200, 2, 1, true}, seconds);
    std::printf("profiled case: %.1f transactions/s\n", m.perSecond);
    return 0;
  }
  std::printf("%-12s %7s %5s %8s %9s %9s %6s %9s %6s\n", "master", "baud", "regs", "devices",
              "tx/s", "wire tx/s", "ratio", "null tx/s", "/null");
  const std::vector<int> bauds = quick ? std::vector<int>{115200} : std::vector<int>{9600, 115200};
  const std::vector<int> sizes = quick ? std::vector<int>{2} : std::vector<int>{2, 10, 125};
  for (int baud : bauds) {
    for (int registers : sizes) {
      const double theoretical =
          1.0 / std::chrono::duration<double>(TheoreticalTransaction(baud, registers)).count();
      // Slow cases run long enough for 40 transactions on the wire.
      const double caseSeconds = std::max(seconds, 40 / theoretical);
      auto null = nullMaster(baud, registers, caseSeconds);
      row("null", baud, registers, "1", null, theoretical, 0);
      for (int devices : {1, 4}) {
        for (bool frameLog : {false, true}) {
          auto m = busService({baud, registers, devices, frameLog}, caseSeconds);
          row(frameLog ? "bus+log" : "bus", baud, registers, std::to_string(devices), m,
              theoretical, null.perSecond);
        }
      }
    }
  }
  // A slave that stops in the middle of a run: reported, never a hang.
  const double theoretical =
      1.0 / std::chrono::duration<double>(TheoreticalTransaction(115200, 2)).count();
  auto stopped = busService({115200, 2, 1, true, 1.0}, seconds + 6);
  row("bus, mute", 115200, 2, "1", stopped, theoretical, 0);
  return 0;
}
