/*
 * Checks the two key files and the encrypted configuration values from the raw cipher text up to
 * the loader. Expected values are sealed by a helper that calls OpenSSL directly, so a mistake
 * shared by the encrypting and decrypting code would still show. The tests that need files run in
 * a fixture with a scratch directory of its own, and write key files there before calling the
 * code. Error texts are compared as closely as the secrets: they must name the cause and must not
 * quote key digits or clear text.
 */
#include "core/pkg/config/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/config/configuration_provider.h"
#include "core/pkg/crypto/hex.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"
#include "test/support/fixed_random.h"

namespace zorian::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using zorian::testing::FailingRandom;
using zorian::testing::FixedRandom;

// The 32 bytes 00 to 1f. The other key differs from it in the first byte alone, so the wrong-key
// cases show that one changed byte is enough to refuse a value.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherKeyHex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Twelve bytes, none of them zero: the constructor from a literal stops at the first NUL and would
// shorten the nonce.
const std::string kNonce = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";

// The encrypted form made with OpenSSL directly, as the provisioning tool
// would, independent of the code under test.
std::string OpenSslEncryptHex(const std::string& keyHex, const std::string& clear) {
  std::string key = crypto::HexDecode(keyHex).value();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the clear text, so the buffer needs just 16 bytes more for the
  // tag.
  std::string out(clear.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int f = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(kNonce.data())));
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(clear.data()),
                                 static_cast<int>(clear.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, o + n, &f));
  // The tag exists once the final step has run, so it is fetched last and placed directly behind
  // the ciphertext.
  EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + clear.size()));
  EVP_CIPHER_CTX_free(ctx);
  // The nonce goes in front. For "db-secret" that is 12 + 9 + 16 = 37 bytes, or 74 digits.
  return crypto::HexEncode(kNonce + out);
}

// Changes one digit and keeps the text valid hexadecimal: '0' becomes '1' and any other character
// becomes '0'. A refusal therefore comes from authentication and not from hex decoding. The string
// is taken by value, so the caller's copy stays intact.
std::string FlipHexDigit(std::string hex, size_t index) {
  hex[index] = hex[index] == '0' ? '1' : '0';
  return hex;
}

TEST(DecryptPasswordTest, Table) {
  // The rows below cut and alter this text by position. Of its 74 digits, 0 to 23 are the nonce,
  // 24 to 41 the ciphertext and 42 to 73 the tag. Index 25 thus hits the first ciphertext byte, 24
  // digits leave the nonce alone, and 54 digits are 27 bytes, one short of nonce plus tag.
  const std::string good = OpenSslEncryptHex(kKeyHex, "db-secret");
  const std::string upper = utils::Upper(good);
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string clear;  // when it decrypts
    std::string error;  // otherwise
  } cases[] = {
      {"good", kKeyHex, good, "db-secret", ""},
      {"upper-case digits", kKeyHex, upper, "db-secret", ""},
      {"empty clear text", kKeyHex, OpenSslEncryptHex(kKeyHex, ""), "", ""},
      {"11 bytes", kKeyHex, std::string(22, 'a'), "", "encrypted value too short"},
      {"empty value", kKeyHex, "", "", "encrypted value too short"},
      {"nonce only", kKeyHex, good.substr(0, 24), "", "cipher: message authentication failed"},
      {"shorter than nonce and tag", kKeyHex, good.substr(0, 54), "",
       "cipher: message authentication failed"},
      {"wrong tag", kKeyHex, FlipHexDigit(good, good.size() - 1), "",
       "cipher: message authentication failed"},
      {"altered ciphertext", kKeyHex, FlipHexDigit(good, 25), "",
       "cipher: message authentication failed"},
      {"altered nonce", kKeyHex, FlipHexDigit(good, 0), "",
       "cipher: message authentication failed"},
      {"wrong key", kOtherKeyHex, good, "", "cipher: message authentication failed"},
      {"value not hex", kKeyHex, "zz" + good.substr(2), "",
       "encrypted value: invalid hexadecimal text: character 1 is not a hexadecimal digit"},
      {"value of odd length", kKeyHex, good.substr(1), "",
       "encrypted value: invalid hexadecimal text: odd length"},
      {"key of 63 digits", kKeyHex.substr(1), good, "",
       "configuration key must be 64 hexadecimal digits"},
      {"key of 62 digits", kKeyHex.substr(2), good, "",
       "configuration key must be 64 hexadecimal digits"},
      {"key not hex", "g" + kKeyHex.substr(1), good, "",
       "configuration key must be 64 hexadecimal digits"},
      {"empty key", "", good, "", "configuration key must be 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clear = decryptPassword(c.key, c.value);
    // The error column decides which outcome is expected. The clear text cannot, because the row
    // with an empty clear text succeeds with "".
    if (c.error.empty()) {
      ASSERT_TRUE(clear) << clear.error().message();
      EXPECT_EQ(c.clear, *clear);
    } else {
      ASSERT_FALSE(clear);
      EXPECT_EQ(c.error, clear.error().message());
    }
  }
}

