/*
 * Checks the creation of the first account against a real database and against a mocked auth
 * service. The fixture tests read the outcome back through the file, the user table and Authorize,
 * so a password that was written but does not log in would show. The mock tests cover the store
 * failures: a refused creation and a user list that cannot be read. Paths lie under the temporary
 * directory and carry the database name or the process id, which keeps parallel runs apart.
 */
#include "core/internal/service/app/auth/first_account.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/internal/service/app/auth/auth_test_support.h"
#include "core/pkg/utils/files.h"
#include "test/mocks/mock_auth_service.h"
#include "test/support/captured_log.h"

namespace zorian::service {
namespace {

namespace fs = std::filesystem;

// The permission bits with setuid, setgid and sticky. A failed stat gives 0, so a missing file
// fails the comparison with 0600 instead of passing unnoticed.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FirstAccountTest : public testsupport::AuthStoreTest {
 protected:
  void SetUp() override {
    // The base has to run first: it picks dbName_, from which the directory name is made.
    AuthStoreTest::SetUp();
    dir_ = fs::temp_directory_path() / ("first-account-" + dbName_);
    fs::remove_all(dir_);
    // Neither "etc" nor "zorian" exists yet, so the code under test has to create both levels
    // itself.
    path_ = dir_ / "etc" / "zorian" / "admin-password";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    AuthStoreTest::TearDown();
  }

  fs::path dir_;
  fs::path path_;
  // Hides the member of the same name in the base. The password is drawn from this one, while the
  // service was built on the base's.
  crypto::SecureRandom random_;
};

TEST_F(FirstAccountTest, EmptyUserTableGetsAnAdminWithThePasswordInARootOnlyFile) {
  std::string logText;
  Result<bool> created;
  {
    testing::CapturedLog capture;
    created = EnsureFirstAccount(*service_, random_, path_.string());
    // The text has to be copied out while the capture is still alive, as the block ends its life.
    logText = capture.Text();
  }
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);

  std::string content = utils::ReadFile(path_).value_or("");
  ASSERT_GE(content.size(), 2u);
  ASSERT_EQ(content.back(), '\n');
  std::string password = content.substr(0, content.size() - 1);
  // 24 random bytes encode to 24 / 3 * 4 = 32 characters, with no padding to strip.
  EXPECT_GE(password.size(), 32u);
  EXPECT_EQ(Mode(path_), 0600u);

  Result<model::User> admin = service_->GetUserByUsername("admin");
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_TRUE(admin->IsAdmin);
  // 20 bytes of salt and 20 of digest make 40, which base64 turns into 56 characters.
  EXPECT_EQ(admin->PasswordHash.size(), 56u);
  EXPECT_TRUE(service_->Authorize("admin", password));

  EXPECT_NE(logText.find(path_.string()), std::string::npos) << logText;
  EXPECT_EQ(logText.find(password), std::string::npos) << logText;
  // If the atomic write goes through a temporary file, that file must be gone from the directory
  // afterwards.
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_EQ(entry.path(), path_) << "left behind: " << entry.path();
  }
}

TEST_F(FirstAccountTest, DoesNothingWhenAnyAccountExists) {
  // An ordinary user and not an administrator: even that must block the creation.
  ASSERT_TRUE(service_->CreateUser("someone", "pw", "S", "", "user"));
  Result<bool> created = EnsureFirstAccount(*service_, random_, path_.string());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(*created);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(is(service_->GetUserByUsername("admin").error(), storage::ErrNoRows));
}

TEST_F(FirstAccountTest, SecondStartKeepsTheAccountAndTheFile) {
  ASSERT_TRUE(EnsureFirstAccount(*service_, random_, path_.string()));
  std::string first = utils::ReadFile(path_).value_or("");
  Result<bool> again = EnsureFirstAccount(*service_, random_, path_.string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The account still has the first password, so a rewritten file would no longer match it.
  EXPECT_EQ(utils::ReadFile(path_).value_or(""), first);
  EXPECT_EQ(service_->GetUsers()->size(), 1u);
}

TEST_F(FirstAccountTest, ReplacesAStaleFileAndMakesItRootOnly) {
  fs::create_directories(path_.parent_path());
  {
    std::ofstream old(path_);
    old << "stale password\n";
  }
  // The old file is readable by everyone, so the check for 0600 below shows that its mode is not
  // inherited.
  fs::permissions(path_, fs::perms(0644));
  ASSERT_TRUE(EnsureFirstAccount(*service_, random_, path_.string()));
  std::string content = utils::ReadFile(path_).value_or("");
  EXPECT_NE(content, "stale password\n");
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_TRUE(service_->Authorize("admin", content.substr(0, content.size() - 1)));
}

TEST_F(FirstAccountTest, UnwritableFileCreatesNoAccount) {
  fs::create_directories(dir_);
  // A regular file stands where a directory is needed. This makes the directory creation fail even
  // for root, whom permission bits would not stop.
  std::ofstream(dir_ / "etc") << "a file where the directory should be";
  Result<bool> created = EnsureFirstAccount(*service_, random_, path_.string());
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message().find(path_.string()), std::string::npos)
      << created.error().message();
  EXPECT_TRUE(service_->GetUsers()->empty());
}

TEST(FirstAccountFailureTest, FailedCreationRemovesThePasswordFile) {
  fs::path dir = fs::temp_directory_path() / ("first-account-fail-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path path = dir / "admin-password";
  testing::MockAuthService auth;
  EXPECT_CALL(auth, GetUsers()).WillOnce(::testing::Return(std::vector<model::User>{}));
  EXPECT_CALL(auth, CreateUser("admin", ::testing::_, ::testing::_, "", "admin"))
      .WillOnce([&](const std::string&, const std::string& password, const std::string&,
                    const std::string&, const UserRole&) -> Status {
        // The file is complete before the account exists.
        EXPECT_EQ(utils::ReadFile(path).value_or(""), password + "\n");
        return fail("store down");
      });
  crypto::SecureRandom random;
  Result<bool> created = EnsureFirstAccount(auth, random, path.string());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "first account: store down");
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

TEST(FirstAccountFailureTest, StoreFailureWhileListingIsReturned) {
  testing::MockAuthService auth;
  EXPECT_CALL(auth, GetUsers()).WillOnce(::testing::Return(tl::unexpected(Error("no store"))));
  // When the list cannot be read the table may well hold accounts, so nothing may be created or
  // written.
  EXPECT_CALL(auth, CreateUser).Times(0);
  crypto::SecureRandom random;
  fs::path path = fs::temp_directory_path() / ("first-account-never-" + std::to_string(::getpid()));
  Result<bool> created = EnsureFirstAccount(auth, random, path.string());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "first account: no store");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zorian::service
