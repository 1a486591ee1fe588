/*
 * Builds handlers that call the cloud client directly or evaluate a transform against variables
 * from the request. The two cloud handlers hold the client's address, so the client must outlive
 * them. Bodies are decoded step by step through one Status: the first failure skips the later
 * steps and answers 400, while a client failure answers 500. A transform that fails to evaluate is
 * still a normal reply, with the message under "error".
 */
#include <map>
#include <vector>

#include "core/internal/httphandler/cloud/cloud_routes.h"
#include "core/internal/httphandler/handler_support.h"
#include "core/pkg/evaluator/evaluator.h"
#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;

http::JsonHandler PostDebugForceVimbrelActivation(service::VimbrelClient& client) {
  return [client = &client](http::Request&) -> JsonReply {
    // The cloud client itself: no activation record is written.
    auto state = client->ActivateZorian();
    if (!state) return ReplyError(500, state.error());
    return Reply(ordered_json(*state));
  };
}

http::JsonHandler PostDebugVimbrelTemplateStatus(service::VimbrelClient& client) {
  return [client = &client](http::Request& request) -> JsonReply {
    model::TemplateStateChange change;
    auto body = ParseObjectBody(request, "template-state request");
    // A parse failure is carried into the same Status, so one check below covers the parse and
    // both fields.
    Status decoded = body ? StringField(*body, "uuid", change.TemplateUUID)
                          : Status(tl::unexpected(body.error()));
    if (decoded) decoded = StringField(*body, "status", change.NewState);
    if (!decoded) return ReplyError(400, decoded.error());
    // The time and the unsynced mark are set here and cannot come from the body.
    change.Timestamp = Time::Now();
    change.IsSynced = false;
    if (auto st = client->UploadTemplatesStatesChanges({change}); !st) {
      return ReplyError(500, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostTestTransform() {
  return [](http::Request& request) -> JsonReply {
    auto body = ParseObjectBody(request, "TransformCheckRequestDTO");
    if (!body) return ReplyError(400, body.error());
    std::string transform;
    std::map<std::string, Dynamic> variables;
    Status decoded = StringField(*body, "transform", transform);
    if (decoded && body->is_object()) {
      auto it = body->find("variables");
      // A missing or null "variables" leaves the map empty, but another non-object value is an
      // error.
      if (it != body->end() && !it->is_null()) {
        if (!it->is_object()) {
          decoded = tl::unexpected(jsoncodec::TypeError(*it, "variables", "object"));
        } else {
          for (const auto& [name, value] : it->items()) {
            Dynamic v;
            // The path names the bad entry: key "power" is reported as variables.power.
            decoded = jsoncodec::Decode(value, v, "variables." + name);
            if (!decoded) break;
            variables[name] = std::move(v);
          }
        }
      }
    }
    if (!decoded) return ReplyError(400, decoded.error());

    ordered_json result = ordered_json::object();
    auto value = EvaluateValue(transform, variables);
    if (!value) {
      result["error"] = value.error().message();
      return Reply(std::move(result));
    }
    std::string text = value->String();
    // Empty parts are left out, so a client must expect keys to be missing.
    if (!text.empty()) result["resultString"] = text;
    if (!value->Value.isNull()) result["resultValue"] = jsoncodec::Encode(value->Value);
    if (!value->ValueType.empty()) result["resultType"] = value->ValueType;
    return Reply(std::move(result));
  };
}

}  // namespace zorian::httphandler
