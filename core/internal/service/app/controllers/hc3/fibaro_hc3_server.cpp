/*
 * Turns HTTP posts from quick apps into commands of the instance service. An action passes two
 * sender checks around the decoding: the peer must be a stored HC3 controller before its body is
 * parsed, and must be linked to the instance named in the body before anything runs. A button
 * action passes its parameters on as decoded, while a slider action takes one whole number from
 * the raw JSON. The controllers and links are read from the store for each request, so changes
 * there count from the next action on. The instance service and the store are held by reference
 * and must outlive the router and the server.
 */
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_server.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/internal/model/enums.h"
#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/httpserver/middleware.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::service::hc3 {

const Error ErrInvalidActionSource("invalid action source");
const Error ErrInvalidSliderValue("slider action without a number as its first parameter");
const Error ErrActionNumberRange("number out of range");
const Error ErrSenderNotAllowed("sender is not a fibaro-hc3 controller linked to the instance");

namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kRecord = "FibaroHC3ActionRequest";

// Gives the path used in decoding errors, such as "FibaroHC3ActionRequest.instanceId".
std::string FieldPath(std::string_view key) { return fmt::format("{}.{}", kRecord, key); }

// A whole number within [min, max]; a fraction or a number outside fails.
template <typename Int>
Status ReadInteger(const OJ& body, std::string_view key, Int& out) {
  const OJ* v = httpclient::FindKey(body, key);
  // An absent or null key leaves out as the caller set it, which for an action is the field's
  // default of 0.
  if (v == nullptr || v->is_null()) return ok();
  const std::string type = sizeof(Int) == 4 ? "int32" : "int64";
  if (!v->is_number()) return fail(jsoncodec::TypeError(*v, FieldPath(key), type));
  // is_number_integer() is also true for unsigned values, so the second test sends those to the
  // branch below. Read as int64_t, a value above the int64 maximum would turn negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    auto n = v->get<int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
      return fail(jsoncodec::TypeError(*v, FieldPath(key), type));
    out = static_cast<Int>(n);
    return ok();
  }
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    // The check comes before the cast because narrowing would change the number: 4294967301 is
    // 2^32 + 5 and would become instance 5.
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return fail(jsoncodec::TypeError(*v, FieldPath(key), type));
    out = static_cast<Int>(n);
    return ok();
  }
  // A whole number written with a fraction part (17.0) is still that number;
  // Lua controllers write some integers so.
  double d = v->get<double>();
  // 5.0 equals its truncated value and passes, while 5.5 truncates to 5 and fails.
  if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<Int>::min()) ||
      d > static_cast<double>(std::numeric_limits<Int>::max()))
    return fail(jsoncodec::TypeError(*v, FieldPath(key), type));
  out = static_cast<Int>(d);
  return ok();
}

Status ReadText(const OJ& body, std::string_view key, std::string& out) {
  const OJ* v = httpclient::FindKey(body, key);
  if (v == nullptr || v->is_null()) return ok();
  return jsoncodec::Decode(*v, out, FieldPath(key));
}

Status ReadParams(const OJ& body, std::optional<std::vector<Dynamic>>& out) {
  const OJ* v = httpclient::FindKey(body, "params");
  // Leaves out empty for an absent or null key, while "[]" gives a list without items. The
  // instance service receives that difference.
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_array()) return fail(jsoncodec::TypeError(*v, FieldPath("params"), "list"));
  // The items are gathered in a local list, so out stays untouched when one of them fails to
  // decode. The error path names the item, as in "FibaroHC3ActionRequest.params[1]".
  std::vector<Dynamic> params;
  params.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    Dynamic item;
    TRY(jsoncodec::Decode((*v)[i], item, fmt::format("{}[{}]", FieldPath("params"), i)));
    params.push_back(std::move(item));
  }
  out = std::move(params);
  return ok();
}

