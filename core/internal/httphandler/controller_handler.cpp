/*
 * Translates between the JSON of the controller routes and the controller service. Requests are
 * decoded in full before the service is called, so bad ids or bodies answer 400 and leave the
 * service untouched; service errors answer 500. The connection check departs from this and reports
 * a failed connection inside a 200 reply. On the wire all controller types share one flat
 * "settings" object, while the model keeps a block per type, and the decode and encode helpers
 * convert between the two. The handlers hold a pointer to the service, which must outlive the
 * routes.
 */
#include "core/internal/httphandler/controller_handler.h"

#include <fmt/format.h>

#include <string>

#include "core/internal/httphandler/handler_support.h"
#include "core/internal/httphandler/instance_handler.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/logger/logger.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;
namespace controller_type = model::controller_type;

namespace {

// ControllerCreateDTO with its settings already in the stored form.
struct ControllerRequest {
  // Kept as sent: a type this code doesn't know, such as "zwave", passes decoding.
  model::ControllerType Type;
  std::string Name;
  model::ControllerSettings Settings;
};

// Reads the flat settings into locals first and picks the target block afterwards, since the type
// decides which of the values are kept.
Result<ControllerRequest> DecodeControllerRequest(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "ControllerCreateDTO"));
  ControllerRequest out;
  TRY(Field(body, "type", out.Type));
  TRY(Field(body, "name", out.Name));
  std::string address, username, password;
  int32_t buildingId = 0, interval = 0;
  if (body.is_object()) {
    auto settings = body.find("settings");
    // Missing or null settings are accepted and leave the locals empty or zero; a value such as 5
    // is refused.
    if (settings != body.end() && !settings->is_null()) {
      if (!settings->is_object()) return fail("settings: expected an object");
      TRY(Field(*settings, "ipAddress", address));
      TRY(Field(*settings, "username", username));
      TRY(Field(*settings, "password", password));
      TRY(Field(*settings, "buildingId", buildingId));
      TRY(Field(*settings, "interval", interval));
    }
  }
  // Only the block of the type is filled; values of other types are dropped.
  if (out.Type == controller_type::RIRI) {
    // The values are matched by position, so their order must follow the struct's fields. This
    // block has no address: an "ipAddress" sent with this type is dropped.
    out.Settings.RIRI = {username, password, buildingId, interval};
  } else if (out.Type == controller_type::FibaroHC2) {
    out.Settings.FibaroHC2 = {address, username, password};
  } else if (out.Type == controller_type::FibaroHC3) {
    out.Settings.FibaroHC3 = {address, username, password};
  }
  // An unlisted type leaves all blocks empty and is not an error here; the service receives it and
  // decides.
  return out;
}

// The settings' default text form with every password blanked.
std::string LoggableSettings(const model::ControllerSettings& s) {
  return fmt::format("{{{{{} {} }} {{{} {} }} {{{}  {} {}}}}}", s.FibaroHC2.IPAddress,
                     s.FibaroHC2.Username, s.FibaroHC3.IPAddress, s.FibaroHC3.Username,
                     s.RIRI.Username, s.RIRI.BuildingID, s.RIRI.Interval);
}

// Writes the same five keys for whatever type is passed in. There is no password parameter, so a
// caller cannot put one into the reply by accident.
ordered_json SettingsJson(const std::string& address, const std::string& username,
                          int32_t buildingId, int32_t interval) {
  return ordered_json{{"ipAddress", address},
                      {"username", username},
                      {"password", ""},
                      {"buildingId", buildingId},
                      {"interval", interval}};
}

// A template because the HC2 and HC3 info structs are separate types with the same field names.
template <typename Info>
ordered_json InfoJson(const Info& info) {
  return ordered_json{{"serialNumber", info.SerialNumber},
                      {"defaultLanguage", info.DefaultLanguage},
                      {"latitude", info.Latitude},
                      {"longitude", info.Longitude},
                      {"version", info.Version}};
}

