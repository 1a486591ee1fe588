#pragma once
// The first account. Every user route needs a token and the schema seeds no
// account, so an installation would otherwise have no way in; a built-in
// password would be the same on every gateway. Instead, at start-up with an
// empty user table, the core creates "admin" with a random password and
// leaves that password in a root-only file for the installer to read.

#include <string>
#include <string_view>

#include "core/internal/service/auth_service.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

inline constexpr std::string_view kAdminPasswordPath = "/etc/zorian/admin-password";
inline constexpr std::string_view kFirstAccountUsername = "admin";
inline constexpr std::string_view kFirstAccountName = "Administrator";

// With no account in the store: writes a fresh random password to
// `passwordPath` (mode 0600, replacing an older file, its directory created
// when missing), then creates the admin account "admin" with it. Returns
// whether the account was created. Only the file's path is logged. When the
// account cannot be created the file is removed again, so it never holds a
// password that does not work.
Result<bool> EnsureFirstAccount(AuthService& auth, crypto::RandomSource& random,
                                const std::string& passwordPath = std::string(kAdminPasswordPath));

}  // namespace zorian::service
