#pragma once
// A private MariaDB and InfluxDB for one test, in a directory of their own
// (test/stores/start.sh), for tests that stop and start a server: the shared
// fixture's servers must stay up for the tests running beside them.

#include <string>

#include "core/pkg/errors/error.h"
#include "test/support/test_stores.h"

namespace zorian::testing {

class PrivateStores {
 public:
  enum class Server { MariaDb, InfluxDb };

  // Starts both servers; throws std::runtime_error with the script's output
  // when they do not come up.
  PrivateStores();
  // Stops both servers and removes their directory.
  ~PrivateStores();
  PrivateStores(const PrivateStores&) = delete;
  PrivateStores& operator=(const PrivateStores&) = delete;

  // Ends the server (SIGTERM, then waits for its end).
  Status Stop(Server server);
  // Starts it again on the same data, port and accounts; returns once it answers.
  Status Start(Server server);

  // The env file's text, as CoreDaemonOptions::storesEnv takes it.
  const std::string& Env() const { return env_; }
  InfluxEndpoint Influx() const;

 private:
  Status script(const std::string& name, const std::string& server = "",
                const std::string& action = "");

  std::string dir_;
  std::string env_;
};

}  // namespace zorian::testing
