/*
 * Serves the instance routes: it decodes requests, calls InstanceService and builds the answers
 * from what the service returns. The free functions build the wire records; each handler factory
 * returns a closure that holds the service by pointer, so the service must outlive the routes.
 * Input is decoded completely before the service is called, so a refused request changes nothing.
 * Which status a failure gets differs by route and is part of each handler. Output values have two
 * handlers with one decoder and one reply function: one waits for the store, the other may answer
 * later from another thread.
 */
#include "core/internal/httphandler/instance_handler.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/httphandler/handler_support.h"
#include "core/internal/httphandler/instance_list_answer.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;

namespace {

// The handlers answer these four with 400: the body was readable, but its content does not fit the
// request.
const Error ErrUnsupportedActionSource{"unsupported action source"};
const Error ErrNotANumber{"value is not a number while valueType is number"};
const Error ErrOutOfFloat32Range{"value does not fit a 32-bit float"};
const Error ErrSliderValue{"slider action needs a number as its first parameter"};

// The first template state whose id is the stored state id.
const DeviceState* ActiveState(const model::Instance& instance) {
  // The result points into `instance` and is good only while that lives. Null means that the
  // template has no state with the stored id; the callers then leave the state out.
  for (const auto& state : instance.Device.States) {
    if (state.StateID == instance.StateID) return &state;
  }
  return nullptr;
}

// ordered_json writes keys in the order they were added, so the order of these lines is the order
// on the wire.
ordered_json StateJson(const DeviceState& state) {
  ordered_json out = ordered_json::object();
  out["id"] = state.StateID;
  out["icon"] = state.Icon;
  out["description"] = jsoncodec::Encode(state.Description);
  return out;
}

// An empty result list is written as null: the daemons' answers are not
// read, so a command never has results.
ordered_json CommandResult(const std::vector<Dynamic>& results) {
  if (results.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& value : results) out.push_back(jsoncodec::Encode(value));
  return out;
}

// Tells three outcomes apart: an error for a value of the wrong kind, nullopt for a missing or
// null key, and a list, possibly empty, for one that was sent. The service receives the last two
// as they are, so [] and no params at all stay different.
Result<std::optional<std::vector<Dynamic>>> ParamsField(const ordered_json& body, const char* key) {
  std::optional<std::vector<Dynamic>> out;
  if (!body.is_object()) return out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return tl::unexpected(jsoncodec::TypeError(*it, key, "list"));
  out.emplace();
  for (size_t i = 0; i < it->size(); ++i) {
    Dynamic value;
    // The element's position goes into the key, so an error in the third parameter names
    // params[2].
    TRY(jsoncodec::Decode((*it)[i], value, std::string(key) + "[" + std::to_string(i) + "]"));
    out->push_back(std::move(value));
  }
  return out;
}

// The connector settings are decoded through the instance configuration,
// whose codec owns them.
Status ConnectorSettingsField(const ordered_json& body, ConnectorSettings& out) {
  // A missing or null key leaves `out` as it is, as Field does.
  auto it = body.find("connectorSettings");
  if (it == body.end() || it->is_null()) return ok();
  if (!it->is_object())
    return tl::unexpected(jsoncodec::TypeError(*it, "connectorSettings", "object"));
  InstanceConfiguration holder;
  // Wraps the settings in an object with that one key, which is the shape the configuration's
  // decoder reads. `out` is assigned only after that succeeded, so a failed decode leaves it
  // untouched.
  TRY(FromJson(ordered_json{{"connectorSettings", *it}}, holder));
  out = std::move(holder.ConnectorSettings);
  return ok();
}

Result<service::InstanceCreateRequestDTO> DecodeCreateRequest(const ordered_json& body) {
  service::InstanceCreateRequestDTO r;
  // A null body passes ParseObjectBody and stands for a request with nothing filled in; whether
  // that is enough is left to the service.
  if (body.is_null()) return r;
  // These three are optional so that the service can tell a key that was not sent from one sent as
  // 0 or "". The fields after them keep the record's initial value when missing.
  TRY(OptionalField(body, "deviceId", r.DeviceID));
  TRY(OptionalField(body, "deviceUUID", r.DeviceUUID));
  TRY(OptionalField(body, "busId", r.BusID));
  TRY(Field(body, "name", r.Name));
  TRY(Field(body, "modelName", r.ModelName));
  TRY(Field(body, "roomId", r.RoomID));
  TRY(Field(body, "connectorType", r.ConnectorType));
  TRY(ConnectorSettingsField(body, r.ConnectorSettings));
  return r;
}

// Works like DecodeCreateRequest, except that the bus id is a plain field here: if it is missing,
// the record's initial value goes to the service.
Result<service::InstanceDALICreateRequestDTO> DecodeDALICreateRequest(const ordered_json& body) {
  service::InstanceDALICreateRequestDTO r;
  if (body.is_null()) return r;
  TRY(Field(body, "name", r.Name));
  TRY(Field(body, "busId", r.BusID));
  TRY(Field(body, "roomId", r.RoomID));
  TRY(Field(body, "daliDeviceType", r.DaliDeviceType));
  TRY(Field(body, "dimmable", r.Dimmable));
  TRY(Field(body, "address", r.Address));
  return r;
}

// Reads the instance anew, so after a change the answer shows what is stored and not what was
// sent. A failed read is 500 whatever the cause, an unknown id included.
http::JsonReply InstanceAnswer(service::InstanceService& instances, int32_t id) {
  auto instance = instances.GetInstanceByID(id);
  if (!instance) return http::ReplyError(500, instance.error());
  auto out = MakeInstanceDTO(instances, *instance, true);
  if (!out) return http::ReplyError(500, out.error());
  return http::Reply(dto::ToJson(*out));
}

// Reduces a value to the number or text that a panel shows. A Bool is sent as a Number: true
// becomes value 1 and false value 0, both with the Number type.
ordered_json PanelValueJson(const GenericValue& value) {
  ordered_json out = ordered_json::object();
  if (value.ValueType == generic_value_type::Bool) {
    out["value"] = value.AsBool().first ? 1 : 0;
    out["valueType"] = generic_value_type::Number;
  } else if (value.ValueType == generic_value_type::Number) {
    out["value"] = ToFloat64(value.Value);
    out["valueType"] = generic_value_type::Number;
  } else if (value.ValueType == generic_value_type::String) {
    out["value"] = value.AsString().first;
    out["valueType"] = generic_value_type::String;
  } else {
    // A value of any other type still gets an entry, with null and an empty type, so its row does
    // not vanish from the answer.
    out["value"] = nullptr;
    out["valueType"] = "";
  }
  return out;
}

}  // namespace

