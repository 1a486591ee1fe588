/*
 * Runs a core daemon and up to three transceiver daemons as child processes of a test, polls them
 * over HTTP and through their output files, and cleans up afterwards. PrepareRun fills a private
 * directory and settles ports and database names; StartDaemon and StartTransceiver call it when
 * runDir_ is empty, then pass a merged environment to spawn. A stored pid above 0 means the
 * process has not been reaped yet; reap and reapChild record its end and reset the pid to -1. The
 * waits poll against a steady-clock deadline. Discard ends what is left and empties runDir_, so
 * the next start prepares a new run.
 */
#include "test/e2e/core_daemon_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "test/support/closed_port.h"
#include "test/support/test_stores.h"
#include "core/pkg/utils/files.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace zorian::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream in a failed state, so this check catches it after the
  // insertion did nothing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// A default DaemonExit prints "still running", which is what the waits return when their limit
// passes.
std::ostream& operator<<(std::ostream& out, const DaemonExit& exit) {
  if (exit.exited) return out << "exit status " << exit.code;
  if (exit.signal) return out << "killed by signal " << exit.signal;
  return out << "still running";
}

// The word also forms the binary's path and the output file's name, so it must match the folder
// names of the build.
std::string_view TransceiverName(Transceiver which) {
  switch (which) {
    case Transceiver::RS485: return "rs485";
    case Transceiver::TCP: return "tcp";
    case Transceiver::DALI: return "dali";
  }
  return "";
}

std::string MeterInstanceRequest(int deviceId, int busId, std::optional<int> roomId) {
  // A braced list whose items are all pairs starting with a string becomes a JSON object. The
  // doubled braces around a single entry keep it an object inside an object.
  nlohmann::json create{{"deviceId", deviceId},
                        {"busId", busId},
                        {"name", "Meter"},
                        {"modelName", "EM340-DIN.AV2.3.X.S1.X"},
                        {"connectorType", "rs485ModbusRTU"},
                        {"connectorSettings",
                         {{"rs485ModbusRTU",
                           {{"settings",
                             {{"speed", 19200},
                              {"parity", "even"},
                              {"data", 8},
                              {"stop", 1},
                              {"terminator", true},
                              {"slaveId", 12}}}}}}}};
  // Without a room the key is left out altogether, not sent as null.
  if (roomId) create["roomId"] = *roomId;
  return create.dump();
}

std::string TransceiverPortVariable(Transceiver which) {
  switch (which) {
    case Transceiver::RS485: return "ZORIAN_TRANSCEIVERRS485PORT";
    case Transceiver::TCP: return "ZORIAN_TRANSCEIVERTCPPORT";
    case Transceiver::DALI: return "ZORIAN_TRANSCEIVERDALIPORT";
  }
  return "";
}

namespace {

// PrepareRun picks a port for each entry here. A transceiver missing from this list would get port
// 0 from TransceiverPort and no port variable in the environment.
constexpr Transceiver kTransceivers[] = {Transceiver::RS485, Transceiver::TCP, Transceiver::DALI};

// A free port that is none of the gateway's own transceiver ports, which a
// simulated gateway of script/server may be using.
uint16_t freeTransceiverPort() {
  for (;;) {
    uint16_t port = ClosedPort();
    // 9100, 9101 and 9102 are drawn again; 9099 or 9103 would be returned.
    if (port < 9100 || port > 9102) return port;
  }
}

// A map instead of the raw array, so that a later layer replaces a variable by name and no name
// reaches the child twice.
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=' only: "A=b=c" gives A the value "b=c". An entry without '=' is
    // skipped.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

}  // namespace

