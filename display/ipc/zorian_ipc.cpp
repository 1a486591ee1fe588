/*
 * Describes each operation as a Call, passes it to send() and reduces the outcome to a bool, a
 * struct or nothing. send() builds the request, and hands back the body only on the expected
 * status. Calls that need data run that body through a decoder, which wants a JSON object first
 * and then each key with its exact type. Logging is split to match: send() reports link failures,
 * the calling method reports bodies it cannot decode, and an unexpected status is reported by
 * neither.
 */
#include "display/ipc/zorian_ipc.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"

namespace zorian::display::ipc {

namespace {

// The text of a key that must be a string in the answer.
Result<std::string> text(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  // A null or a number under the key fails just like a missing key; without the type check, get()
  // would throw on it.
  if (found == object.end() || !found->is_string()) return failf("no text \"{}\"", key);
  return found->get<std::string>();
}

Result<bool> flag(const nlohmann::ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return failf("no boolean \"{}\"", key);
  return found->get<bool>();
}

Result<nlohmann::ordered_json> object(const std::string& body) {
  auto parsed = TRY(json::Parse(body));
  // An array such as [] is valid JSON and parses, so it has to be turned away here, before the key
  // lookups.
  if (!parsed.is_object()) return fail("not a JSON object");
  return parsed;
}

Result<APStatus> decodeAPStatus(const std::string& body) {
  auto answer = TRY(object(body));
  // Braces evaluate left to right, so the first bad key names the error: {} gives no boolean
  // "isUp". Keys not asked for are ignored.
  return APStatus{TRY(flag(answer, "isUp")), TRY(text(answer, "ssid")),
                  TRY(text(answer, "password"))};
}

Result<UpdateCheck> decodeUpdateCheck(const std::string& body) {
  auto answer = TRY(object(body));
  return UpdateCheck{TRY(text(answer, "newVersion")), TRY(text(answer, "currentVersion"))};
}

Result<SupportSession> decodeSupportSession(const std::string& body) {
  auto answer = TRY(object(body));
  return SupportSession{TRY(flag(answer, "active")), TRY(text(answer, "sessionId"))};
}

}  // namespace

ZorianIPC::ZorianIPC(std::string baseUrl, loopback::Client& client, Logger& logger,
                     IpcTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)), client_(client), logger_(logger), timeouts_(timeouts) {}

std::optional<std::string> ZorianIPC::send(const Call& call) {
  // Plain concatenation: the base must end without a slash, since each path begins with one.
  std::string url = baseUrl_ + std::string(call.path);
  // Logs, unless the call is a quiet one, and yields the empty result, so that each failing step
  // below can simply return it.
  auto failed = [&](const Error& error) -> std::optional<std::string> {
    if (call.logFailures)
      logger_.LogError(fmt::format("{} {}: {}", call.method, url, error.message()));
    return std::nullopt;
  };
  // The address is parsed on every call, so a malformed one shows up as failing calls and not at
  // construction.
  auto parsed = loopback::ParseHttpUrl(url);
  if (!parsed) return failed(parsed.error());
  loopback::Request request;
  request.method = std::string(call.method);
  request.host = parsed->host;
  request.port = parsed->port;
  request.target = parsed->target;
  request.timeout = call.timeout;
  if (!call.body.empty()) {
    request.headers.Set("Content-Type", "application/json");
    request.body = call.body;
  }
  auto response = client_.Do(request);
  if (!response) return failed(response.error());
  // An exact match, not a range: 204 fails a call that expects 200, and 200 fails one that expects
  // 201.
  if (response->status != call.success) return std::nullopt;
  return std::move(response->body);
}

// Success is the presence of a body, not its content: a 200 with an empty body still gives an
// optional that holds a value.
bool ZorianIPC::get_health() {
  return send({.method = "GET",
               .path = "/health",
               .timeout = timeouts_.health,
               .logFailures = false})
      .has_value();
}

APStatus ZorianIPC::access_point_get_status() {
  auto body =
      send({.method = "GET", .path = "/network/access-point/status", .timeout = timeouts_.quick});
  // The default state is also what a stopped access point may look like, so the caller cannot tell
  // a failed call from "down".
  if (!body) return {};
  auto status = decodeAPStatus(*body);
  if (!status) {
    // send() has logged nothing at this point, because the request itself succeeded.
    logger_.LogError("access point status: " + status.error().message());
    return {};
  }
  return *status;
}

bool ZorianIPC::access_point_turn_on(const std::string& ssid, const std::string& password) {
  // Building the body as JSON escapes quotes and backslashes in the name or password; the ordered
  // type keeps ssid ahead of password.
  nlohmann::ordered_json config = {{"ssid", ssid}, {"password", password}};
  auto body = json::Write(config);
  // If the body cannot be written, no request leaves.
  if (!body) {
    logger_.LogError("access point start: " + body.error().message());
    return false;
  }
  return send({.method = "POST",
               .path = "/network/access-point/start-with-params",
               .body = *body,
               .timeout = timeouts_.quick})
      .has_value();
}

bool ZorianIPC::access_point_turn_off() {
  return send({.method = "POST", .path = "/network/access-point/stop", .timeout = timeouts_.quick})
      .has_value();
}

bool ZorianIPC::network_reset_to_dhcp() {
  return send({.method = "POST",
               .path = "/network/lan/configure",
               .body = R"({"addressResolveMode":"dhcp"})",
               .timeout = timeouts_.quick})
      .has_value();
}

std::optional<UpdateCheck> ZorianIPC::update_check() {
  auto body = send({.method = "POST", .path = "/system/update/check", .timeout = timeouts_.slow});
  if (!body) return std::nullopt;
  auto check = decodeUpdateCheck(*body);
  if (!check) {
    logger_.LogError("update check: " + check.error().message());
    return std::nullopt;
  }
  return *check;
}

bool ZorianIPC::update_perform() {
  return send({.method = "POST", .path = "/system/update/perform", .timeout = timeouts_.slow})
      .has_value();
}

bool ZorianIPC::perform_factory_reset() {
  return send({.method = "POST", .path = "/system/factory-reset", .timeout = timeouts_.slow})
      .has_value();
}

std::optional<SupportSession> ZorianIPC::start_support_session() {
  auto body = send({.method = "POST",
                    .path = "/system/support/start",
                    .success = 201,
                    .timeout = timeouts_.slow});
  if (!body) return std::nullopt;
  // Only the shape is checked: a session with active false is still returned, and the caller has
  // to look at the flag.
  auto session = decodeSupportSession(*body);
  if (!session) {
    logger_.LogError("support session: " + session.error().message());
    return std::nullopt;
  }
  return *session;
}

bool ZorianIPC::stop_support_session() {
  return send({.method = "POST", .path = "/system/support/stop", .timeout = timeouts_.quick})
      .has_value();
}

}  // namespace zorian::display::ipc
