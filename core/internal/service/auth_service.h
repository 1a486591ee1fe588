#pragma once
// The user accounts of the web interface and its bearer tokens: sign-in with
// a user name and password, short-lived access tokens and longer refresh
// tokens signed with the installation's token signing key, and the changes
// of accounts. Accounts live in the relational store; every operation may
// run on any request task.
//
// Secrets: `User::PasswordHash` is the salted hash, never a clear password;
// `GetUsers` hands it out for backups and `RestoreUser` stores one as given.
// Tokens and passwords never appear in a log line or an error text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/errors/shared_errors.h"

namespace zorian::service {

// UserRole: "admin" gives the admin flag; every other text (case matters)
// gives an ordinary user.
using UserRole = std::string;
inline constexpr std::string_view kUserRoleAdmin = "admin";
inline constexpr std::string_view kUserRoleUser = "user";

// The refusals callers tell apart; "invalid token" is ErrInvalidToken.
inline const Error ErrInvalidPassword{"invalid password"};
inline const Error ErrInvalidRefreshToken{"invalid refresh token"};

struct AuthTokenBundle {
  std::string AccessToken;
  std::string RefreshToken;
  bool operator==(const AuthTokenBundle&) const = default;
};

// The answer of VerifyToken: the user name is empty unless the token is valid.
struct TokenVerification {
  bool Valid = false;
  std::string Username;
  bool operator==(const TokenVerification&) const = default;
};

class AuthService {
 public:
  virtual ~AuthService() = default;

  // A token pair for a user whose password matches; ErrInvalidPassword
  // otherwise, the store's error for an unknown user name.
  virtual Result<AuthTokenBundle> Authorize(const std::string& username,
                                            const std::string& password) = 0;
  virtual Status CreateUser(const std::string& username, const std::string& password,
                            const std::string& name, const std::string& email,
                            const UserRole& role) = 0;
  // Succeeds also for a user name that does not exist.
  virtual Status DeleteUser(const std::string& username) = 0;
  virtual Result<model::User> GetUserByUsername(const std::string& username) = 0;
  // The account named by a valid access token.
  virtual Result<model::User> GetUserFromAccessToken(const std::string& token) = 0;
  virtual Result<std::vector<model::User>> GetUsers() = 0;
  // Only noted in the text log: nothing is revoked, tokens stay valid until
  // they expire or their account is deleted.
  virtual Status Logout(const std::string& token) = 0;
  // A new token pair for the account named by a valid refresh token.
  virtual Result<AuthTokenBundle> RefreshAccessToken(const std::string& refreshToken) = 0;
  // Stores `passwordHash` as it is (a backup's hash), adding the account or
  // overwriting the one of that user name.
  virtual Status RestoreUser(const std::string& username, const std::string& passwordHash,
                             const std::string& name, const std::string& email,
                             const UserRole& role) = 0;
  // Replaces the fields that are present; absent ones keep their values.
  virtual Status UpdateUser(const std::string& username,
                            const std::optional<std::string>& newUsername,
                            const std::optional<std::string>& password,
                            const std::optional<std::string>& name,
                            const std::optional<std::string>& email,
                            const std::optional<UserRole>& role) = 0;
  // Valid for an unexpired access token under the signing key whose account
  // still exists; a token without an expiry is never valid.
  virtual TokenVerification VerifyToken(const std::string& token) = 0;
};

}  // namespace zorian::service