// The assertions in here return from this function only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void CoreDaemonFixture::PrepareRun(CoreDaemonOptions options) {
  ASSERT_TRUE(runDir_.empty()) << "the run is already prepared";
  // Short and under /tmp: the private bus's socket path must stay below the
  // 108 bytes of a unix socket address.
  char tmpl[] = "/tmp/zorian-e2e-XXXXXX";
  // mkdtemp writes the final name over the X's, which is why the template is a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
  // Set before the steps that can still fail, so that Discard finds the directory even after a
  // half-finished preparation.
  runDir_ = tmpl;
  fs::create_directories(runDir_ + "/stores");
  fs::create_directories(SimulationDir());
  // With an env text of its own the test does not need ZORIAN_TEST_STORES at all.
  if (options.storesEnv) {
    writeFile(runDir_ + "/stores/env", *options.storesEnv);
  } else {
    const char* stores = std::getenv("ZORIAN_TEST_STORES");
    ASSERT_TRUE(stores && *stores) << "ZORIAN_TEST_STORES is not set: run the test through ctest";
    ASSERT_TRUE(fs::exists(std::string(stores) + "/env")) << "the stores fixture did not run";
    fs::copy_file(std::string(stores) + "/env", runDir_ + "/stores/env");
  }
  if (!options.chipFault.empty())
    writeFile(SimulationDir() + "/secure-element.fault", options.chipFault + "\n");

  options_ = options;
  // options_.port stays 0 when the port is picked here; WaitHealthy reads that to know whether it
  // may move to another port.
  port_ = options.port ? options.port : ClosedPort();
  dbName_ = options.dbName.empty() ? UniqueName("e2e") : options.dbName;
  influxDbName_ = options.influxDbName.empty() ? UniqueName("e2e_series") : options.influxDbName;
  for (Transceiver which : kTransceivers) transceiverPorts_[which] = freeTransceiverPort();
  // These are the client's general limits; the readiness polls set a shorter one of 1 s on each
  // request.
  http_ = httpclient::NewClient({.timeout = 10s, .connectTimeout = 2s});
}

std::map<std::string, std::string> CoreDaemonFixture::runEnvironment() const {
  std::map<std::string, std::string> env;
  env["ZORIAN_DBNAME"] = dbName_;
  env["ZORIAN_INFLUXDBNAME"] = influxDbName_;
  env["ZORIAN_LOG_LEVEL"] = std::to_string(options_.logLevel);
  for (const auto& [which, port] : transceiverPorts_)
    env[TransceiverPortVariable(which)] = std::to_string(port);
  // Last, so the test's own settings win: a ZORIAN_LOG_LEVEL given here replaces the one made from
  // logLevel.
  for (const auto& [k, v] : options_.environment) env[k] = v;
  return env;
}

