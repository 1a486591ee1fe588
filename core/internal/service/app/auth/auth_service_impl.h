#pragma once
// AuthServiceImpl: accounts in the relational store, passwords in the salted
// SHA-1 form of password_hash.h, HS256 tokens under the installation's token
// signing key. The key, the store, the random source and the clock are fixed
// at construction and shared by all request tasks (the random source and the
// store are safe for concurrent use); the one mutable part is the cache of
// recently confirmed accounts, which locks itself.
//
// An access token counts only while its account exists: VerifyToken asks the
// store whether the token's user is still there, through a small cache
// (kKnownUserCacheEntries names, each trusted for kKnownUserCacheLifetime).
// Deleting or renaming an account through this service empties the cache, so
// those take effect on the next request; a change made to the store by other
// means takes effect within the lifetime. When the store cannot answer, the
// token is refused for that request (a warning goes to the text log) and
// nothing is kept, so requests pass again as soon as the store answers;
// accounts confirmed within the lifetime keep passing meanwhile.

#include <chrono>
#include <functional>
#include <string>

#include "core/internal/service/app/auth/known_user_cache.h"
#include "core/internal/service/auth_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/crypto/random.h"

namespace zorian::service {

inline constexpr std::chrono::seconds kAccessTokenLifetime{600};
inline constexpr std::chrono::seconds kRefreshTokenLifetime{604800};
inline constexpr size_t kKnownUserCacheEntries = 256;
inline constexpr std::chrono::seconds kKnownUserCacheLifetime{10};

class AuthServiceImpl final : public AuthService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `signingKey`: the token signing key, its characters used as the HMAC key
  // as written. An empty key signs and accepts nothing. `clock` empty: the
  // system clock.
  // `accessor` and `random` must outlive the service.
  AuthServiceImpl(std::string signingKey, storage::Accessor& accessor, crypto::RandomSource& random,
                  Clock clock = {});

  Result<AuthTokenBundle> Authorize(const std::string& username,
                                    const std::string& password) override;
  Status CreateUser(const std::string& username, const std::string& password,
                    const std::string& name, const std::string& email,
                    const UserRole& role) override;
  Status DeleteUser(const std::string& username) override;
  Result<model::User> GetUserByUsername(const std::string& username) override;
  Result<model::User> GetUserFromAccessToken(const std::string& token) override;
  Result<std::vector<model::User>> GetUsers() override;
  Status Logout(const std::string& token) override;
  Result<AuthTokenBundle> RefreshAccessToken(const std::string& refreshToken) override;
  Status RestoreUser(const std::string& username, const std::string& passwordHash,
                     const std::string& name, const std::string& email,
                     const UserRole& role) override;
  Status UpdateUser(const std::string& username, const std::optional<std::string>& newUsername,
                    const std::optional<std::string>& password,
                    const std::optional<std::string>& name, const std::optional<std::string>& email,
                    const std::optional<UserRole>& role) override;
  TokenVerification VerifyToken(const std::string& token) override;

 private:
  struct Claims {
    std::string type;  // empty when "type" is missing or not a text
    std::optional<std::string> subject;
  };
  Result<Claims> checkToken(const std::string& token) const;
  bool userExists(const std::string& username);
  Result<AuthTokenBundle> issueTokens(const std::string& username) const;
  Result<std::string> issueToken(const std::string& username, std::string_view type,
                                 std::chrono::seconds lifetime,
                                 std::chrono::system_clock::time_point now) const;

  const std::string signingKey_;
  storage::Accessor& accessor_;
  crypto::RandomSource& random_;
  const Clock clock_;
  auth::KnownUserCache knownUsers_{kKnownUserCacheEntries, kKnownUserCacheLifetime};
};

}  // namespace zorian::service