// Builds the record from the instance alone, without asking the service, and leaves Controllers
// for the caller to fill.
dto::InstanceDTO InstanceRecordDTO(const model::Instance& instance) {
  dto::InstanceDTO out;
  out.General.InstanceID = instance.ID;
  out.General.Room.RoomID = instance.RoomID;
  out.Device.Template = instance.Device;
  out.Configuration = instance.Configuration;
  // Without a matching state ActiveState keeps its initial values.
  if (const DeviceState* state = ActiveState(instance)) {
    out.ActiveState.ID = state->StateID;
    out.ActiveState.Icon = state->Icon;
    out.ActiveState.Description = state->Description;
  }
  return out;
}

// The instance id is taken from the caller and not from the link, so the caller must pass the
// instance that the link belongs to.
dto::ControllerInstanceXrefDTO LinkDTO(int32_t instanceId,
                                       const model::ControllerInstanceXref& link) {
  dto::ControllerInstanceXrefDTO x;
  x.InstanceID = instanceId;
  x.ControllerID = link.ControllerID;
  x.Params.ControllerDeviceID = link.Params.ControllerDeviceID;
  for (const auto& [name, item] : link.Params.ValuesMap) {
    x.Params.ValuesMap[name] = dto::RIRIValuesMapItemDTO{item.VariableName, item.Transform};
  }
  return x;
}

Result<dto::InstanceDTO> MakeInstanceDTO(service::InstanceService& instances,
                                         const model::Instance& instance, bool readLinks) {
  // Everything except the controller links comes from the instance in hand; only those can cost a
  // read and fail.
  dto::InstanceDTO out = InstanceRecordDTO(instance);
  if (!readLinks) {
    // Skips the read for callers that have just created the instance, and sets the list explicitly
    // to an empty one.
    out.Controllers = List<dto::ControllerInstanceXrefDTO>::Empty();
    return out;
  }
  auto links = TRY(instances.GetControllerInstanceXrefByInstanceID(instance.ID));
  for (const auto& link : links) out.Controllers.push_back(LinkDTO(instance.ID, link));
  return out;
}

