#pragma once
// What the token check of the HTTP module needs of the daemon's
// authentication: one call, safe to make from many requests at once.

#include <string>
#include <string_view>

#include "core/pkg/errors/error.h"

namespace zorian::http {

struct TokenCheck {
  bool valid = false;
  std::string userName;
};

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // Valid only for an access token; the user name it names.
  virtual TokenCheck VerifyToken(std::string_view token) = 0;
};

// Per-route role check (routes that replace accounts or hand out secrets).
class AdminChecker {
 public:
  virtual ~AdminChecker() = default;
  // Whether the user exists and has the admin role; an error when that
  // cannot be told.
  virtual Result<bool> IsAdmin(std::string_view userName) = 0;
};

}  // namespace zorian::http
