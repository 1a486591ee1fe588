/*
 * Creates an administrator when the user table is empty and hands its password over through a
 * file. The order matters: list the users, draw the password, write the file, then create the
 * account, so this code creates no account whose password was not written down first. A failing
 * step returns its error under the prefix "first account", and a refused creation also takes the
 * file back.
 */
#include "core/internal/service/app/auth/first_account.h"

#include <unistd.h>

#include <filesystem>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/wipe.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"

namespace zorian::service {

namespace {

// 24 random bytes: 32 URL-safe characters, 192 bits.
constexpr size_t kPasswordBytes = 24;

// Writes `password` to `path` so that the file is either the old one or
// complete, and never readable by anyone but its owner.
Status writePasswordFile(const std::string& path, const std::string& password) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return failf("admin password file {}: cannot create its directory: {}", path, ec.message());
  }
  // This line is a second copy of the password, so it is wiped before the outcome of the write is
  // looked at, on success and failure alike.
  std::string line = password + "\n";
  Status written = utils::WriteFileAtomic(path, line, 0600);
  crypto::Wipe(line);
  if (!written) return failf("admin password file: {}", written.error());
  return ok();
}

}  // namespace

Result<bool> EnsureFirstAccount(AuthService& auth, crypto::RandomSource& random,
                                const std::string& passwordPath) {
  std::vector<model::User> users = TRY_WRAP(auth.GetUsers(), "first account");
  // One account of whatever name or role is enough to stop here, before the file is touched.
  if (!users.empty()) return false;

  std::string seed =
      TRY_WRAP(random.Bytes(kPasswordBytes), "first account: cannot make a password");
  std::string password = crypto::Base64UrlEncode(seed);
  // The password can be derived from these bytes, so they go as soon as they are encoded.
  crypto::Wipe(seed);

  Status written = writePasswordFile(passwordPath, password);
  if (!written) {
    crypto::Wipe(password);
    return fail(wrap(written.error(), "first account"));
  }
  Status created = auth.CreateUser(std::string(kFirstAccountUsername), password,
                                   std::string(kFirstAccountName), "", std::string(kUserRoleAdmin));
  crypto::Wipe(password);
  if (!created) {
    ::unlink(passwordPath.c_str());
    return fail(wrap(created.error(), "first account"));
  }
  log::Info("created the first account \"admin\"; its password is in the password file",
            {{"file", passwordPath}});
  return true;
}

}  // namespace zorian::service
