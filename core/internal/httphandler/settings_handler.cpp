/*
 * Lets a client read the gateway's settings record as JSON and replace it. A read goes from the
 * service through SettingsJson to the reply; a write goes through DecodeSettings first, so a body
 * that fails to decode never reaches the service. The handlers keep a bare pointer to the service,
 * which must therefore outlive the registered routes.
 */
#include "core/internal/httphandler/settings_handler.h"

#include "core/internal/httphandler/handler_support.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;

namespace {

// ZorianSettingsDTO: the record's fields in the order the web interface
// knows them.
ordered_json SettingsJson(const model::ZorianConfiguration& c) {
  // ordered_json keeps insertion order, where plain json would sort the keys, so moving one of
  // these assignments changes the bytes sent.
  ordered_json out = ordered_json::object();
  out["name"] = c.Name;
  out["logLevel"] = c.LogLevel;
  out["recordLogLevel"] = c.RecordLogLevel;
  out["wizardDone"] = c.WizardDone;
  out["wizardStep"] = c.WizardStep;
  out["updateLevel"] = c.UpdateLevel;
  return out;
}

Result<model::ZorianConfiguration> DecodeSettings(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "ZorianSettingsDTO"));
  // Decoding starts from a fresh record, not the stored one, and TRY leaves at the first field
  // that fails.
  model::ZorianConfiguration out;
  TRY(Field(body, "name", out.Name));
  TRY(Field(body, "logLevel", out.LogLevel));
  TRY(Field(body, "recordLogLevel", out.RecordLogLevel));
  TRY(Field(body, "wizardDone", out.WizardDone));
  TRY(Field(body, "wizardStep", out.WizardStep));
  TRY(Field(body, "updateLevel", out.UpdateLevel));
  return out;
}

}  // namespace

http::JsonHandler GetConfigurationZorian(service::ConfigurationService& configuration) {
  return [configuration = &configuration](http::Request&) -> http::JsonReply {
    auto record = configuration->GetZorianConfiguration();
    if (!record) return http::ReplyError(500, record.error());
    return http::Reply(SettingsJson(*record));
  };
}

http::JsonHandler PutConfigurationZorian(service::ConfigurationService& configuration) {
  return [configuration = &configuration](http::Request& request) -> http::JsonReply {
    auto record = DecodeSettings(request);
    // BodyErrorStatus picks the status for a decoding error; a failed update below is always 500.
    if (!record) return http::ReplyError(BodyErrorStatus(record.error(), 500), record.error());
    if (auto st = configuration->UpdateZorianConfiguration(*record); !st)
      return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

void RegisterSettingsRoutes(http::RouteGroup& zorianGroup,
                            service::ConfigurationService& configuration) {
  zorianGroup.Get("", http::ResponseHandler(GetConfigurationZorian(configuration)));
  zorianGroup.Put("", http::ResponseHandler(PutConfigurationZorian(configuration)));
}

}  // namespace zorian::httphandler
