/*
 * Signs and checks the JWT pairs that stand for a login, and manages user accounts through the
 * storage accessor. Authorize and RefreshAccessToken both end in issueTokens, while tokens that
 * come back pass through checkToken before the calling method judges their type and subject. Token
 * signing and checking share signingKey_ and clock_. VerifyToken also consults knownUsers_, a
 * cache of user names that DeleteUser and UpdateUser empty when a name may have stopped existing.
 */
#include "core/internal/service/app/auth/auth_service_impl.h"

#include <nlohmann/json.hpp>

#include "core/internal/service/app/auth/password_hash.h"
#include "core/internal/service/app/not_found.h"
#include "core/pkg/jwt/jwt.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

// Written into the "type" claim by issueToken and compared when a token comes back, so changing
// either value makes tokens already issued fail their type check.
constexpr std::string_view kTypeAccess = "access";
constexpr std::string_view kTypeRefresh = "refresh";

bool isAdminRole(const UserRole& role) { return role == kUserRoleAdmin; }

}  // namespace

// An empty clock falls back to the system clock; passing one in lets the caller control both
// expiry and cache time.
AuthServiceImpl::AuthServiceImpl(std::string signingKey, storage::Accessor& accessor,
                                 crypto::RandomSource& random, Clock clock)
    : signingKey_(std::move(signingKey)),
      accessor_(accessor),
      random_(random),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<AuthTokenBundle> AuthServiceImpl::Authorize(const std::string& username,
                                                   const std::string& password) {
  model::User user = TRY(accessor_.GetUserByUsername(username));
  TRY(auth::CheckPassword(user.PasswordHash, password));
  return issueTokens(username);
}

Status AuthServiceImpl::CreateUser(const std::string& username, const std::string& password,
                                   const std::string& name, const std::string& email,
                                   const UserRole& role) {
  model::User user;
  user.Username = username;
  user.Name = name;
  user.Email = email;
  user.IsAdmin = isAdminRole(role);
  // Hashing comes before AddUser, so a hashing failure returns early and stores nothing.
  user.PasswordHash = TRY(auth::HashPassword(password, random_));
  return accessor_.AddUser(user);
}

Status AuthServiceImpl::DeleteUser(const std::string& username) {
  Status deleted = accessor_.DeleteUserByUsername(username);
  // Must follow the delete: if the cache were emptied first, a concurrent VerifyToken could still
  // find the row and remember the name again.
  knownUsers_.ForgetAll();
  return deleted;
}

Result<model::User> AuthServiceImpl::GetUserByUsername(const std::string& username) {
  return MarkNotFound(accessor_.GetUserByUsername(username));
}

Result<model::User> AuthServiceImpl::GetUserFromAccessToken(const std::string& token) {
  Claims claims = TRY(checkToken(token));
  // A refresh token carries a valid signature too, so only the type claim keeps it from being used
  // as an access token.
  if (claims.type != kTypeAccess || !claims.subject) return fail(ErrInvalidToken);
  return MarkNotFound(accessor_.GetUserByUsername(*claims.subject));
}

Result<std::vector<model::User>> AuthServiceImpl::GetUsers() { return accessor_.GetAllUsers(); }

Status AuthServiceImpl::Logout(const std::string&) {
  log::Info("user logged out");
  return ok();
}

Result<AuthTokenBundle> AuthServiceImpl::RefreshAccessToken(const std::string& refreshToken) {
  Claims claims = TRY(checkToken(refreshToken));
  if (claims.type != kTypeRefresh || !claims.subject) return fail(ErrInvalidRefreshToken);
  // A deleted or renamed account must not keep renewing its access for ever.
  Result<model::User> user = accessor_.GetUserByUsername(*claims.subject);
  if (!user) {
    // Only a missing account makes the token invalid; other storage errors pass through unchanged,
    // so an outage is not reported as a bad token.
    if (is(user.error(), storage::ErrNoRows)) return fail(ErrInvalidRefreshToken);
    return fail(user.error());
  }
  // Both tokens are renewed, so each refresh also moves the refresh expiry forward.
  return issueTokens(*claims.subject);
}

// Adds the account or overwrites the existing one. The hash is stored as given, so it must already
// be in the form auth::CheckPassword accepts, not a plain password.
Status AuthServiceImpl::RestoreUser(const std::string& username, const std::string& passwordHash,
                                    const std::string& name, const std::string& email,
                                    const UserRole& role) {
  model::User user;
  user.Username = username;
  user.Name = name;
  user.Email = email;
  user.IsAdmin = isAdminRole(role);
  user.PasswordHash = passwordHash;
  Result<model::User> existing = accessor_.GetUserByUsername(username);
  if (!existing) {
    if (is(existing.error(), storage::ErrNoRows)) return accessor_.AddUser(user);
    return fail(existing.error());
  }
  return accessor_.UpdateUser(username, user);
}