Result<FibaroHC3ActionRequest> DecodeAction(const OJ& body) {
  if (!body.is_object()) return fail(jsoncodec::TypeError(body, std::string(kRecord), "object"));
  FibaroHC3ActionRequest a;
  // The first field that fails ends the decoding and gives the error. The text of "source" is not
  // judged here; the handler does that after the sender checks.
  TRY(ReadText(body, "source", a.Source));
  TRY(ReadInteger(body, "instanceId", a.InstanceID));
  TRY(ReadInteger(body, "fibaroId", a.FibaroID));
  TRY(ReadInteger(body, "rowId", a.RowID));
  TRY(ReadText(body, "command", a.Command));
  TRY(ReadParams(body, a.Params));
  return a;
}

// The first parameter of a slider action, the fraction dropped.
Result<int32_t> SliderValue(const OJ& body) {
  const OJ* params = httpclient::FindKey(body, "params");
  // The order of the tests matters: each one makes the next valid, down to reading item 0 of a
  // list known to have one.
  if (params == nullptr || !params->is_array() || params->empty() || !(*params)[0].is_number())
    return fail(ErrInvalidSliderValue);
  // Truncation goes toward zero, so 42.7 gives 42 and -3.9 gives -3. It comes before the range
  // check, so 2147483647.9 still fits as 2147483647.
  double value = std::trunc((*params)[0].get<double>());
  // Converting a double outside the int32 range is undefined behaviour, so the check must come
  // first; 3000000000 fails here. Written as a negated "inside" test, it also rejects NaN.
  if (!(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()))
    return fail(ErrActionNumberRange);
  return static_cast<int32_t>(value);
}

bool IsHC3At(const model::Controller& controller, const std::string& address) {
  // The type is compared as well as the address, so an HC2 stored at the same address does not
  // count.
  return controller.Type == model::controller_type::FibaroHC3 &&
         controller.Settings.FibaroHC3.IPAddress == address;
}

class ActionHandler {
 public:
  ActionHandler(InstanceService& instances, storage::Accessor& store)
      : instances_(instances), store_(store) {}

  http::JsonReply operator()(http::Request& request) const {
    // A peer that is no HC3 controller at all gets nothing decoded.
    auto known = isHC3Controller(request.peerAddress);
    // A store failure gives 500 and a sender that was looked up and not found gives 403, so a
    // database fault is not reported as a refusal.
    if (!known) return http::ReplyError(500, known.error());
    if (!*known) return refuse(request, "no fibaro-hc3 controller has this address");

    auto parsed = json::Parse(request.body);
    if (!parsed) return http::ReplyError(500, parsed.error());
    auto action = DecodeAction(*parsed);
    if (!action) return http::ReplyError(500, action.error());

    // The second check needs the instance ID and so has to wait for the decoding. It still comes
    // before the source is looked at, so an unlinked controller gets 403 even for an action with
    // an unknown source.
    auto linked = isLinkedController(request.peerAddress, action->InstanceID);
    if (!linked) return http::ReplyError(500, linked.error());
    if (!*linked) {
      return refuse(request,
                    fmt::format("instance {} is not linked to the controller", action->InstanceID));
    }

    Result<std::vector<Dynamic>> result = std::vector<Dynamic>{};
    if (action->Source == "button") {
      result = instances_.PerformCommand(action->InstanceID, action->Command, action->Params);
    } else if (action->Source == "slider") {
      // Reads the raw JSON again, not action->Params, because it needs to see whether the first
      // item is a JSON number.
      auto value = SliderValue(*parsed);
      if (!value) return http::ReplyError(500, value.error());
      result = instances_.PerformCommandWithSlider(action->InstanceID, action->Command,
                                                   action->RowID, *value);
    } else {
      return http::ReplyError(500, ErrInvalidActionSource);
    }
    if (!result) return http::ReplyError(500, result.error());
    // The command's result goes to the log only; the quick app gets an empty 204.
    log::Debugf("performing action: {}, result: {}", describe(*action),
                FormatV(Dynamic(Dynamic::List(*result))));
    return http::ReplyStatus(204);
  }

