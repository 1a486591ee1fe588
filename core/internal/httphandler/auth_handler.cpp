/*
 * Turns the HTTP routes for health, login, tokens and accounts into calls on the system and auth
 * services, and their results into JSON replies. Each factory returns a handler that keeps a
 * pointer to its service, so the service must outlive the routes. Body fields are read through
 * BodyString or BodyOptionalString, which give secrets a check of their own. Creating, changing or
 * deleting an account also looks up the caller's account before the service is asked to act.
 */
#include "core/internal/httphandler/auth_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "core/internal/httphandler/handler_support.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;

namespace {

const Error ErrNotAllowed{"not allowed: the admin role is needed"};
// Can be met when an account was deleted while a token naming it is still accepted.
const Error ErrCallerUnknown{"not allowed: the caller's account does not exist"};

// Copies named fields one by one, so a field added to the model stays out of the replies until it
// is added here. A missing email is sent as "".
ordered_json UserDTO(const model::User& user) {
  ordered_json out = ordered_json::object();
  out["username"] = user.Username;
  out["name"] = user.Name;
  out["email"] = user.Email.value_or("");
  out["role"] =
      user.IsAdmin ? std::string(service::kUserRoleAdmin) : std::string(service::kUserRoleUser);
  return out;
}

ordered_json TokenBundleDTO(const service::AuthTokenBundle& bundle) {
  ordered_json out = ordered_json::object();
  out["accessToken"] = bundle.AccessToken;
  out["refreshToken"] = bundle.RefreshToken;
  return out;
}

// Passwords and tokens: a value of another kind is refused without quoting
// it (the decode message would carry a number as written), since the
// message reaches the text log as well.
Status RefuseQuotedSecret(const ordered_json& object, const char* key) {
  if (!object.is_object()) return ok();
  auto it = object.find(key);
  // Absent, null and string values pass, as does a body that is no object: the field readers
  // called next deal with those, and their messages have no secret to quote.
  if (it == object.end() || it->is_null() || it->is_string()) return ok();
  // For {"password": 12345} the message is "json: cannot unmarshal number into password of type
  // string", without the digits.
  std::string kind = it->is_number() ? "number" : it->is_boolean() ? "bool" : it->type_name();
  return failf("json: cannot unmarshal {} into {} of type string", kind, key);
}

// A new secret field must be added here, or a wrongly typed value of it could be quoted in the
// log.
bool IsSecretKey(std::string_view key) { return key == "password" || key == "refreshToken"; }

// The check has to come before StringField, whose own message for a wrong type would carry the
// value.
Status BodyString(const ordered_json& object, const char* key, std::string& out) {
  if (IsSecretKey(key)) TRY(RefuseQuotedSecret(object, key));
  return StringField(object, key, out);
}

Status BodyOptionalString(const ordered_json& object, const char* key,
                          std::optional<std::string>& out) {
  if (IsSecretKey(key)) TRY(RefuseQuotedSecret(object, key));
  return OptionalStringField(object, key, out);
}

// The open routes read the bearer token themselves: "Bearer " and the second
// blank-separated part.
std::optional<std::string> BearerToken(const http::Request& request) {
  std::string header = request.headers.Value("Authorization");
  // The match is case-sensitive and wants the blank, so "bearer x" gives no token. "Bearer " with
  // nothing after it passes and gives an empty token, which is left to the service to judge.
  if (header.size() <= 6 || header.rfind("Bearer ", 0) != 0) return std::nullopt;
  size_t start = header.find(' ') + 1;
  size_t end = header.find(' ', start);
  // In "Bearer abc def" the token starts at 7 and the next blank is at 10, so three characters,
  // "abc", are taken.
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The caller named by the access token, looked up afresh; an error when it
// no longer exists.
Result<model::User> Caller(service::AuthService& auth, const http::Request& request) {
  // Any failed lookup becomes ErrCallerUnknown, which the handlers answer with 403, so no account
  // change goes ahead without a known caller.
  auto user = auth.GetUserByUsername(request.userName);
  if (!user) return fail(ErrCallerUnknown);
  return user;
}

}  // namespace

http::JsonHandler GetHealth(service::SystemService& system) {
  return [system = &system](http::Request&) {
    // A health query that fails counts as unhealthy. The reply has the same shape either way.
    bool healthy = system->GetSystemHealth().value_or(false);
    return http::Reply(ordered_json{{"healthy", healthy}});
  };
}

http::JsonHandler PostAuthLogin(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto body = ParseObjectBody(request, "body");
    if (!body) return http::ReplyError(400, body.error());
    std::string username, password;
    if (auto st = BodyString(*body, "username", username); !st)
      return http::ReplyError(400, st.error());
    if (auto st = BodyString(*body, "password", password); !st)
      return http::ReplyError(400, st.error());
    auto bundle = auth->Authorize(username, password);
    // A refused login is answered with 400, like a malformed body, and the service's error goes
    // into the reply.
    if (!bundle) return http::ReplyError(400, bundle.error());
    return http::Reply(TokenBundleDTO(*bundle));
  };
}