// One read of the instances and one of their links; each instance's record
// is written once per list (InstanceListAnswer).
http::JsonHandler GetInstances(service::InstanceService& instances) {
  // Shared between the copies of the returned closure, so all requests on one route use the same
  // object across calls. Each call of GetInstances makes its own, so the two trees do not share
  // one.
  auto answer = std::make_shared<InstanceListAnswer>();
  return [instances = &instances, answer](http::Request& request) -> http::JsonReply {
    std::optional<int32_t> busId;
    ConnectorType connector;
    // The bus filter wins: with a non-empty hwInterfaceId the connector parameter is not even
    // read. An empty hwInterfaceId counts as missing, so "?hwInterfaceId=&connector=x" filters by
    // connector.
    if (auto bus = QueryValue(request, "hwInterfaceId"); bus && !bus->empty()) {
      auto id = ParseID(*bus);
      if (!id) return http::ReplyError(400, id.error());
      busId = *id;
    } else {
      connector = QueryValue(request, "connector").value_or("");
    }
    auto list = instances->GetInstanceList(busId, connector);
    if (!list) return http::ReplyError(500, list.error());
    // No list object at all reads as no instances.
    if (!*list) *list = std::make_shared<const model::InstanceList>();
    std::vector<model::ControllerInstanceXref> links;
    // Without instances there is nothing to attach links to, so the second read is skipped.
    if (!(*list)->empty()) {
      auto read = instances->GetControllerInstanceXrefs();
      if (!read) return http::ReplyError(500, read.error());
      links = std::move(*read);
    }
    // True only when no filter applied; an empty connector parameter also counts as none. The list
    // answer has to know whether it sees all instances or a selection.
    const bool whole = !busId && connector.empty();
    auto pieces = answer->Pieces(*list, links, whole);
    if (!pieces) return http::ReplyError(500, pieces.error());
    return http::ReplyPieces(std::move(*pieces));
  };
}

http::JsonHandler GetInstanceByID(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    return InstanceAnswer(*instances, *id);
  };
}

http::JsonHandler PutInstanceState(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    auto body = ParseObjectBody(request, "state");
    if (!body) return http::ReplyError(400, body.error());
    // Stays 0 when the body is null or the key is missing or null, and state 0 is then what the
    // service is asked for.
    int32_t newState = 0;
    if (auto st = Field(*body, "newState", newState); !st) return http::ReplyError(400, st.error());
    if (auto changed = instances->ChangeInstanceState(*id, newState); !changed) {
      return http::ReplyError(500, changed.error());
    }
    return http::ReplyStatus(200);
  };
}

namespace {

// Owns copies of everything it needs and refers to nothing in the request, because the deferred
// route still uses it after its handler has returned.
struct OutputValueRequest {
  int32_t instanceId = 0;
  std::string name;
  Dynamic value;
  std::string valueType;
  Time timestamp;
};

// The value a request delivers, or the answer that refuses it.
tl::expected<OutputValueRequest, http::JsonReply> DecodeOutputValue(http::Request& request) {
  // The error side carries a finished reply, so both routes refuse the same input with the same
  // status and text.
  auto id = PathID(request, "instanceId");
  if (!id) return tl::unexpected(http::ReplyError(400, id.error()));
  auto body = ParseObjectBody(request, "outputValue");
  if (!body) return tl::unexpected(http::ReplyError(400, body.error()));
  OutputValueRequest out{.instanceId = *id, .name = request.PathParam("outputValue")};
  if (auto st = Field(*body, "valueType", out.valueType); !st)
    return tl::unexpected(http::ReplyError(400, st.error()));
  if (auto st = Field(*body, "timestamp", out.timestamp); !st)
    return tl::unexpected(http::ReplyError(400, st.error()));
  // A missing value becomes JSON null: with the Number type it is refused as not a number, with
  // other types it goes through the general decoder.
  ordered_json raw =
      body->is_object() && body->contains("value") ? (*body)["value"] : ordered_json();
  if (out.valueType == generic_value_type::Number) {
    // The declared type is binding: "5" as a text is refused, not converted.
    if (!raw.is_number()) return tl::unexpected(http::ReplyError(400, ErrNotANumber));
    double wide = raw.get<double>();
    // Beyond the float range the narrowing would give an infinity, which
    // no store and no answer can carry.
    if (std::fabs(wide) > std::numeric_limits<float>::max()) {
      return tl::unexpected(http::ReplyError(400, ErrOutOfFloat32Range));
    }
    // Numbers are kept in single precision, so large or fine values are rounded: 16777217 becomes
    // 16777216. The check before ensures that the cast stays finite; 1e39, for example, is refused
    // there.
    out.value = Dynamic(static_cast<float>(wide));
  } else if (auto st = jsoncodec::Decode(raw, out.value, "value"); !st) {
    return tl::unexpected(http::ReplyError(400, st.error()));
  }
  return out;
}

// Used by both output value routes, so that a stored value and a failed store look the same to the
// sender on either.
http::JsonReply OutputValueReply(const Status& stored) {
  if (!stored) return http::ReplyError(500, stored.error());
  return http::ReplyStatus(200);
}

}  // namespace

