#pragma once
// The display agent's client of the core daemon's local API (/com/v1 on the
// loopback interface, no credentials): the agent changes the gateway only
// through these ten calls. Each call is one request on a connection of its
// own, without retries, and has a time limit: seconds for what the core
// answers at once, minutes for the update, the factory reset and the
// support-session start, which wait on other programs.
//
// A call succeeds only on its one status code (201 for the support-session
// start, 200 for every other); any other status, a transport failure or an
// answer that does not decode is a failure, returned as false, a "down"
// access point or nothing, never as an error. Transport failures and
// undecodable answers are logged at error level, except for the health
// check, which is polled while the core starts.
//
// Used from the agent's single task; the client and the logger must outlive
// it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/loopbackclient/client.h"
#include "display/log/logger.h"

namespace zorian::display::ipc {

// The core's NetworkAPStateDTO: the access point's state.
struct APStatus {
  bool is_up = false;
  std::string ssid;
  std::string password;
  bool operator==(const APStatus&) const = default;
};

// The core's SupportSessionDTO, as far as the agent reads it.
struct SupportSession {
  bool active = false;
  std::string sessionId;
  bool operator==(const SupportSession&) const = default;
};

// The core's UpdateCheckResultDTO, as far as the agent reads it.
struct UpdateCheck {
  std::string newVersion;
  std::string currentVersion;
  bool operator==(const UpdateCheck&) const = default;
};

struct IpcTimeouts {
  std::chrono::milliseconds health{std::chrono::seconds(2)};
  std::chrono::milliseconds quick{std::chrono::seconds(15)};
  // Update check and perform, factory reset, support-session start.
  std::chrono::milliseconds slow{std::chrono::minutes(5)};
};

class ZorianIPC {
 public:
  // `baseUrl`: "http://127.0.0.1:9999/com/v1"; each route's path is
  // appended to it.
  ZorianIPC(std::string baseUrl, loopback::Client& client, Logger& logger,
            IpcTimeouts timeouts = {});

  bool get_health();
  APStatus access_point_get_status();
  bool access_point_turn_on(const std::string& ssid, const std::string& password);
  bool access_point_turn_off();
  bool network_reset_to_dhcp();
  std::optional<UpdateCheck> update_check();
  bool update_perform();
  bool perform_factory_reset();
  std::optional<SupportSession> start_support_session();
  bool stop_support_session();

 private:
  struct Call {
    std::string_view method;
    std::string_view path;
    std::string body;  // JSON when not empty
    int success = 200;
    std::chrono::milliseconds timeout;
    bool logFailures = true;
  };
  // The answer's body on the call's one success status; nothing otherwise.
  std::optional<std::string> send(const Call& call);

  std::string baseUrl_;
  loopback::Client& client_;
  Logger& logger_;
  IpcTimeouts timeouts_;
};

}  // namespace zorian::display::ipc