http::JsonHandler PostAuthLogout(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto token = BearerToken(request);
    if (!token) return http::ReplyError(400, ErrInvalidToken);
    if (auto st = auth->Logout(*token); !st) return http::ReplyError(400, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostAuthRefresh(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto body = ParseObjectBody(request, "body");
    if (!body) return http::ReplyError(400, body.error());
    std::string refreshToken;
    if (auto st = BodyString(*body, "refreshToken", refreshToken); !st)
      return http::ReplyError(400, st.error());
    auto bundle = auth->RefreshAccessToken(refreshToken);
    if (!bundle) return http::ReplyError(400, bundle.error());
    return http::Reply(TokenBundleDTO(*bundle));
  };
}

http::JsonHandler GetAuthMe(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto token = BearerToken(request);
    if (!token) return http::ReplyError(400, ErrInvalidToken);
    auto user = auth->GetUserFromAccessToken(*token);
    // A token that was sent but leads to no user gives 401, while a missing or malformed header
    // gave 400 above.
    if (!user) return http::ReplyError(401, user.error());
    return http::Reply(UserDTO(*user));
  };
}

http::JsonHandler PostUser(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto caller = Caller(*auth, request);
    if (!caller) return http::ReplyError(403, caller.error());
    // Checked before the body is parsed, so a caller who is no admin gets 403 whatever was sent.
    if (!caller->IsAdmin) return http::ReplyError(403, ErrNotAllowed);
    auto body = ParseObjectBody(request, "body");
    if (!body) return http::ReplyError(400, body.error());
    std::string username, password, name, email, role;
    // The fields are read in this order and the first wrong one ends the request, so one reply
    // reports one error.
    for (auto [key, field] :
         {std::pair{"username", &username}, std::pair{"password", &password},
          std::pair{"name", &name}, std::pair{"email", &email}, std::pair{"role", &role}}) {
      if (auto st = BodyString(*body, key, *field); !st) return http::ReplyError(400, st.error());
    }
    if (auto st = auth->CreateUser(username, password, name, email, role); !st) {
      return http::ReplyError(400, st.error());
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler GetUsers(service::AuthService& auth) {
  return [auth = &auth](http::Request&) -> http::JsonReply {
    auto users = auth->GetUsers();
    if (!users) return http::ReplyError(400, users.error());
    ordered_json out = ordered_json::array();
    for (const auto& user : *users) out.push_back(UserDTO(user));
    return http::Reply(std::move(out));
  };
}

http::JsonHandler GetUserByUsername(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto user = auth->GetUserByUsername(request.PathParam("username"));
    if (!user) return http::ReplyError(400, user.error());
    return http::Reply(UserDTO(*user));
  };
}

http::JsonHandler DeleteUserByUsername(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    auto caller = Caller(*auth, request);
    if (!caller) return http::ReplyError(403, caller.error());
    if (!caller->IsAdmin) return http::ReplyError(403, ErrNotAllowed);
    if (auto st = auth->DeleteUser(request.PathParam("username")); !st) {
      return http::ReplyError(400, st.error());
    }
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PutUserByUsername(service::AuthService& auth) {
  return [auth = &auth](http::Request& request) -> http::JsonReply {
    std::string username = request.PathParam("username");
    auto body = ParseObjectBody(request, "body");
    if (!body) return http::ReplyError(400, body.error());
    // Optionals keep a field that was left out apart from one sent as "", so the service can tell
    // what the caller wants changed.
    std::optional<std::string> newUsername, password, name, email, role;
    for (auto [key, field] :
         {std::pair{"username", &newUsername}, std::pair{"password", &password},
          std::pair{"name", &name}, std::pair{"email", &email}, std::pair{"role", &role}}) {
      if (auto st = BodyOptionalString(*body, key, *field); !st)
        return http::ReplyError(400, st.error());
    }
    // Here the body is read before the caller is checked, because the decision depends on whether
    // it holds a role. A malformed body therefore gives 400 even to a caller who would be refused.
    auto caller = Caller(*auth, request);
    if (!caller) return http::ReplyError(403, caller.error());
    // Users may change their own account but not its role: "u1" may send a new name for "u1", yet
    // the same request with a role, even the present one, needs the admin role.
    bool ownAccount = caller->Username == username && !role.has_value();
    if (!caller->IsAdmin && !ownAccount) return http::ReplyError(403, ErrNotAllowed);
    if (auto st = auth->UpdateUser(username, newUsername, password, name, email, role); !st) {
      return http::ReplyError(400, st.error());
    }
    return http::ReplyStatus(204);
  };
}

void RegisterHealthRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          service::SystemService& system) {
  // The same handler is built twice, so that both groups answer the health question alike.
  local.Get("/health", http::ResponseHandler(GetHealth(system)));
  publicGroup.Get("/health", http::ResponseHandler(GetHealth(system)));
}

void RegisterAuthRoutes(http::RouteGroup& authGroup, http::RouteGroup& userGroup,
                        service::AuthService& auth) {
  authGroup.Post("/login", http::ResponseHandler(PostAuthLogin(auth)));
  authGroup.Post("/logout", http::ResponseHandler(PostAuthLogout(auth)));
  authGroup.Post("/refresh", http::ResponseHandler(PostAuthRefresh(auth)));
  authGroup.Get("/me", http::ResponseHandler(GetAuthMe(auth)));

  userGroup.Post("", http::ResponseHandler(PostUser(auth)));
  userGroup.Get("", http::ResponseHandler(GetUsers(auth)));
  // The name in braces must match the one given to PathParam in the handlers, or they would not
  // find the user name.
  userGroup.Get("/{username}", http::ResponseHandler(GetUserByUsername(auth)));
  userGroup.Delete("/{username}", http::ResponseHandler(DeleteUserByUsername(auth)));
  userGroup.Put("/{username}", http::ResponseHandler(PutUserByUsername(auth)));
}

}  // namespace zorian::httphandler
