/*
 * Serves the cloud-link routes by passing decoded requests to the client, the sync service or the
 * repository service and turning the results into JSON replies. The handlers keep pointers to
 * those services, which must therefore outlive them. Routes with a body go through decodeInto
 * first and return its reply at once if decoding failed, so the service is not called with
 * half-read input. Service failures answer 500, except for refused login credentials.
 */
#include "core/internal/httphandler/catalogue/catalogue_dto.h"
#include "core/internal/httphandler/cloud/cloud_routes.h"
#include "core/internal/httphandler/handler_support.h"
#include "core/internal/service/errors.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;

namespace {

// A body of the cloud-link routes: its decode failures answer 500 (400 for a
// body nested too deeply).
template <typename Fill>
std::optional<JsonReply> decodeInto(const http::Request& request, const char* record, Fill fill) {
  // When the parse fails, fill is not called and the parse error takes its place, so both kinds of
  // failure reach the same status choice.
  auto body = ParseObjectBody(request, record);
  Status decoded = body ? fill(*body) : Status(tl::unexpected(body.error()));
  if (!decoded) return ReplyError(BodyErrorStatus(decoded.error(), 500), decoded.error());
  // An empty optional means that fill succeeded and the caller may use the values it captured by
  // reference.
  return std::nullopt;
}

}  // namespace

http::JsonHandler PostVimbrelLogin(service::VimbrelClient& client) {
  return [client = &client](http::Request& request) -> JsonReply {
    std::string username, password;
    if (auto failed =
            decodeInto(request, "VimbrelCredentialsDTO", [&](const ordered_json& o) -> Status {
              // TRY returns from this inner lambda, not from the handler; decodeInto then turns
              // the Status into a reply.
              TRY(StringField(o, "username", username));
              return StringField(o, "password", password);
            })) {
      return *failed;
    }
    auto token = client->SignIn(username, password);
    if (!token) {
      // Refused credentials are the caller's mistake and answer 400; any other sign-in error
      // answers 500.
      if (token.error() == service::ErrVimbrelInvalidCredentials) {
        return ReplyError(400, token.error());
      }
      return ReplyError(500, token.error());
    }
    ordered_json body = ordered_json::object();
    // The name is echoed from the request, while the token comes from the client's answer.
    body["username"] = username;
    body["token"] = token->Token;
    return Reply(std::move(body));
  };
}

http::JsonHandler GetVimbrelActivationStatus(service::VimbrelSyncService& sync) {
  return [sync = &sync](http::Request&) -> JsonReply {
    auto status = sync->GetActivationStatus();
    if (!status) return ReplyError(500, status.error());
    ordered_json body = ordered_json::object();
    body["isSynced"] = status->IsSynced;
    body["hasBeenActivated"] = status->HasBeenActivated;
    body["activationStatus"] = status->ActivationStatus;
    body["timestamp"] = status->Timestamp.FormatRFC3339();
    return Reply(std::move(body));
  };
}

http::JsonHandler PostVimbrelActivateZorian(service::VimbrelSyncService& sync) {
  return [sync = &sync](http::Request&) -> JsonReply {
    // Goes through the sync service, unlike the debug route, which calls the client itself.
    if (auto st = sync->ActivateZorian(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostVimbrelUploadDevice(service::RepositoryService& repository) {
  return [repository = &repository](http::Request& request) -> JsonReply {
    std::string authToken;
    // Starts at 0 because a local integer holds no defined value until a decode writes it.
    int32_t deviceId = 0;
    if (auto failed = decodeInto(request, "VimbrelUploadDeviceRequestDTO",
                                 [&](const ordered_json& o) -> Status {
                                   TRY(StringField(o, "authToken", authToken));
                                   return Field(o, "deviceId", deviceId);
                                 })) {
      return *failed;
    }
    if (auto st = repository->UploadTemplate(deviceId, authToken); !st) {
      return ReplyError(500, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostVimbrelUpdateAll(service::RepositoryService& repository) {
  return [repository = &repository](http::Request&) -> JsonReply {
    // The request body is not read, so nothing here can answer 400.
    if (auto st = repository->ForceRepositoryUpdate(); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

namespace {

// Shared by the two token routes, which differ just in the repository method they run. That method
// is passed as a member pointer, so it must take one const string reference and return a Status.
http::JsonHandler syncWithToken(service::RepositoryService& repository,
                                Status (service::RepositoryService::*sync)(const std::string&)) {
  return [repository = &repository, sync](http::Request& request) -> JsonReply {
    std::string authToken;
    if (auto failed =
            decodeInto(request, "VimbrelSyncAuthorizedDTO", [&](const ordered_json& o) -> Status {
              return StringField(o, "authToken", authToken);
            })) {
      return *failed;
    }
    // The parentheses around the member access are required, because a call binds tighter than
    // ->*.
    if (auto st = (repository->*sync)(authToken); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

}  // namespace

// Passing the method's address fixes at registration which sync the route runs; the token is read
// anew on each request.
http::JsonHandler PostVimbrelUpdateMyTemplates(service::RepositoryService& repository) {
  return syncWithToken(repository, &service::RepositoryService::SyncMyVimbrelTemplates);
}

http::JsonHandler PostVimbrelUpdateModeratedTemplates(service::RepositoryService& repository) {
  return syncWithToken(repository, &service::RepositoryService::SyncModeratorTemplates);
}

http::JsonHandler GetVimbrelLastUpdate(service::RepositoryService& repository) {
  return [repository = &repository](http::Request&) -> JsonReply {
    auto entry = repository->GetLastUpdateDetails();
    if (!entry) return ReplyError(500, entry.error());
    // The reply's shape is decided by UpdateLogJson, so key changes belong there and not here.
    return Reply(UpdateLogJson(*entry));
  };
}

}  // namespace zorian::httphandler
