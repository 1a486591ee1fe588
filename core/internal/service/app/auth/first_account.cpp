#include "core/internal/service/app/auth/first_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/wipe.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service {

namespace {

// 24 random bytes: 32 URL-safe characters, 192 bits.
constexpr size_t kPasswordBytes = 24;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Writes `password` to `path` through a temporary file in the same
// directory, so the file is either the old one or complete, and never
// readable by anyone but its owner.
Status writePasswordFile(const std::string& path, const std::string& password) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
      return failf("admin password file {}: cannot create its directory: {}", path, ec.message());
  }
  std::string temp = path + ".tmp-XXXXXX";
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return failf("admin password file {}: {}", path, std::strerror(errno));
  auto failWith = [&](int err) {
    ::unlink(temp.c_str());
    return failf("admin password file {}: {}", path, std::strerror(err));
  };
  if (::fchmod(file.fd, 0600) != 0) return failWith(errno);
  std::string line = password + "\n";
  Status written = writeAll(file.fd, line);
  crypto::Wipe(line);
  if (!written) {
    ::unlink(temp.c_str());
    return failf("admin password file {}: {}", path, written.error().message());
  }
  if (::fsync(file.fd) != 0) return failWith(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failWith(errno);
  return ok();
}

}  // namespace

Result<bool> EnsureFirstAccount(AuthService& auth, crypto::RandomSource& random,
                                const std::string& passwordPath) {
  std::vector<model::User> users = TRY_WRAP(auth.GetUsers(), "first account");
  if (!users.empty()) return false;

  std::string seed =
      TRY_WRAP(random.Bytes(kPasswordBytes), "first account: cannot make a password");
  std::string password = crypto::Base64UrlEncode(seed);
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
