#include "core/pkg/config/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/pkg/crypto/aes_gcm.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/crypto/wipe.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"

namespace zorian::config {
namespace {

constexpr size_t kConfigurationKeyDigits = 64;
constexpr size_t kTokenKeyRandomBytes = 32;  // 43 characters in URL-safe base64
// Key files hold one line; anything longer is not a key file.
constexpr size_t kMaxKeyFileBytes = 4096;

// Holds a secret and wipes it when it goes out of scope.
struct SecretBuffer {
  std::string value;
  ~SecretBuffer() { crypto::Wipe(value); }
};

std::string ErrnoText(int err) { return std::strerror(err); }

// Reads a key file; `missing` tells a file that does not exist apart from
// other failures. The content never reaches an error text.
Result<std::string> ReadKeyFile(const std::string& path, std::string_view what,
                                bool* missing = nullptr) {
  utils::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    int err = errno;
    if (missing) *missing = err == ENOENT;
    return failf("{} file {}: {}", what, path, ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failf("{} file {}: {}", what, path, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return failf("{} file {}: not a regular file", what, path);
  if ((st.st_mode & 077) != 0) {
    log::Warning("key file is accessible to other users; it should have mode 0600",
                 {{"file", path}});
  }
  // Read in place, so no copy of the key is left in a stack buffer.
  SecretBuffer content;
  content.value.resize(kMaxKeyFileBytes + 1);
  size_t got = 0;
  while (got < content.value.size()) {
    ssize_t n = ::read(file.get(), content.value.data() + got, content.value.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("{} file {}: {}", what, path, ErrnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKeyFileBytes) return failf("{} file {}: too large for a key file", what, path);
  content.value.resize(got);
  return std::string(utils::Trim(content.value));
}

bool IsHexDigits(std::string_view s) {
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

Result<std::string> DecodeKey(std::string_view key) {
  if (key.size() != kConfigurationKeyDigits || !IsHexDigits(key)) {
    return failf("configuration key must be {} hexadecimal digits", kConfigurationKeyDigits);
  }
  return crypto::HexDecode(key);
}

// Writes the key to a private temporary file and links it into place, so the
// key file appears whole or not at all, and an existing one is never replaced.
// Returns false when the file already existed.
Result<bool> CreateKeyFile(const std::string& path, std::string_view key) {
  std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return failf("token key file {}: cannot create its directory: {}", path, ec.message());
  }
  std::string temp = path + ".tmp-XXXXXX";
  utils::UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) return failf("token key file {}: {}", path, ErrnoText(errno));
  auto discard = [&temp] { ::unlink(temp.c_str()); };

  std::string line = std::string(key) + "\n";
  Status written = utils::WriteAll(file.get(), line);
  crypto::Wipe(line);
  if (!written) {
    discard();
    return failf("token key file {}: {}", path, written.error().message());
  }
  if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
    int err = errno;
    discard();
    return failf("token key file {}: {}", path, ErrnoText(err));
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    discard();
    if (err == EEXIST) return false;
    return failf("token key file {}: {}", path, ErrnoText(err));
  }
  discard();
  return true;
}

}  // namespace

Result<std::string> decryptPassword(std::string_view key, std::string_view value) {
  SecretBuffer keyBytes{TRY(DecodeKey(key))};
  std::string sealed = TRY_WRAP(crypto::HexDecode(value), "encrypted value");
  return crypto::AesGcmOpen(keyBytes.value, sealed);
}

Result<std::string> encryptPassword(std::string_view key, std::string_view clear,
                                    crypto::RandomSource& random) {
  SecretBuffer keyBytes{TRY(DecodeKey(key))};
  std::string sealed = TRY(crypto::AesGcmSeal(keyBytes.value, clear, random));
  return crypto::HexEncode(sealed);
}

Result<std::string> ReadConfigurationKey(const std::string& path) {
  SecretBuffer key{TRY(ReadKeyFile(path, "configuration key"))};
  if (key.value.size() != kConfigurationKeyDigits || !IsHexDigits(key.value)) {
    return failf("configuration key file {}: must hold {} hexadecimal digits", path,
                 kConfigurationKeyDigits);
  }
  return std::string(key.value);
}

ConfigurationKeyDecrypter::ConfigurationKeyDecrypter(std::string keyPath)
    : keyPath_(std::move(keyPath)) {}

Result<std::string> ConfigurationKeyDecrypter::Decrypt(std::string_view value) const {
  SecretBuffer key{TRY(ReadConfigurationKey(keyPath_))};
  return decryptPassword(key.value, value);
}

Result<std::string> LoadOrCreateTokenKey(const std::string& path, crypto::RandomSource& random) {
  // Two rounds: the second reads the file that another process created
  // between our read and our create.
  for (int round = 0; round < 2; ++round) {
    bool missing = false;
    Result<std::string> existing = ReadKeyFile(path, "token key", &missing);
    if (existing) {
      if (existing->empty()) return failf("token key file {}: empty", path);
      return existing;
    }
    if (!missing) return fail(existing.error());

    SecretBuffer seed{TRY_WRAP(random.Bytes(kTokenKeyRandomBytes),
                               "token key file " + path + ": cannot make a key")};
    std::string key = crypto::Base64UrlEncode(seed.value);
    Result<bool> created = CreateKeyFile(path, key);
    if (!created) {
      crypto::Wipe(key);
      return fail(created.error());
    }
    if (*created) {
      log::Info("created the token signing key", {{"file", path}});
      return key;
    }
    crypto::Wipe(key);
  }
  return failf("token key file {}: cannot be read or created", path);
}

}  // namespace zorian::config