// Returns the child's pid, or -1 with a test failure recorded. It does not wait for the exec, so a
// child that could not start shows up later by its exit status: 126 when chdir failed, 127 when
// execve did.
pid_t CoreDaemonFixture::spawn(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env,
                               const std::string& outPath, bool ownGroup, bool append) {
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // These pointers lead into the strings of envText, so envText must be complete before the first
  // is taken and must stay unchanged until the fork.
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  // A copy, because execve takes pointers to non-const characters and argv is const.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  std::string dir = runDir_;

  // Close-on-exec keeps this descriptor out of the new program; the copies dup2 makes on 0, 1 and
  // 2 do not inherit the flag and stay open.
  int out =
      ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (out < 0) {
    ADD_FAILURE() << outPath << ": " << std::strerror(errno);
    return -1;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both sides continue from here: the child gets 0 and never leaves the block below, the parent
  // gets the pid, or -1 when no child was made.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A process group of its own: teardown ends run-core's helpers with the
    // daemon (the private bus detaches itself and is stopped by pid).
    if (ownGroup) ::setpgid(0, 0);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // _exit rather than exit: the child must not run the test process's exit handlers or flush its
    // copied stdio buffers.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(devnull);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

void CoreDaemonFixture::StartDaemon(CoreDaemonOptions options) {
  ASSERT_LT(pid_, 0) << "the daemon is already running";
  if (runDir_.empty()) {
    ASSERT_NO_FATAL_FAILURE(PrepareRun(options));
    // A new run starts its console output afresh.
    fs::remove(runDir_ + "/daemon.out");
  } else {
    // Only these two are taken over on a restart. Port, database names, simulation and the files
    // in the run directory stay as PrepareRun set them.
    options_.environment = options.environment;
    options_.logLevel = options.logLevel;
  }

  // Three layers, later ones winning: the test process's environment, the run's values, and the
  // test's own options, which runEnvironment has already merged in.
  auto env = processEnvironment();
  for (const auto& [k, v] : runEnvironment()) env[k] = v;
  // Erased after the merge, so a ZORIAN_SIMULATION inherited from the shell or given in the
  // options is dropped too.
  if (!options_.simulation) {
    env["RUN_CORE_REAL_BOARD"] = "1";
    env.erase("ZORIAN_SIMULATION");
  }

  std::string port = std::to_string(port_);
  // With ownGroup the group id equals the child's pid, which is what lets Stop and Discard reach
  // the whole group through -pid_. Appending keeps the output of an earlier start in this run.
  pid_t pid = spawn({SourceDir() + "/script/run-core", BinaryDir(), runDir_, port}, env,
                    runDir_ + "/daemon.out", /*ownGroup=*/true, /*append=*/true);
  ASSERT_GT(pid, 0);
  // Stored only once the fork succeeded. The old exit is cleared with it, so the end of a previous
  // daemon is not taken for this one's.
  pid_ = pid;
  exit_ = {};
}

void CoreDaemonFixture::StartTransceiver(Transceiver which,
                                         std::map<std::string, std::string> environment) {
  if (runDir_.empty()) {
    ASSERT_NO_FATAL_FAILURE(PrepareRun());
  }
  // This check also reaps, so a transceiver that has ended by itself can be started again without
  // a stop in between.
  ASSERT_FALSE(TransceiverRunning(which)) << TransceiverName(which) << " is already running";
  std::string name(TransceiverName(which));

  auto env = processEnvironment();
  for (const auto& [k, v] : runEnvironment()) env[k] = v;
  // Set after the run's values, so these four can be changed only through `environment`, not
  // through the options of the run.
  env["ZORIAN_ROOT"] = runDir_ + "/root";
  env["ZORIAN_SIMULATION"] = SimulationDir();
  // The port is fixed by PrepareRun, so this address is known even when the core has not been
  // started yet.
  env["ZORIAN_COM_URI"] = BaseUrl() + "/com/v1";
  env["ZORIAN_LOGGING_LEVEL"] = std::to_string(options_.logLevel);
  for (const auto& [k, v] : environment) env[k] = v;

  // For TCP: transceiver-tcp/zorian-transceiver-tcp below the build directory.
  std::string binary = BinaryDir() + "/transceiver-" + name + "/zorian-transceiver-" + name;
  pid_t pid = spawn({binary}, env, runDir_ + "/transceiver-" + name + ".out", /*ownGroup=*/false,
                    /*append=*/false);
  ASSERT_GT(pid, 0);
  // Replaces the entry of an earlier start, and with it the exit status kept there.
  transceivers_[which] = Child{.pid = pid};
}

// Returns true when no process is left to wait for, false when none was collected. With WNOHANG it
// returns at once; with 0 it blocks until the child ends.
bool CoreDaemonFixture::reapChild(Child& child, int options) {
  if (child.pid <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(child.pid, &status, options);
  // With WNOHANG, waitpid returns 0 while the child still runs; the entry then stays as it is.
  if (r != child.pid) return false;
  if (WIFEXITED(status)) {
    child.exit = {.exited = true, .code = WEXITSTATUS(status)};
  } else if (WIFSIGNALED(status)) {
    child.exit = {.exited = false, .code = -1, .signal = WTERMSIG(status)};
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  child.pid = -1;
  return true;
}

DaemonExit CoreDaemonFixture::waitChild(Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reaping comes before the deadline check, so even a limit of 0 notices a child that has
    // already ended.
    reapChild(child, WNOHANG);
    if (child.pid < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return child.pid < 0 ? child.exit : DaemonExit{};
}

bool CoreDaemonFixture::TransceiverRunning(Transceiver which) {
  auto found = transceivers_.find(which);
  if (found == transceivers_.end()) return false;
  // An ended child keeps its pid as a zombie until it is waited for, so it has to be reaped before
  // the pid says anything.
  reapChild(found->second, WNOHANG);
  return found->second.pid > 0;
}

int CoreDaemonFixture::StopTransceiver(Transceiver which, int signal,
                                       std::chrono::milliseconds limit) {
  auto found = transceivers_.find(which);
  // Never started in this run: -1 without a test failure.
  if (found == transceivers_.end()) return -1;
  Child& child = found->second;
  if (child.pid > 0) {
    ::kill(child.pid, signal);
    waitChild(child, limit);
    if (child.pid > 0) {
      ADD_FAILURE() << TransceiverName(which) << " did not end within " << limit.count()
                    << " ms of signal " << signal;
      ::kill(child.pid, SIGKILL);
      // Blocking is fine here because SIGKILL cannot be caught or ignored.
      reapChild(child, 0);
      return -1;
    }
  }
  // Also reached for a transceiver that ended before the call; its stored status is returned and
  // no signal is sent. Exit status 3 gives 3, an end by a signal gives -1.
  return child.exit.exited ? child.exit.code : -1;
}

std::map<Transceiver, int> CoreDaemonFixture::StopTransceivers() {
  std::map<Transceiver, int> codes;
  // Signalled together, so their stops overlap.
  for (auto& [which, child] : transceivers_)
    if (child.pid > 0) ::kill(child.pid, SIGTERM);
  // One that has not been reaped yet gets a second SIGTERM from StopTransceiver. The limit counts
  // anew for each, and those that ended earlier are in the result too.
  for (auto& [which, child] : transceivers_) codes[which] = StopTransceiver(which);
  return codes;
}

// Reads the stored pid without reaping, so an end shows here only after a method that reaps has
// noticed it.
pid_t CoreDaemonFixture::TransceiverPid(Transceiver which) const {
  auto it = transceivers_.find(which);
  return it == transceivers_.end() ? -1 : it->second.pid;
}

uint16_t CoreDaemonFixture::TransceiverPort(Transceiver which) const {
  auto found = transceiverPorts_.find(which);
  // 0 before the ports are picked and after Discard.
  return found == transceiverPorts_.end() ? 0 : found->second;
}

std::string CoreDaemonFixture::TransceiverBaseUrl(Transceiver which) const {
  return "http://127.0.0.1:" + std::to_string(TransceiverPort(which)) + "/api/v1";
}

std::string CoreDaemonFixture::TransceiverOutput(Transceiver which) const {
  return utils::ReadFile(runDir_ + "/transceiver-" + std::string(TransceiverName(which)) + ".out")
      .value_or("");
}

::testing::AssertionResult CoreDaemonFixture::WaitForTransceiverOutput(
    Transceiver which, std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The whole file is read again on each round, so text written before the call counts as well.
    if (TransceiverOutput(which).find(text) != std::string::npos)
      return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "no \"" << text << "\" from " << TransceiverName(which)
                                       << " within " << limit.count() << " ms; its output:\n"
                                       << TransceiverOutput(which);
}

::testing::AssertionResult CoreDaemonFixture::WaitTransceiverReady(
    Transceiver which, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that has ended will not answer any more, so the wait stops early and reports its
    // output.
    if (!TransceiverRunning(which)) break;
    auto answer =
        http_->Do({.method = "GET", .url = TransceiverBaseUrl(which) + "/status", .timeout = 1s});
    // No answer is normal while the port is not open yet; only a 200 ends the wait.
    if (answer && answer->statusCode == 200) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << TransceiverName(which) << " did not answer within "
                                       << limit.count() << " ms; its output:\n"
                                       << TransceiverOutput(which);
}

// The counterpart of reapChild for the core, working on pid_ and exit_. When nothing was collected
// both stay unchanged.
void CoreDaemonFixture::reap(int options) {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, options);
  if (r != pid_) return;
  if (WIFEXITED(status)) {
    exit_ = {.exited = true, .code = WEXITSTATUS(status)};
  } else if (WIFSIGNALED(status)) {
    exit_ = {.exited = false, .code = -1, .signal = WTERMSIG(status)};
  }
  pid_ = -1;
}

DaemonExit CoreDaemonFixture::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    reap(WNOHANG);
    if (pid_ < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  // The default value tells a caller that the limit passed; exit_ is meaningful only once pid_ is
  // -1.
  return pid_ < 0 ? exit_ : DaemonExit{};
}

void CoreDaemonFixture::Signal(int signal) {
  // The guard matters: kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int CoreDaemonFixture::Stop(int signal, std::chrono::milliseconds limit) {
  // A daemon that has already been reaped is not an error here: its stored exit status is
  // returned.
  if (pid_ <= 0) return exit_.exited ? exit_.code : -1;
  // Goes to the daemon's pid alone, so it can shut down in its own order. The whole group is
  // killed only when the limit passes.
  Signal(signal);
  auto end = WaitExit(limit);
  if (pid_ > 0) {
    ADD_FAILURE() << "the daemon did not end within " << limit.count() << " ms of signal "
                  << signal;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
    return -1;
  }
  return end.exited ? end.code : -1;
}

::testing::AssertionResult CoreDaemonFixture::WaitHealthy(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    reap(WNOHANG);
    // A restart needs all of this: the port was picked here and not asked for, fewer than three
    // restarts so far in this fixture object, exit status 1, and the bind error in the output.
    // Transceivers rule it out because they were started with the old port in ZORIAN_COM_URI.
    if (pid_ < 0 && options_.port == 0 && portRetries_ < 3 && exit_.exited && exit_.code == 1 &&
        transceivers_.empty() && Output().find("Address already in use") != std::string::npos) {
      // The free port was taken between picking and binding it (another
      // test, an outgoing connection): start again on another one.
      ++portRetries_;
      // Must come before the directory is removed, since the pid files it reads are in there.
      stopPrivateBus();
      std::error_code ignored;
      fs::remove_all(runDir_, ignored);
      // An empty runDir_ sends StartDaemon through PrepareRun again, which picks the new port.
      // options_ still has empty database names if none were given, so those are new as well.
      runDir_.clear();
      transceiverPorts_.clear();
      StartDaemon(options_);
      // A failed assertion inside StartDaemon only returns from it, so success is read from pid_.
      // The deadline is not extended by a restart.
      if (pid_ < 0) return ::testing::AssertionFailure() << "could not restart the daemon";
      continue;
    }
    if (pid_ < 0) {
      return ::testing::AssertionFailure()
             << "the daemon ended before it was healthy (" << exit_ << "); its output:\n"
             << Output();
    }
    auto answer = http_->Do({.method = "GET", .url = BaseUrl() + "/com/v1/health", .timeout = 1s});
    if (answer && answer->statusCode == 200) {
      // With false as the last argument a malformed body gives a discarded value instead of an
      // exception, and is_object is then false.
      auto body = nlohmann::json::parse(answer->body, nullptr, false);
      if (body.is_object() && body.value("healthy", false)) return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure()
         << "not healthy within " << limit.count() << " ms; its output:\n"
         << Output();
}

::testing::AssertionResult CoreDaemonFixture::WaitForOutput(std::string_view text,
                                                            std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // daemon.out is appended to when the core is started again in the same run, so a line from the
    // earlier start also matches.
    if (Output().find(text) != std::string::npos) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure()
         << "no \"" << text << "\" within " << limit.count() << " ms; the output:\n"
         << Output();
}

std::string CoreDaemonFixture::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string CoreDaemonFixture::Output() const {
  // A file that cannot be read counts as empty output, so callers can poll before it exists.
  return utils::ReadFile(runDir_ + "/daemon.out").value_or("");
}

std::string CoreDaemonFixture::AdminPassword() const {
  // Empty until the daemon has written the file. Only line ends at the end are cut off.
  std::string text = utils::ReadFile(runDir_ + "/root/etc/zorian/admin-password").value_or("");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

long CoreDaemonFixture::RssKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:" is six characters long and strtol skips the blanks after it: "VmRSS:    2048 kB"
    // gives 2048.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Also the answer for a daemon that has ended but is not reaped yet, since its status file has
  // no VmRSS line.
  return 0;
}

// Needs a prepared run, because PrepareRun makes http_. An HTTP error status is returned like any
// other answer; only a request without an answer records a test failure and gives a default
// Response.
httpclient::Response CoreDaemonFixture::Call(const std::string& method, const std::string& path,
                                             const std::string& body, const std::string& token) {
  httpclient::Request request{.method = method, .url = BaseUrl() + path};
  // An empty body means a request without one, not an empty JSON text.
  if (!body.empty()) request.SetJsonBody(body);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = http_->Do(request);
  if (!answer) {
    ADD_FAILURE() << method << " " << path << ": " << answer.error().message();
    return {};
  }
  return *answer;
}

std::string CoreDaemonFixture::Login() {
  nlohmann::json credentials{{"username", "admin"}, {"password", AdminPassword()}};
  auto answer = Call("POST", "/api/v1/auth/login", credentials.dump());
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  // The status and the shape are checked before the token is read, so an error page ends in a test
  // failure that shows the answer.
  if (answer.statusCode != 200 || !body.is_object() || !body.contains("accessToken")) {
    ADD_FAILURE() << "login: " << answer.statusCode << " " << answer.body;
    return "";
  }
  return body["accessToken"].get<std::string>();
}

void CoreDaemonFixture::stopPrivateBus() {
  // The bus watcher of run-core stops them too, but only up to a second
  // after the daemon ended and only while the run directory still holds
  // their pid files.
  std::error_code ec;
  // With an error code a missing directory gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(runDir_, ec)) {
    // rfind with position 0 tests for a prefix, so entries whose names merely contain the word are
    // skipped.
    if (entry.path().filename().string().rfind("networkmanager", 0) != 0) continue;
    for (const char* file : {"fake-nm.pid", "dbus.pid"}) {
      std::string text = utils::ReadFile((entry.path() / file).string()).value_or("");
      long pid = std::strtol(text.c_str(), nullptr, 10);
      // An empty or unreadable file gives 0, which kill would take as this process's own group;
      // negative numbers would mean other groups, and 1 is init.
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
      // Removed so that a later call cannot signal a number that meanwhile belongs to another
      // process.
      fs::remove(entry.path() / file, ec);
    }
  }
}

// Can be called again at once: with no pids and an empty runDir_ it does nothing, as in TearDown
// after a test that already called it.
void CoreDaemonFixture::Discard() {
  // The transceivers first: they must not find the core gone and wait for it.
  for (auto& [which, child] : transceivers_) {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      reapChild(child, 0);
    }
  }
  transceivers_.clear();
  transceiverPorts_.clear();
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  if (runDir_.empty()) return;
  // After the daemon is gone and before the directory is removed, because it finds the processes
  // through pid files in there.
  stopPrivateBus();
  if (HasFailure()) {
    std::printf("kept the daemon's run directory %s\n", runDir_.c_str());
    // Only the path is forgotten. The next start then makes a directory of its own and leaves the
    // kept one untouched.
    runDir_.clear();
    return;
  }
  std::error_code ignored;
  // The error code keeps a failed removal from throwing out of TearDown.
  fs::remove_all(runDir_, ignored);
  runDir_.clear();
}

}  // namespace zorian::testing