// Builds one list entry: it looks up the linked instances, starts from blank settings and info,
// and then overwrites them from the block that belongs to the type.
Result<ordered_json> ControllerJson(service::ControllerService& controllers,
                                    const model::Controller& c) {
  // A failed lookup ends the function here and makes the caller fail the whole list.
  auto links = TRY(controllers.GetControllerInstanceXrefByControllerID(c.ID));
  ordered_json instances = ordered_json::array();
  for (const auto& link : links) instances.push_back(dto::ToJson(LinkDTO(link.InstanceID, link)));

  // These blanks are what an unlisted type is sent with, so clients find the same keys for all
  // controllers.
  ordered_json settings = SettingsJson("", "", 0, 0);
  // An empty HC2 info serves just as a source of blank values; the RIRI branch below keeps it.
  ordered_json info = InfoJson(model::ControllerFibaroHC2Info{});
  // The type chooses the block, not which block holds data, so stray values in another block are
  // not sent.
  if (c.Type == controller_type::RIRI) {
    const auto& r = c.Settings.RIRI;
    settings = SettingsJson("", r.Username, r.BuildingID, r.Interval);
  } else if (c.Type == controller_type::FibaroHC2) {
    const auto& f = c.Settings.FibaroHC2;
    settings = SettingsJson(f.IPAddress, f.Username, 0, 0);
    info = InfoJson(c.Info.FibaroHC2);
  } else if (c.Type == controller_type::FibaroHC3) {
    const auto& f = c.Settings.FibaroHC3;
    settings = SettingsJson(f.IPAddress, f.Username, 0, 0);
    info = InfoJson(c.Info.FibaroHC3);
  }
  // ordered_json keeps insertion order, so the order of these lines is the key order clients
  // receive, and the tests compare it exactly.
  ordered_json out = ordered_json::object();
  out["id"] = c.ID;
  out["name"] = c.Name;
  out["type"] = c.Type;
  out["settings"] = std::move(settings);
  out["info"] = std::move(info);
  out["instances"] = std::move(instances);
  return out;
}

// Turns the optional "ririValuesMap" into service parameters. A body without the map gives empty
// parameters and no error.
Result<service::ControllerDeviceParams> DecodeDeviceParams(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "ControllerDeviceParamsDTO"));
  service::ControllerDeviceParams out;
  if (!body.is_object()) return out;
  auto map = body.find("ririValuesMap");
  if (map == body.end() || map->is_null()) return out;
  if (!map->is_object()) return fail("ririValuesMap: expected an object");
  for (const auto& [name, item] : map->items()) {
    // Null entries are let through, while {"a":1} fails with "ririValuesMap.a: expected an
    // object".
    if (!item.is_object() && !item.is_null()) {
      return failf("ririValuesMap.{}: expected an object", name);
    }
    model::RIRIValuesMapItem value;
    TRY(Field(item, "variableName", value.VariableName));
    TRY(Field(item, "transform", value.Transform));
    out.RIRIValuesMap[name] = std::move(value);
  }
  return out;
}

// Both ids of a device route; the instance's first.
struct DeviceIDs {
  int32_t controller = 0;
  int32_t instance = 0;
};
// Fields are assigned by name because the two ids have the same type and would be easy to swap. If
// both are bad, the error is the instance's.
Result<DeviceIDs> PathDeviceIDs(const http::Request& request) {
  DeviceIDs ids;
  ids.instance = TRY(PathID(request, "instanceID"));
  ids.controller = TRY(PathID(request, "controllerID"));
  return ids;
}

}  // namespace

http::JsonHandler GetControllers(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request&) -> http::JsonReply {
    auto rows = controllers->GetControllers();
    if (!rows) return http::ReplyError(500, rows.error());
    ordered_json out = ordered_json::array();
    for (const auto& c : *rows) {
      auto one = ControllerJson(*controllers, c);
      // One failing controller discards the entries built so far; a partial list is not sent.
      if (!one) return http::ReplyError(500, one.error());
      out.push_back(std::move(*one));
    }
    return http::Reply(std::move(out));
  };
}

http::JsonHandler PostControllerCheck(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto body = DecodeControllerRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    auto info = controllers->GetControllerInfo(body->Type, body->Settings);
    // Just the success matters here; the fetched info itself is not returned.
    if (info) return http::Reply(ordered_json{{"isConnectionValid", true}});
    // The full error goes to the log, and the client gets one of three fixed codes with status
    // 200, because the check itself was carried out.
    log::Errorf("controller check GetInfo error: {}", info.error());
    std::string code = "unknownError";
    // The comparison is by identity: a wrapped connection error, or another error with the same
    // text, stays "unknownError".
    if (info.error() == ErrControllerConnectionError) code = "connectionError";
    if (info.error() == ErrControllerAuthorizationError) code = "authorizationError";
    return http::Reply(ordered_json{{"isConnectionValid", false}, {"error", code}});
  };
}

