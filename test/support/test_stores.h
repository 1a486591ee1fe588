#pragma once
// Where the private test stores listen. The CTest fixture "stores" starts
// them (test/stores/start.sh) and writes $ZORIAN_TEST_STORES/env; every test
// that needs them reads it through these functions. Each test works in its
// own database (UniqueName), so test processes can run in parallel.

#include <string>
#include <string_view>

namespace zorian::testing {

struct MariaDbEndpoint {
  std::string host;
  int port = 0;
  std::string socket;
  std::string user;
  std::string password;
};

struct InfluxEndpoint {
  std::string url;  // http://127.0.0.1:<port>, no trailing slash
  std::string user;
  std::string password;
};

// Abort the test (GoogleTest fatal failure is not possible from here, so
// these throw std::runtime_error) when the fixture did not run.
MariaDbEndpoint TestMariaDb();
InfluxEndpoint TestInflux();

// "<prefix>_<pid>_<counter>": valid as a MariaDB and InfluxDB database name.
std::string UniqueName(std::string_view prefix);

// The repository root and the build tree, as CTest passes them.
std::string SourceDir();
std::string BinaryDir();

}  // namespace zorian::testing
