/*
 * Translates HTTP calls into calls on the system service and writes the results as JSON. Each
 * factory returns a lambda holding only a pointer to the service, so the service must outlive the
 * routes. A failed result becomes a 500 carrying the service's error, except that starting a
 * support session that already runs counts as success. RegisterSystemRoutes mounts these handlers
 * on the local, public and token-checked groups and adds the admin check where it is asked for.
 */
#include "core/internal/httphandler/system/system_handler.h"

#include "core/internal/httphandler/handler_support.h"
#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/httpserver/middleware.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;

namespace {

// Used by both the status and the start handler, so a client can read either answer with the same
// decoder. A default session is written in full, with active false and zero ports, rather than as
// null.
ordered_json SupportSessionJson(const service::SupportSession& session) {
  ordered_json out = ordered_json::object();
  out["active"] = session.Active;
  // The cast fixes the JSON number as a signed 64-bit integer, whatever integer type PID has.
  out["pid"] = static_cast<int64_t>(session.PID);
  out["sshPort"] = session.SSHPort;
  out["httpPort"] = session.HTTPPort;
  out["mysqlPort"] = session.MysqlPort;
  out["sessionId"] = session.SessionID;
  return out;
}

// Without an account store nobody is an admin.
class NoAdmins : public http::AdminChecker {
 public:
  // This is a successful false, not an error, so the admin check sees a plain refusal and the
  // caller gets a 403.
  Result<bool> IsAdmin(std::string_view) override { return false; }
};

}  // namespace

http::JsonHandler GetHardwareCapabilities(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    auto caps = system->GetHardwareCapabilities();
    if (!caps) return ReplyError(500, caps.error());
    // The one wire form that the transceivers decode as well.
    auto text = hardwarecaps::MarshalHardwareCapabilities(*caps);
    if (!text) return ReplyError(500, text.error());
    // The marshalled text is parsed back because Reply takes a JSON value. Building the object
    // here field by field would create a second wire form that could drift from the first.
    auto body = ParseJson(*text);
    if (!body) return ReplyError(500, body.error());
    return Reply(std::move(*body));
  };
}

http::JsonHandler GetSystemInfo(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    auto info = system->GetSystemInfo();
    if (!info) return ReplyError(500, info.error());
    ordered_json body = ordered_json::object();
    body["serialNumber"] = info->SerialNumber;
    body["lanMac"] = info->LANMac;
    body["wlanMac"] = info->WLANMac;
    body["fwVersion"] = info->FirmwareVersion;
    body["hwVersion"] = info->HardwareVersion;
    return Reply(std::move(body));
  };
}

http::JsonHandler GetSystemStatus(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    auto status = system->GetSystemStatus();
    if (!status) return ReplyError(500, status.error());
    ordered_json body = ordered_json::object();
    body["cpuUsage"] = status->CPUUsage;
    body["ramTotal"] = status->RAMTotal;
    body["ramUsed"] = status->RAMUsed;
    body["ramFree"] = status->RAMFree;
    body["hddTotal"] = status->HDDTotal;
    body["hddUsed"] = status->HDDUsed;
    // Sent as a bare count: an uptime of 1 h 2 min 5 s held in seconds goes out as 3725.
    body["uptime"] = static_cast<int64_t>(status->Uptime.count());
    return Reply(std::move(body));
  };
}

http::JsonHandler PostSystemRestart(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    // No result is looked at here, so the answer is 200 once the call returns.
    system->RestartZorian();
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostSystemFactoryReset(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    if (auto st = system->PerformFactoryReset(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostSystemCheckUpdate(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    // Finding nothing newer is not a failure: it is a 200 with canUpgrade as the service set it.
    // Only a check that could not be completed gives 500.
    auto result = system->CheckForUpdates();
    if (!result) return ReplyError(500, result.error());
    ordered_json body = ordered_json::object();
    body["newVersion"] = result->NewVersion;
    body["currentVersion"] = result->CurrentVersion;
    body["canUpgrade"] = result->CanUpgrade;
    body["repository"] = result->Repo;
    return Reply(std::move(body));
  };
}

http::JsonHandler PostSystemPerformUpdate(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    // The service also reports "no need for update" as an error, so a client sees a 500 for it and
    // has to read the error text to tell the cases apart.
    if (auto st = system->PerformUpdate(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler GetSupportSessionStatus(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    // There is no error path: without a running session the service's record simply says so
    // through active.
    return Reply(SupportSessionJson(system->GetSupportSession()));
  };
}

http::JsonHandler PostSupportSessionStart(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    auto session = system->StartSupportSession();
    if (!session) {
      // A second start hands out the running session.
      if (session.error() == ErrSupportSessionAlreadyStarted) {
        // The error carries no session, so the running one is fetched separately. It goes out with
        // the same 201 as a first start, which lets a client repeat the request without handling a
        // special case.
        return Reply(SupportSessionJson(system->GetSupportSession()), 201);
      }
      return ReplyError(500, session.error());
    }
    return Reply(SupportSessionJson(*session), 201);
  };
}

http::JsonHandler PostSupportSessionStop(service::SystemService& system) {
  return [system = &system](http::Request&) -> JsonReply {
    // Stopping when no session runs is an error from the service and ends as 500, unlike a
    // repeated start.
    if (auto st = system->StopSupportSession(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

void RegisterSystemRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          http::RouteGroup& guarded, service::SystemService& system,
                          std::shared_ptr<http::AdminChecker> admins) {
  using http::ResponseHandler;
  // Must come before declare runs, because RequireAdmin is given this pointer. With the fallback
  // in place a missing checker closes the admin routes instead of leaving them open.
  if (!admins) admins = std::make_shared<NoAdmins>();

  local.Get("/capabilities", ResponseHandler(GetHardwareCapabilities(system)));
  publicGroup.Get("/capabilities", ResponseHandler(GetHardwareCapabilities(system)));
  publicGroup.Get("/system-info", ResponseHandler(GetSystemInfo(system)));
  guarded.Get("/configuration/info", ResponseHandler(GetSystemInfo(system)));

  // Shared by both trees; `admin` holds the route options of the user tree.
  auto declare = [&](http::RouteGroup& group, bool adminOnly) {
    // Stays empty for the local tree, so passing it to a route there adds no middleware.
    http::RouteOptions admin;
    if (adminOnly) admin.middlewares.push_back(http::RequireAdmin(admins));
    group.Get("/system/status", ResponseHandler(GetSystemStatus(system)));
    group.Post("/system/restart", ResponseHandler(PostSystemRestart(system)));
    // Only routes given `admin` get the role check. A new sensitive route needs this argument too,
    // or any valid user token will reach it.
    group.Post("/system/factory-reset", ResponseHandler(PostSystemFactoryReset(system)), admin);
    group.Post("/system/update/check", ResponseHandler(PostSystemCheckUpdate(system)));
    group.Post("/system/update/perform", ResponseHandler(PostSystemPerformUpdate(system)));
    group.Get("/system/support/status", ResponseHandler(GetSupportSessionStatus(system)), admin);
    group.Post("/system/support/start", ResponseHandler(PostSupportSessionStart(system)), admin);
    group.Post("/system/support/stop", ResponseHandler(PostSupportSessionStop(system)), admin);
  };
  // Both trees get the same paths below their own prefix, so a route added in declare appears in
  // both.
  declare(local, false);
  declare(guarded, true);
}

}  // namespace zorian::httphandler
