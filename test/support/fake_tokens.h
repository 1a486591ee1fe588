#pragma once
// Token and role checks from fixed tables, in place of the signed tokens and
// the user store: each test names its own tokens, users and admins.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/pkg/httpserver/token_verifier.h"

namespace zorian::testing {

class FakeTokens final : public http::TokenVerifier, public http::AdminChecker {
 public:
  // Token -> the user it names.
  using Users = std::map<std::string, std::string, std::less<>>;
  using Names = std::set<std::string, std::less<>>;

  // Every token not in `users` is refused; only `admins` hold the admin role.
  explicit FakeTokens(Users users = {}, Names admins = {})
      : users_(std::move(users)), admins_(std::move(admins)) {}

  http::TokenCheck VerifyToken(std::string_view token) override {
    auto it = users_.find(token);
    if (it == users_.end()) return {false, ""};
    return {true, it->second};
  }
  Result<bool> IsAdmin(std::string_view user) override {
    if (unknownUsers.count(user)) return fail("sql: no rows in result set");
    return admins_.count(user) > 0;
  }

  // Users whose role cannot be told (gone from the store).
  Names unknownUsers;

 private:
  Users users_;
  Names admins_;
};

}  // namespace zorian::testing