TEST(DecryptPasswordTest, EncryptPasswordRoundTripsWithFreshNonces) {
  crypto::SecureRandom random;
  auto a = encryptPassword(kKeyHex, "controller-pass", random);
  auto b = encryptPassword(kKeyHex, "controller-pass", random);
  ASSERT_TRUE(a && b);
  // Equal clear texts under one key must still give different values, since each call draws its
  // own nonce.
  EXPECT_NE(*a, *b);
  // "controller-pass" has 15 characters, so nonce, ciphertext and tag make 43 bytes, written as 86
  // digits.
  EXPECT_EQ((12u + 15u + 16u) * 2, a->size());
  EXPECT_EQ("controller-pass", decryptPassword(kKeyHex, *a).value());
  EXPECT_EQ("controller-pass", decryptPassword(kKeyHex, *b).value());
  // With the helper's nonce fed in as the random bytes, the output is predictable and must match
  // OpenSSL's digit for digit.
  FixedRandom fixed(kNonce);
  EXPECT_EQ(OpenSslEncryptHex(kKeyHex, "same"), encryptPassword(kKeyHex, "same", fixed).value());
  EXPECT_EQ("configuration key must be 64 hexadecimal digits",
            encryptPassword("abc", "x", random).error().message());
}

// Gives each test an empty directory named after the process id and the test, so that test
// processes running side by side do not touch each other's key files.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zorian-secrets-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed skips TearDown, so leftovers under the same name are removed before the
    // directory is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // Writes or overwrites a file and returns its path. The stream is a temporary that closes at the
  // end of its statement, so the content is on file before the mode is set and the path is used.
  std::string WriteFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = PathOf(name);
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

TEST_F(KeyFileTest, ConfigurationKeyFileTable) {
  // White space around the digits is accepted, white space inside them is not: the "two lines" row
  // holds the right 64 digits, but split by a line break.
  struct Case {
    const char* name;
    std::string content;  // null-like "-" : no file
    std::string error;    // empty: the key is read
  } cases[] = {
      {"plain", kKeyHex, ""},
      {"trailing line break", kKeyHex + "\n", ""},
      {"surrounding blanks", "  " + kKeyHex + " \r\n", ""},
      {"upper case", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", ""},
      {"missing", "-", "No such file or directory"},
      {"empty", "", "must hold 64 hexadecimal digits"},
      {"63 digits", kKeyHex.substr(1), "must hold 64 hexadecimal digits"},
      {"65 digits", kKeyHex + "0", "must hold 64 hexadecimal digits"},
      {"not hex", std::string(64, 'x'), "must hold 64 hexadecimal digits"},
      {"two lines", kKeyHex.substr(0, 32) + "\n" + kKeyHex.substr(32),
       "must hold 64 hexadecimal digits"},
      {"huge", std::string(10000, 'a'), "too large for a key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = PathOf("config.key");
    // All rows use one path, so the preceding row's file must go, or the "missing" row would find
    // a key.
    fs::remove(path);
    if (c.content != "-") WriteFile("config.key", c.content);
    auto key = ReadConfigurationKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(64u, key->size());
      // Compares decoded bytes, so the upper-case row passes whichever letter case the returned
      // text has.
      EXPECT_EQ(crypto::HexDecode(kKeyHex).value(), crypto::HexDecode(*key).value());
    } else {
      ASSERT_FALSE(key);
      EXPECT_THAT(key.error().message(), HasSubstr(c.error));
      EXPECT_THAT(key.error().message(), HasSubstr(path));
      // The start of the file's content must not show up in the error. Short contents are left
      // out, above all the empty one, because an empty string is found in every text.
      if (c.content.size() >= 8 && c.content != "-") {
        EXPECT_THAT(key.error().message(), Not(HasSubstr(c.content.substr(0, 8))));
      }
    }
  }
}

TEST_F(KeyFileTest, DirectoryInPlaceOfTheKeyFile) {
  fs::create_directories(dir_ / "config.key");
  auto key = ReadConfigurationKey(PathOf("config.key"));
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("not a regular file"));
}