// Waits on the calling thread until the value is stored, so it belongs on a thread that may block.
http::JsonHandler PostOutputValue(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto v = DecodeOutputValue(request);
    if (!v) return std::move(v.error());
    return OutputValueReply(
        instances->AddOutputValue(v->instanceId, v->name, v->value, v->valueType, v->timestamp));
  };
}

// Starts on the I/O thread, so it must not wait for the store. The service is first offered the
// value asynchronously; if it declines, the blocking call is moved to a worker. Each path replies
// once, through the responder, which the callbacks copy because they can run after this function
// has returned.
http::DeferredJsonHandler PostOutputValueDeferred(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request, http::JsonResponder responder) {
    auto decoded = DecodeOutputValue(request);
    if (!decoded) return responder.Reply(std::move(decoded.error()));
    // Shared because the fallback needs the value after this call has ended, and a task held in a
    // std::function must be copyable; copying the pointer does not copy the value.
    auto v = std::make_shared<const OutputValueRequest>(std::move(*decoded));
    // The first callback sends the answer once the outcome is known. The second gives the service
    // a way to run its own tasks on a worker thread.
    const bool taken = instances->AddOutputValueAsync(
        v->instanceId, v->name, v->value, v->valueType, v->timestamp,
        [responder](Status stored) { responder.Reply(OutputValueReply(stored)); },
        [responder](std::function<void()> task) { responder.OnWorker(std::move(task)); });
    // From here the service's callback owes the answer; replying here as well would answer twice.
    if (taken) return;
    // Declined, and no answer has been sent yet: the same store call now runs where blocking is
    // allowed.
    responder.OnWorker([instances, v, responder] {
      responder.Reply(OutputValueReply(
          instances->AddOutputValue(v->instanceId, v->name, v->value, v->valueType, v->timestamp)));
    });
  };
}

http::JsonHandler GetInstancesStates(service::InstanceService& instances) {
  return [instances = &instances](http::Request&) -> http::JsonReply {
    // No bus and an empty connector mean no filter.
    auto list = instances->GetInstances(std::nullopt, "");
    if (!list) return http::ReplyError(500, list.error());
    ordered_json out = ordered_json::array();
    for (const auto& instance : *list) {
      const DeviceState* state = ActiveState(instance);
      // An instance without a matching state is left out altogether, so the answer can be shorter
      // than the instance list. With no entries it is [], not null.
      if (state == nullptr) continue;
      ordered_json entry = ordered_json::object();
      entry["instanceId"] = instance.ID;
      entry["state"] = StateJson(*state);
      out.push_back(std::move(entry));
    }
    return http::Reply(std::move(out));
  };
}

http::JsonHandler PostCreateInstance(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto body = ParseObjectBody(request, "InstanceCreateRequestDTO");
    if (!body) return http::ReplyError(400, body.error());
    auto create = DecodeCreateRequest(*body);
    if (!create) return http::ReplyError(400, create.error());
    auto instance = instances->CreateInstance(*create);
    // Any failure to create is answered with 404, whatever its cause.
    if (!instance) return http::ReplyError(404, instance.error());
    // Built from the instance the service returned, without a second read; false also skips the
    // query for controller links.
    auto out = MakeInstanceDTO(*instances, *instance, false);
    if (!out) return http::ReplyError(500, out.error());
    return http::Reply(dto::ToJson(*out));
  };
}

// The same steps and statuses as PostCreateInstance, with the DALI request and the service's DALI
// call.
http::JsonHandler PostCreateDALIInstance(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto body = ParseObjectBody(request, "InstanceDALICreateRequestDTO");
    if (!body) return http::ReplyError(400, body.error());
    auto create = DecodeDALICreateRequest(*body);
    if (!create) return http::ReplyError(400, create.error());
    auto instance = instances->CreateInstanceDALI(*create);
    if (!instance) return http::ReplyError(404, instance.error());
    auto out = MakeInstanceDTO(*instances, *instance, false);
    if (!out) return http::ReplyError(500, out.error());
    return http::Reply(dto::ToJson(*out));
  };
}