http::JsonHandler PostControllerCreate(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto body = DecodeControllerRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    // Logged before the service call, so a refused create leaves its line too. The settings must
    // pass through LoggableSettings, as the model holds the plain password.
    log::Debugf("type: {}, settings: {}", body->Type, LoggableSettings(body->Settings));
    auto id = controllers->CreateController(body->Type, body->Name, body->Settings);
    if (!id) return http::ReplyError(500, id.error());
    // The new id is not sent back; a client finds it by reading the list.
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PostControllerDiscover(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request&) -> http::JsonReply {
    // The empty list means that no controller type is named for the search.
    auto found = controllers->DiscoverControllers({});
    if (!found) return http::ReplyError(500, found.error());
    ordered_json out = ordered_json::array();
    for (const auto& c : *found) {
      out.push_back(ordered_json{{"type", c.Type},
                                 {"subtype", c.Subtype},
                                 {"serialNumber", c.SerialNumber},
                                 {"ipAddress", c.IPAddress}});
    }
    return http::Reply(std::move(out));
  };
}

http::JsonHandler PutControllerUpdate(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "controllerID");
    // The route pattern admits any run of digits, so a number too large for the id, such as
    // 99999999999, gets this far and is refused here.
    if (!id) return http::ReplyError(400, id.error());
    auto body = DecodeControllerRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    log::Debugf("type: {}, settings: {}", body->Type, LoggableSettings(body->Settings));
    // The complete record is passed on. A field the body omits arrives as empty or zero, and this
    // layer doesn't tell the service which fields were missing.
    if (auto st = controllers->UpdateController(*id, body->Type, body->Name, body->Settings); !st) {
      return http::ReplyError(500, st.error());
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler DeleteController(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "controllerID");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = controllers->RemoveController(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostControllerSyncRooms(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "controllerID");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = controllers->SynchronizeRooms(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler GetControllerDevicePreview(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto ids = PathDeviceIDs(request);
    if (!ids) return http::ReplyError(400, ids.error());
    auto preview = controllers->PreviewDeviceForInstance(ids->controller, ids->instance);
    if (!preview) return http::ReplyError(500, preview.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostControllerCreateDevice(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto ids = PathDeviceIDs(request);
    // The ids are checked before the body, so with both wrong the reply tells of the id.
    if (!ids) return http::ReplyError(400, ids.error());
    auto params = DecodeDeviceParams(request);
    if (!params) return http::ReplyError(400, params.error());
    if (auto st = controllers->CreateDeviceForInstance(ids->controller, ids->instance, *params);
        !st) {
      return http::ReplyError(500, st.error());
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler DeleteControllerCreateDevice(service::ControllerService& controllers) {
  return [controllers = &controllers](http::Request& request) -> http::JsonReply {
    auto ids = PathDeviceIDs(request);
    if (!ids) return http::ReplyError(400, ids.error());
    if (auto st = controllers->RemoveDeviceForInstance(ids->controller, ids->instance); !st) {
      return http::ReplyError(500, st.error());
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PostControllerRecreateDevice() {
  return [](http::Request&) -> http::JsonReply { return http::ReplyStatus(501); };
}

// Runs each factory once and binds the result to a path relative to the group. ResponseHandler
// adapts a handler that returns a reply to the form the router takes.
void RegisterControllerRoutes(http::RouteGroup& group, service::ControllerService& controllers) {
  group.Get("", http::ResponseHandler(GetControllers(controllers)));
  group.Post("/check", http::ResponseHandler(PostControllerCheck(controllers)));
  group.Post("/create", http::ResponseHandler(PostControllerCreate(controllers)));
  group.Post("/discover", http::ResponseHandler(PostControllerDiscover(controllers)));
  // The \\d+ pattern makes a non-numeric id a routing miss with 404, without entering the handler.
  group.Put("/{controllerID:\\d+}", http::ResponseHandler(PutControllerUpdate(controllers)));
  group.Delete("/{controllerID:\\d+}", http::ResponseHandler(DeleteController(controllers)));
  group.Post("/{controllerID:\\d+}/sync-rooms",
             http::ResponseHandler(PostControllerSyncRooms(controllers)));
  group.Get("/{controllerID:\\d+}/device-preview/{instanceID:\\d+}",
            http::ResponseHandler(GetControllerDevicePreview(controllers)));
  group.Post("/{controllerID:\\d+}/device/{instanceID:\\d+}",
             http::ResponseHandler(PostControllerCreateDevice(controllers)));
  group.Delete("/{controllerID:\\d+}/device/{instanceID:\\d+}",
               http::ResponseHandler(DeleteControllerCreateDevice(controllers)));
  group.Post("/{controllerID:\\d+}/device/{instanceID:\\d+}/recreate",
             http::ResponseHandler(PostControllerRecreateDevice()));
}

}  // namespace zorian::httphandler