Status AuthServiceImpl::UpdateUser(const std::string& username,
                                   const std::optional<std::string>& newUsername,
                                   const std::optional<std::string>& password,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& email,
                                   const std::optional<UserRole>& role) {
  // Absent arguments keep the stored value, whereas a present but empty string overwrites it.
  model::User user = TRY(accessor_.GetUserByUsername(username));
  if (newUsername) user.Username = *newUsername;
  if (password) user.PasswordHash = TRY(auth::HashPassword(*password, random_));
  if (name) user.Name = *name;
  if (email) user.Email = *email;
  if (role) user.IsAdmin = isAdminRole(*role);
  // The row is looked up by the old name, while user.Username may already hold the new one.
  Status updated = accessor_.UpdateUser(username, user);
  // Tokens name the account by its old user name, which no longer exists.
  if (newUsername) knownUsers_.ForgetAll();
  return updated;
}

// Every failure gives the same empty result, so the caller cannot tell an expired token from a
// deleted account.
TokenVerification AuthServiceImpl::VerifyToken(const std::string& token) {
  Result<Claims> claims = checkToken(token);
  if (!claims || claims->type != kTypeAccess || !claims->subject) return {};
  if (!userExists(*claims->subject)) return {};
  return {.Valid = true, .Username = *claims->subject};
}

bool AuthServiceImpl::userExists(const std::string& username) {
  auto now = clock_();
  if (knownUsers_.Contains(username, now)) return true;
  // Taken before the storage read, because a generation read afterwards could not reveal a
  // ForgetAll that ran during the lookup.
  uint64_t generation = knownUsers_.Generation();
  Result<model::User> user = accessor_.GetUserByUsername(username);
  if (!user) {
    // A storage failure refuses the token just as a missing account does, but is logged because
    // the token itself may be good. Neither outcome is remembered, so the next call asks storage
    // again.
    if (!is(user.error(), storage::ErrNoRows)) {
      log::Warning("access token refused: its account could not be read",
                   {{"user", username}, {"error", user.error().message()}});
    }
    return false;
  }
  knownUsers_.Remember(username, now, generation);
  return true;
}

Result<AuthServiceImpl::Claims> AuthServiceImpl::checkToken(const std::string& token) const {
  nlohmann::ordered_json claims = TRY(jwt::Parse(token, jwt::HmacVerifier(signingKey_), clock_()));
  if (!claims.is_object()) return fail(ErrInvalidToken);
  // A token without an expiry would never run out.
  if (!claims.contains("exp")) return fail(ErrInvalidToken);
  // A claim that is missing or not a string leaves its field at the default instead of failing
  // here; callers then reject the wrong type or absent subject.
  Claims out;
  auto type = claims.find("type");
  if (type != claims.end() && type->is_string()) out.type = type->get<std::string>();
  auto sub = claims.find("sub");
  if (sub != claims.end() && sub->is_string()) out.subject = sub->get<std::string>();
  return out;
}

Result<AuthTokenBundle> AuthServiceImpl::issueTokens(const std::string& username) const {
  // One clock reading serves both tokens, so their expiries differ exactly by the difference in
  // lifetimes.
  auto now = clock_();
  AuthTokenBundle bundle;
  bundle.AccessToken = TRY(issueToken(username, kTypeAccess, kAccessTokenLifetime, now));
  bundle.RefreshToken = TRY(issueToken(username, kTypeRefresh, kRefreshTokenLifetime, now));
  return bundle;
}

Result<std::string> AuthServiceImpl::issueToken(const std::string& username, std::string_view type,
                                                std::chrono::seconds lifetime,
                                                std::chrono::system_clock::time_point now) const {
  // Rounds down to whole seconds, so a token never outlasts its lifetime: issued at 1000.7 with 60
  // seconds to live, it gets exp 1060.
  auto expiry = std::chrono::floor<std::chrono::seconds>(now + lifetime);
  nlohmann::ordered_json claims;
  claims["exp"] = static_cast<int64_t>(expiry.time_since_epoch().count());
  claims["sub"] = username;
  claims["type"] = std::string(type);
  return jwt::Encode(claims, jwt::HmacSigner(jwt::kHS256, signingKey_));
}

}  // namespace zorian::service
