/*
 * Finds the test stores by reading a file of key=value lines, and makes the database names and
 * paths that tests use. Each endpoint call reads the file afresh and picks its own keys from it,
 * so nothing is cached between calls.
 */
#include "test/support/test_stores.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

namespace zorian::testing {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return v && *v ? v : fallback;
}

std::map<std::string, std::string> readStoreEnv() {
  std::string dir = envOr("ZORIAN_TEST_STORES", "");
  if (dir.empty())
    throw std::runtime_error("ZORIAN_TEST_STORES is not set: run the test through ctest");
  std::ifstream in(dir + "/env");
  if (!in)
    throw std::runtime_error("no " + dir +
                             "/env: the stores fixture did not run (label the test store)");
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value may contain more: "A=b=c" gives key A and value "b=c". A
    // line without '=' is skipped; a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

MariaDbEndpoint TestMariaDb() {
  auto env = readStoreEnv();
  return {env["MARIADB_HOST"], std::stoi(env["MARIADB_PORT"]), env["MARIADB_SOCKET"],
          env["MARIADB_USER"], env["MARIADB_PASSWORD"]};
}

InfluxEndpoint TestInflux() {
  auto env = readStoreEnv();
  return {env["INFLUX_URL"], env["INFLUX_USER"], env["INFLUX_PASSWORD"]};
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // The pid separates test processes, the counter separates calls within one.
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

std::string SourceDir() { return envOr("ZORIAN_SOURCE_DIR", ZORIAN_DEFAULT_SOURCE_DIR); }
std::string BinaryDir() { return envOr("ZORIAN_BINARY_DIR", ZORIAN_DEFAULT_BINARY_DIR); }

}  // namespace zorian::testing