TEST_F(KeyFileTest, DecrypterOpensValuesWithTheKeyFile) {
  // The key file ends in a line break here, as one written by an editor would.
  ConfigurationKeyDecrypter decrypter(WriteFile("config.key", kKeyHex + "\n"));
  EXPECT_EQ("influx-secret",
            decrypter.Decrypt(OpenSslEncryptHex(kKeyHex, "influx-secret")).value());
  // A cipher failure comes through with its text unchanged, while a key file problem, below, is
  // reported with the file's path.
  EXPECT_EQ("cipher: message authentication failed",
            decrypter.Decrypt(OpenSslEncryptHex(kOtherKeyHex, "x")).error().message());

  // Building a decrypter for an absent file succeeds; the error appears when Decrypt reads the
  // key.
  ConfigurationKeyDecrypter missing(PathOf("absent.key"));
  auto clear = missing.Decrypt(OpenSslEncryptHex(kKeyHex, "x"));
  ASSERT_FALSE(clear);
  EXPECT_EQ("configuration key file " + PathOf("absent.key") + ": No such file or directory",
            clear.error().message());
}

// The loader with the real decrypter: encrypted values in the file, the key
// in its own file, the failure lines free of secrets.
TEST_F(KeyFileTest, LoaderOpensEncryptedValues) {
  fs::create_directories(dir_ / "etc");
  std::string keyPath = WriteFile("config.key", kKeyHex + "\n");
  // Each failing row expects the plain password from the same file to stay in force. Index 30 of
  // the tampered value lies in byte 15, the fourth ciphertext byte. "not-hex" has seven
  // characters, so its odd length is reported before its bad digits.
  struct Case {
    const char* name;
    std::string dbEncrypted;
    std::string keyPath;
    std::string dbPassword;
    std::string logLine;  // empty: nothing logged
  } cases[] = {
      {"good", OpenSslEncryptHex(kKeyHex, "clear-db"), keyPath, "clear-db", ""},
      {"tampered", FlipHexDigit(OpenSslEncryptHex(kKeyHex, "clear-db"), 30), keyPath, "plain-db",
       "cannot decrypt db password: cipher: message authentication failed"},
      {"11 bytes", "0102030405060708090a0b", keyPath, "plain-db",
       "cannot decrypt db password: encrypted value too short"},
      {"bad hex", "not-hex", keyPath, "plain-db",
       "cannot decrypt db password: encrypted value: invalid hexadecimal text: odd length"},
      {"no key file", OpenSslEncryptHex(kKeyHex, "clear-db"), PathOf("absent.key"), "plain-db",
       "cannot decrypt db password: configuration key file " + PathOf("absent.key") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each row. The legacy key is always sealed with the right key, so it shows
    // whether one bad value disturbs the others.
    std::ofstream(dir_ / "etc" / "zorian_config.yml")
        << "dbPassword: plain-db\ndbPasswordEncrypted: \"" << c.dbEncrypted << "\"\n"
        << "vimbrelLegacyKeyEncrypted: " << OpenSslEncryptHex(kKeyHex, "legacy-key") << "\n";
    std::vector<std::string> logs;
    ProviderOptions options;
    options.searchDirectories = {(dir_ / "etc").string()};
    // Reports every variable as unset, so the environment of the machine running the test cannot
    // change the result.
    options.lookupEnv = [](const std::string&) { return std::nullopt; };
    options.decrypter = std::make_shared<ConfigurationKeyDecrypter>(c.keyPath);
    // The callback holds a reference to the row's log list, which outlives the provider: that is a
    // temporary destroyed at the end of the Load statement.
    options.log = [&logs](log::Level, std::string_view line) { logs.emplace_back(line); };
    LoadedConfiguration loaded = ConfigurationProvider(std::move(options)).Load();
    EXPECT_EQ(c.dbPassword, loaded.configuration.DBPassword);
    std::string all;
    for (const auto& line : logs) all += line + "\n";
    // A damaged database password must not stop the legacy key from being opened. Without the key
    // file neither value can be, and the legacy key has no plain form here to fall back on.
    if (c.keyPath == keyPath) {
      EXPECT_EQ("legacy-key", loaded.configuration.LegacyKey);
    } else {
      EXPECT_EQ("", loaded.configuration.LegacyKey);
    }
    if (c.logLine.empty()) {
      EXPECT_TRUE(logs.empty()) << all;
    } else {
      ASSERT_FALSE(logs.empty());
      // Compares the first line alone, because without a key file the legacy value cannot be
      // opened either and may add a line of its own.
      EXPECT_EQ(c.logLine, logs[0]);
    }
    // Covers the log lines and the returned error, for clear texts that were opened as well as the
    // plain password in the file.
    for (const char* secret : {"clear-db", "plain-db", "legacy-key"}) {
      EXPECT_THAT(all, Not(HasSubstr(secret)));
      EXPECT_THAT(loaded.error ? loaded.error->message() : "", Not(HasSubstr(secret)));
    }
    EXPECT_THAT(all, Not(HasSubstr(kKeyHex)));
  }
}

TEST_F(KeyFileTest, TokenKeyIsCreatedWhenMissing) {
  std::string path = PathOf("sub/dir/token.key");
  // Three bytes 0xfb make the four characters "-_v7". Thirty of the 32 bytes give ten such groups
  // and the last two give "-_s", 43 characters together.
  FixedRandom random(std::string(32, '\xfb'));
  auto key = LoadOrCreateTokenKey(path, random);
  ASSERT_TRUE(key) << key.error().message();
  // 32 bytes of 0xfb in URL-safe base64 without padding.
  EXPECT_EQ("-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s", *key);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The file holds the key plus a line break, which the returned key does not include.
  EXPECT_EQ(*key + "\n", utils::ReadFile(path).value_or(""));

  // The second start reads the same key and makes none.
  auto again = LoadOrCreateTokenKey(path, random);
  ASSERT_TRUE(again);
  EXPECT_EQ(*key, *again);
  // The count covers both calls: one draw for the creation, none for the second load.
  EXPECT_EQ(1, random.calls);
  // No temporary file is left behind.
  EXPECT_EQ(1,
            std::distance(fs::directory_iterator(dir_ / "sub" / "dir"), fs::directory_iterator()));
}

TEST_F(KeyFileTest, RandomKeysDiffer) {
  crypto::SecureRandom random;
  auto a = LoadOrCreateTokenKey(PathOf("a.key"), random);
  auto b = LoadOrCreateTokenKey(PathOf("b.key"), random);
  ASSERT_TRUE(a && b);
  // The length of 32 bytes in base64 without padding.
  EXPECT_EQ(43u, a->size());
  EXPECT_EQ(
      std::string::npos,
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  EXPECT_NE(*a, *b);
}

TEST_F(KeyFileTest, ExistingTokenKeyIsReadNotReplaced) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;    // when read
    std::string error;  // otherwise
  } cases[] = {
      {"with line break", "my-installed-token-key\n", "my-installed-token-key", ""},
      {"without line break", "k", "k", ""},
      {"empty", "", "", "empty"},
      {"blank", " \n", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file of the row before, so each row starts from an existing file.
    std::string path = WriteFile("token.key", c.content);
    FixedRandom random(std::string(32, 'r'));
    auto key = LoadOrCreateTokenKey(path, random);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(c.key, *key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ("token key file " + path + ": " + c.error, key.error().message());
    }
    // No random bytes drawn and the content unchanged, also in the failing rows: an empty or blank
    // file is reported and left as it was.
    EXPECT_EQ(0, random.calls);
    EXPECT_EQ(c.content, utils::ReadFile(path).value_or(""));
  }
}

TEST_F(KeyFileTest, TokenKeyFailuresLeaveNoFile) {
  std::string path = PathOf("token.key");
  FailingRandom failing;
  auto key = LoadOrCreateTokenKey(path, failing);
  ASSERT_FALSE(key);
  EXPECT_EQ("token key file " + path + ": cannot make a key: no entropy", key.error().message());
  EXPECT_FALSE(fs::exists(path));
  // The directory must be empty, which also rules out a temporary file left under another name.
  EXPECT_EQ(0, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));

  // A directory where the file belongs is an error, not a new key.
  fs::create_directories(dir_ / "token.key");
  // A working random source, so that the directory in the way is what makes the call fail.
  crypto::SecureRandom random;
  auto blocked = LoadOrCreateTokenKey(path, random);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace zorian::config