http::JsonHandler DeleteInstanceByID(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = instances->DeleteInstanceByID(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(204);
  };
}

http::JsonHandler PutInstanceConfiguration(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    auto text = ReadBody(request);
    if (!text) return http::ReplyError(400, text.error());
    auto parsed = ParseJson(*text);
    if (!parsed) return http::ReplyError(400, parsed.error());
    // A null body would wipe the stored configuration: only an object is taken.
    if (!parsed->is_object()) {
      return http::ReplyError(400,
                              jsoncodec::TypeError(*parsed, "InstanceConfiguration", "object"));
    }
    // Starts from a fresh configuration and not from the stored one: this handler merges nothing,
    // so the service gets just what the body holds.
    InstanceConfiguration configuration;
    if (auto st = FromJson(*parsed, configuration); !st) return http::ReplyError(400, st.error());
    if (auto st = instances->UpdateConfiguration(*id, configuration); !st) {
      // Any failed update is 404, not only an unknown id.
      return http::ReplyError(404, st.error());
    }
    // The update is already done at this point, so a 500 from this read does not mean that the
    // configuration was rejected.
    return InstanceAnswer(*instances, *id);
  };
}

http::JsonHandler PutPerformInstanceCommand(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    // Reading and parsing are separate steps here because their failures get different statuses:
    // 500 for a body that cannot be read, 400 for one that cannot be parsed. ParseObjectBody would
    // merge the two.
    auto text = ReadBody(request);
    if (!text) return http::ReplyError(500, text.error());
    auto parsed = ParseJson(*text);
    if (!parsed) return http::ReplyError(400, parsed.error());
    // A null or empty-object body is a command without parameters; params is then nullopt.
    if (!parsed->is_object() && !parsed->is_null()) {
      return http::ReplyError(400, jsoncodec::TypeError(*parsed, "command", "object"));
    }
    auto params = ParamsField(*parsed, "params");
    if (!params) return http::ReplyError(400, params.error());
    auto results = instances->PerformCommand(*id, request.PathParam("commandName"), *params);
    if (!results) return http::ReplyError(500, results.error());
    return http::Reply(CommandResult(*results));
  };
}

http::JsonHandler GetRecentVariablesValues(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    auto variables = instances->GetRecentVariablesForInstance(*id);
    if (!variables) return http::ReplyError(500, variables.error());
    // Collects by name first so that the answer is sorted, whatever order the service returns. If
    // a name occurs twice, the later entry replaces the earlier one.
    std::map<std::string, ordered_json> byName;
    for (const auto& variable : *variables) {
      ordered_json entry = ordered_json::object();
      entry["value"] = jsoncodec::Encode(variable.Value);
      entry["valueType"] = variable.ValueType;
      // The unit is the one key that can be absent; readers must not count on it.
      if (!variable.Unit.empty()) entry["unit"] = variable.Unit;
      entry["timestamp"] = variable.Date.FormatRFC3339();
      byName[variable.Name] = std::move(entry);
    }
    ordered_json out = ordered_json::object();
    // ordered_json keeps the order of insertion, so the map's sorting carries over to the wire.
    for (auto& [name, entry] : byName) out[name] = std::move(entry);
    return http::Reply(std::move(out));
  };
}