 private:
  static std::string describe(const FibaroHC3ActionRequest& a) {
    // The doubled braces print as single ones, giving for example "{button 5 100 2 on []}". Absent
    // parameters print as "[]" too, so the log does not tell them from an empty list.
    return fmt::format("{{{} {} {} {} {} {}}}", a.Source, a.InstanceID, a.FibaroID, a.RowID,
                       a.Command, a.Params ? FormatV(Dynamic(Dynamic::List(*a.Params))) : "[]");
  }

  static http::JsonReply refuse(const http::Request& request, std::string_view why) {
    // The reason stays in the log. The peer receives the same text for both kinds of refusal.
    log::Errorf("fibaroHC3Router: action from {} refused: {}", request.peerAddress, why);
    return http::ReplyError(403, ErrSenderNotAllowed);
  }

  Result<bool> isHC3Controller(const std::string& address) const {
    auto controllers = TRY(store_.GetControllers());
    for (const auto& c : controllers)
      if (IsHC3At(c, address)) return true;
    return false;
  }

  Result<bool> isLinkedController(const std::string& address, int32_t instanceId) const {
    auto links = TRY(store_.GetControllerInstanceXrefsByInstanceID(instanceId));
    // An instance may be linked to several controllers; one HC3 with the peer's address is enough.
    for (const auto& link : links) {
      auto controller = store_.GetController(link.ControllerID);
      if (!controller) {
        // A link whose controller is not found is passed over so that the remaining links still
        // count. Other store errors end the search and become a 500.
        if (is(controller.error(), storage::ErrNoRows)) continue;
        return fail(controller.error());
      }
      if (IsHC3At(*controller, address)) return true;
    }
    return false;
  }

  InstanceService& instances_;
  storage::Accessor& store_;
};

class FibaroHC3ServerImpl final : public FibaroHC3Server {
 public:
  FibaroHC3ServerImpl(uint16_t port, std::shared_ptr<http::Router> router)
      : address_(fmt::format(":{}", port)) {
    http::ServerOptions options;
    options.address = "";
    options.port = port;
    options.shutdownGrace = std::chrono::seconds(5);
    server_ = http::NewHttpServer(options, std::move(router));
  }

  Status Listen() override {
    if (auto started = server_->Start(); !started) {
      log::Error("FibaroHC3 server: listen: " + started.error().message());
      return started;
    }
    log::Infof("started FibaroHC3 server at {}", address_);
    return ok();
  }

  Status Terminate() override { return server_->Terminate(); }

 private:
  std::string address_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace

// The handler does these two steps itself because it needs the parsed JSON again for the slider
// value.
Result<FibaroHC3ActionRequest> DecodeFibaroHC3ActionRequest(std::string_view body) {
  auto parsed = TRY(json::Parse(body));
  return DecodeAction(parsed);
}

std::shared_ptr<http::Router> NewFibaroHC3Router(InstanceService& instances,
                                                 storage::Accessor& store) {
  auto router = std::make_shared<http::Router>();
  // Recovery is added first so that it surrounds what follows. The slash is stripped ahead of
  // routing, which lets "/v1/action/" reach the route registered without it.
  router->Use(http::Recoverer());
  router->Use(http::StripSlashes());
  router->Use(http::SetJSONHeaders());
  router->Use(http::RequestLogger(
      [](std::string_view line) { log::Debug(fmt::format("fibaroHC3Router: {}", line)); }));
  router->Root().Post("/v1/action", http::ResponseHandler(ActionHandler(instances, store)),
                      http::RouteOptions{.bodyLimit = kActionBodyLimit});
  return router;
}

std::unique_ptr<FibaroHC3Server> NewFibaroHC3Server(const config::Configuration& configuration,
                                                    InstanceService& instances,
                                                    storage::Accessor& store) {
  return std::make_unique<FibaroHC3ServerImpl>(
      static_cast<uint16_t>(configuration.FibaroHC3ListenPort),
      NewFibaroHC3Router(instances, store));
}

}  // namespace zorian::service::hc3
