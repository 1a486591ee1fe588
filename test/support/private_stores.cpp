/*
 * Runs database servers for a test in a temporary directory of their own, by calling the shell
 * scripts under test/stores. The constructor makes the directory, runs the start script and reads
 * the env file found there afterwards; Influx() takes its answers from that text. Stop and Start
 * act on one server while the directory stays, and the destructor stops the servers and then
 * deletes it.
 */
#include "test/support/private_stores.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/pkg/process/process_runner.h"
#include "core/pkg/utils/files.h"

namespace zorian::testing {
namespace {

std::string envValue(const std::string& env, const std::string& key) {
  std::istringstream lines(env);
  std::string line;
  // The "=" is part of the match, so a longer key with the same beginning is not taken. Only the
  // first "=" after the key splits the line: "KEY=a=b" gives "a=b".
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

const char* serverName(PrivateStores::Server server) {
  return server == PrivateStores::Server::MariaDb ? "mariadb" : "influxdb";
}

}  // namespace

PrivateStores::PrivateStores() {
  // Short and under /tmp: MariaDB's socket path must stay below the 108
  // bytes of a unix socket address.
  char tmpl[] = "/tmp/zorian-stores-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  // The destructor does not run when a constructor throws, so a failed start has to stop what came
  // up and remove the directory itself.
  if (auto st = script("start.sh"); !st) {
    (void)script("stop.sh");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("private stores did not start: " + st.error().message());
  }
  env_ = utils::ReadFile(dir_ + "/env").value_or("");
}

// Servers stop before their files are removed; errors are dropped, as a destructor should not
// throw.
PrivateStores::~PrivateStores() {
  (void)script("stop.sh");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Status PrivateStores::Stop(Server server) {
  return script("server.sh", serverName(server), "stop");
}

Status PrivateStores::Start(Server server) {
  return script("server.sh", serverName(server), "start");
}

InfluxEndpoint PrivateStores::Influx() const {
  return {envValue(env_, "INFLUX_URL"), envValue(env_, "INFLUX_USER"),
          envValue(env_, "INFLUX_PASSWORD")};
}

// Passes the directory first, then server and action if a server is given: stopping MariaDB runs
// server.sh with the directory, "mariadb" and "stop". A failed run returns its error, and a bad
// exit also carries the script's combined output.
Status PrivateStores::script(const std::string& name, const std::string& server,
                             const std::string& action) {
  RunOptions run{.argv = {SourceDir() + "/test/stores/" + name, dir_},
                 .timeout = std::chrono::seconds(90),
                 .mergeStderr = true};
  if (!server.empty()) {
    run.argv.push_back(server);
    run.argv.push_back(action);
  }
  ProcessRunnerImpl runner;
  auto result = runner.Run(run);
  if (!result) return fail(result.error());
  if (!result->Succeeded())
    return failf("{} {} {}: {}: {}", name, server, action, result->ExitError().error().message(),
                 result->output);
  return ok();
}

}  // namespace zorian::testing