http::JsonHandler PutPerformPanelAction(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    auto body = ParseObjectBody(request, "PanelActionDTO");
    // Undecodable input is 500 on this route, in contrast to the other handlers; a body nested too
    // deeply is still 400.
    if (!body) return http::ReplyError(BodyErrorStatus(body.error(), 500), body.error());
    std::string source, command;
    int32_t rowId = 0;
    if (auto st = Field(*body, "source", source); !st) return http::ReplyError(500, st.error());
    if (auto st = Field(*body, "rowId", rowId); !st) return http::ReplyError(500, st.error());
    if (auto st = Field(*body, "command", command); !st) return http::ReplyError(500, st.error());
    // Decoded for both sources, so a params value that is not a list is refused with 500 even for
    // a slider, before the slider's own check can answer 400.
    auto params = ParamsField(*body, "params");
    if (!params) return http::ReplyError(500, params.error());

    Result<std::vector<Dynamic>> results = std::vector<Dynamic>{};
    if (source == "button") {
      results = instances->PerformCommand(*id, command, *params);
    } else if (source == "slider") {
      const ordered_json* first = nullptr;
      // Looks at the JSON itself, because the slider needs to know that the first parameter is a
      // number. contains() comes first, since [] on an object that may be changed would add the
      // missing key. `first` points into the body, which lives until the handler returns.
      if (body->is_object() && body->contains("params") && (*body)["params"].is_array() &&
          !(*body)["params"].empty()) {
        first = &(*body)["params"][0];
      }
      if (first == nullptr || !first->is_number()) return http::ReplyError(400, ErrSliderValue);
      // Drops the fraction towards zero: 42.9 becomes 42 and -3.7 becomes -3.
      double slider = std::trunc(first->get<double>());
      // The bounds differ on purpose. The smallest int64, -2^63, is exact as a double and allowed.
      // The largest, 2^63 - 1, rounds up to 2^63 as a double, so ">=" is needed to refuse 2^63
      // itself, whose cast would be undefined.
      if (slider < static_cast<double>(std::numeric_limits<int64_t>::min()) ||
          slider >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return http::ReplyError(400, ErrSliderValue);
      }
      // Only the first parameter is handed on, together with the row; further ones are ignored for
      // a slider.
      results =
          instances->PerformCommandWithSlider(*id, command, rowId, static_cast<int64_t>(slider));
    } else {
      return http::ReplyError(400, ErrUnsupportedActionSource);
    }
    if (!results) return http::ReplyError(500, results.error());
    return http::Reply(CommandResult(*results));
  };
}

http::JsonHandler GetInstancePanelValues(service::InstanceService& instances) {
  return [instances = &instances](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "instanceId");
    if (!id) return http::ReplyError(400, id.error());
    auto values = instances->GetPanelValuesForInstance(*id);
    if (!values) return http::ReplyError(500, values.error());
    // Row numbers are map keys: sorted as texts, as every map of an answer.
    std::map<std::string, ordered_json> byRow;
    // Sorting as text puts row 10 before row 2: rows 1, 2 and 10 are written as "1", "10", "2".
    for (const auto& [row, value] : *values) byRow[std::to_string(row)] = PanelValueJson(value);
    ordered_json out = ordered_json::object();
    for (auto& [row, entry] : byRow) out[row] = std::move(entry);
    return http::Reply(std::move(out));
  };
}

// Both groups must be rooted at the instances path, since the patterns here are relative to it.
// Each handler is built per registration.
void RegisterInstanceRoutes(http::RouteGroup& local, http::RouteGroup& guarded,
                            service::InstanceService& instances) {
  // These three are the same in both trees.
  for (http::RouteGroup* group : {&local, &guarded}) {
    group->Get("", http::ResponseHandler(GetInstances(instances)));
    group->Get("/{instanceId}", http::ResponseHandler(GetInstanceByID(instances)));
    group->Put("/{instanceId}/state", http::ResponseHandler(PutInstanceState(instances)));
  }
  // The transceivers' values start on the I/O thread and are answered when
  // stored. The token tree's route stays on a handler thread: its token
  // check may read the store.
  local.Deferred("POST", "/{instanceId}/output-value/{outputValue}",
                 http::DeferredResponseHandler(PostOutputValueDeferred(instances)));
  guarded.Post("/{instanceId}/output-value/{outputValue}",
               http::ResponseHandler(PostOutputValue(instances)));
  // From here on the routes exist in the guarded tree only: deleting, configuring, commanding and
  // creating instances is not possible through the local one.
  guarded.Get("/states", http::ResponseHandler(GetInstancesStates(instances)));
  guarded.Delete("/{instanceId}", http::ResponseHandler(DeleteInstanceByID(instances)));
  guarded.Put("/{instanceId}/panel/action",
              http::ResponseHandler(PutPerformPanelAction(instances)));
  guarded.Get("/{instanceId}/panel/values",
              http::ResponseHandler(GetInstancePanelValues(instances)));
  guarded.Put("/{instanceId}/configuration",
              http::ResponseHandler(PutInstanceConfiguration(instances)));
  guarded.Put("/{instanceId}/command/{commandName}",
              http::ResponseHandler(PutPerformInstanceCommand(instances)));
  guarded.Get("/{instanceId}/recent-variables",
              http::ResponseHandler(GetRecentVariablesValues(instances)));
  guarded.Post("/create", http::ResponseHandler(PostCreateInstance(instances)));
  guarded.Post("/create-dali", http::ResponseHandler(PostCreateDALIInstance(instances)));
}

}  // namespace zorian::httphandler
