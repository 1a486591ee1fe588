/*
 * Runs storing, listing, opening, removing and restoring of local backups against real files in
 * the fixture's temporary directory, while the neighbouring services are mocks. The helpers read
 * and write that directory without the service, so a test can compare the disk with what the
 * service reports, or plant files the service would not produce. Constructing the service creates
 * the directory, so tests that plant files call service() first. The failure tests also check what
 * must not happen: no leftover file, no touched neighbour file, no factory reset.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/internal/service/app/backups/backups_test_support.h"
#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/service/errors.h"
#include "core/pkg/utils/files.h"
#include "shared/pkg/protomodel/gzip_stream.h"
#include "test/support/captured_log.h"

namespace zorian::service::backups {
namespace {

namespace fs = std::filesystem;
using ::testing::Return;

// The instances get the ids 1 to `instances`, and the WLAN password is a nested value to look for
// after a round trip.
BackupEntry entryWithInstances(const std::string& name, int instances) {
  BackupEntry entry;
  entry.Name = name;
  entry.FirmwareVersion = "1.2.3";
  entry.BackupSchema = "v1.0";
  entry.Instances = 99;  // the file counts the message instead
  entry.Backup = std::make_unique<proto::Backup>();
  entry.Backup->set_schema_version("v1.0");
  for (int i = 0; i < instances; ++i) entry.Backup->add_instances()->set_id(i + 1);
  entry.Backup->mutable_wlan()->set_password("passphrase");
  return entry;
}

class LocalBackupsTest : public BackupServiceTest {
 public:
  // Lists whatever is in the directory, hidden names included, so a count of one also shows that
  // no temporary file was left behind. The directory must exist, or the iterator throws.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(configuration.BackupPath)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string stored(const std::string& name) const {
    return *utils::ReadFile(configuration.BackupPath + "/" + name);
  }
  void write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is on disk when the
    // helper returns. Binary mode keeps the bytes as given.
    std::ofstream(configuration.BackupPath + "/" + name, std::ios::binary) << content;
  }
};

TEST_F(LocalBackupsTest, ConstructorMakesAnOwnerOnlyDirectory) {
  service();
  struct stat st {};
  ASSERT_EQ(::stat(configuration.BackupPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Follows one backup from the file name and mode through the raw bytes to the listing, the opened
// entry and the raw file handle.
TEST_F(LocalBackupsTest, StoredBackupListsWithItsSummary) {
  ASSERT_TRUE(service().StoreLocalBackup(entryWithInstances("before update", 3)));
  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  // 36 characters of UUID and 4 of ".zob".
  ASSERT_EQ(names[0].size(), 36u + 4u);
  EXPECT_TRUE(names[0].ends_with(".zob"));
  std::string uuid = names[0].substr(0, 36);
  EXPECT_TRUE(catalogue::IsCanonicalUUID(uuid));

  std::string path = configuration.BackupPath + "/" + names[0];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = stored(names[0]);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would stop after three bytes. Comparing fixed bytes also shows that the header carries no
  // varying time or file name.
  EXPECT_EQ(content.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  auto plain = protomodel::GzipDecompress(content);
  ASSERT_TRUE(plain);
  proto::BackupFile file;
  ASSERT_TRUE(file.ParseFromString(*plain));
  // Three, from the message, although the entry claimed 99.
  EXPECT_EQ(file.instances_count(), 3u);
  EXPECT_EQ(file.backup().instances_size(), 3);
  EXPECT_EQ(file.name(), "before update");

  auto list = service().ListLocalBackups();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const BackupBase& base = (*list)[0];
  EXPECT_EQ(base.UUID, uuid);
  EXPECT_EQ(base.Type, "local");
  EXPECT_EQ(base.Name, "before update");
  EXPECT_EQ(base.Instances, 3);
  EXPECT_EQ(base.BackupSchema, "v1.0");
  EXPECT_EQ(base.FirmwareVersion, "1.2.3");
  // The listing takes its time from the file, down to the nanosecond, and not from the fixture's
  // clock.
  EXPECT_EQ(base.Timestamp, Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

  auto opened = service().OpenLocalBackup(uuid);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Backup->wlan().password(), "passphrase");
  auto file2 = service().GetLocalBackupFile(uuid);
  ASSERT_TRUE(file2);
  // The handle gives the file as stored, still compressed; 1 << 20 is a reading limit of 1 MiB,
  // well above this file's size.
  EXPECT_EQ(*file2->ReadAll(1 << 20), content);
}

// A null message is stored as a missing field and comes back as an empty message, not as null.
TEST_F(LocalBackupsTest, EntryWithoutMessageStoresAnEmptyBackup) {
  BackupEntry entry;
  entry.Name = "empty";
  ASSERT_TRUE(service().StoreLocalBackup(entry));
  auto opened = service().OpenLocalBackup(files()[0].substr(0, 36));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->Backup);
  EXPECT_EQ(opened->Backup->ByteSizeLong(), 0u);
  EXPECT_EQ(opened->Name, "empty");
}

TEST_F(LocalBackupsTest, ListSkipsOtherFilesAndWarnsOfBrokenOnes) {
  service();
  // A file without the suffix is passed over, so the list is empty and still a success.
  write("checksum", "[1,2]");
  auto empty = service().ListLocalBackups();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Stored in the order c, a, with b broken. Sorted by UUID the listing must give a ("first") and
  // then c ("third"), which differs from the order of storing.
  std::vector<std::string> uuids = {"c0000000-0000-4000-8000-000000000000",
                                    "a0000000-0000-4000-8000-000000000000",
                                    "b0000000-0000-4000-8000-000000000000"};
  // Two valid files under known names, a third that is no gzip stream.
  auto storeAs = [this](const std::string& uuid, const std::string& name) {
    // A second service over the same directory, with its identifier fixed. Changing the copy of
    // the dependencies leaves the shared service() as it is.
    auto d = deps();
    d.newUUID = [uuid] { return Result<std::string>(uuid); };
    BackupServiceImpl svc(configuration, d);
    ASSERT_TRUE(svc.StoreLocalBackup(entryWithInstances(name, 1)));
  };
  storeAs(uuids[0], "third");
  storeAs(uuids[1], "first");
  write(uuids[2] + ".zob", "not a gzip stream");
  write(".zob", "");
  write("notes.txt", "");
  // Created just before the listing whose warnings are counted below.
  zorian::testing::CapturedLog log;

  auto list = service().ListLocalBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "first");
  EXPECT_EQ((*list)[1].Name, "third");
  EXPECT_EQ(log.Count("cannot open backup: " + uuids[2]), 1);
  EXPECT_EQ(log.Count("cannot open backup: "), 2);  // and the file named ".zob"
}

TEST_F(LocalBackupsTest, MissingDirectoryFailsTheListing) {
  service();
  // The directory was made when the service was constructed, and storing does not make it again,
  // so both calls fail.
  fs::remove_all(configuration.BackupPath);
  EXPECT_FALSE(service().ListLocalBackups());
  EXPECT_FALSE(service().StoreLocalBackup(entryWithInstances("x", 0)));
}

// Whether an identifier is malformed or merely has no file, opening and removing must answer
// ErrNotFound, and the planted files must survive.
TEST_F(LocalBackupsTest, MissingOrHostileIdentifiersAreNotFoundAndTouchNothing) {
  service();
  // Lies beside the backup directory, exactly where the identifier "../victim" would lead if it
  // were joined to the path with the suffix added.
  std::string victim = configuration.BackupPath + "/../victim.zob";
  std::ofstream(victim) << "keep";
  // This file does exist, but the x makes its name no valid UUID. Not found must therefore come
  // from the check of the identifier and not from a failed open.
  write("a0000000-0000-4000-8000-00000000000x.zob", "x");
  const char* ids[] = {"a0000000-0000-4000-8000-000000000000",  // well formed, no file
                       "../victim",
                       "../victim.zob",
                       "a0000000-0000-4000-8000-00000000000x",
                       "",
                       "/etc/passwd",
                       "a0000000-0000-4000-8000-000000000000/.."};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    auto opened = service().OpenLocalBackup(id);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(is(opened.error(), ErrNotFound)) << opened.error().message();
    auto removed = service().RemoveLocalBackup(id);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(is(removed.error(), ErrNotFound));
    EXPECT_FALSE(service().GetLocalBackupFile(id));
    EXPECT_FALSE(service().RestoreLocalBackup(id));
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(configuration.BackupPath + "/a0000000-0000-4000-8000-00000000000x.zob"));
  auto missing = service().OpenLocalBackup("a0000000-0000-4000-8000-000000000000");
  // The system's text in the message shows that a well-formed identifier got as far as the open
  // call.
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST_F(LocalBackupsTest, RemoveDeletesTheFile) {
  ASSERT_TRUE(service().StoreLocalBackup(entryWithInstances("x", 0)));
  std::string uuid = files()[0].substr(0, 36);
  ASSERT_TRUE(service().RemoveLocalBackup(uuid));
  EXPECT_TRUE(files().empty());
}

TEST_F(LocalBackupsTest, FailedStoreLeavesNoFile) {
  // Set before the first service() call, which passes it on. The directory still gets made, so
  // files() can list it.
  newUUID = [] { return Result<std::string>(fail("no randomness")); };
  auto st = service().StoreLocalBackup(entryWithInstances("x", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no randomness");
  EXPECT_TRUE(files().empty());

  // A backup path that names a plain file cannot hold backups (modes would
  // not stop root).
  configuration.BackupPath += "-file";
  std::ofstream(configuration.BackupPath) << "";
  newUUID = nullptr;
  // A separate service, because the fixture's was already built with the old path. Construction
  // goes through even though the path is a plain file; the store is what fails, and the file keeps
  // its size of 0.
  BackupServiceImpl blocked(configuration, deps());
  EXPECT_FALSE(blocked.StoreLocalBackup(entryWithInstances("x", 1)));
  EXPECT_EQ(fs::file_size(configuration.BackupPath), 0u);
}

TEST_F(LocalBackupsTest, CreateAndStoreStoresNothingWhenCreationFails) {
  // Makes CreateFullBackup fail, so the error must come back unchanged and the store step must not
  // run.
  ON_CALL(auth, GetUsers()).WillByDefault(Return(fail("users unreadable")));
  auto st = service().CreateAndStoreLocalBackup("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "users unreadable");
  EXPECT_TRUE(files().empty());

  // The newer default replaces the failing one, and the same service then succeeds.
  ON_CALL(auth, GetUsers()).WillByDefault(Return(std::vector<model::User>{}));
  ASSERT_TRUE(service().CreateAndStoreLocalBackup("nightly"));
  auto list = service().ListLocalBackups();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Name, "nightly");
  EXPECT_EQ((*list)[0].FirmwareVersion, "1.2.3");
}

TEST_F(LocalBackupsTest, RestoreFromLocalFileAndFromUpload) {
  auto entry = entryWithInstances("x", 0);
  // A recognisable value that has to arrive at ConfigureLan, which shows that the stored content
  // is what gets restored.
  entry.Backup->mutable_lan()->set_ip_address("10.1.1.1");
  ASSERT_TRUE(service().StoreLocalBackup(entry));
  std::string uuid = files()[0].substr(0, 36);

  // Twice: once for the restore by identifier and once for the upload.
  EXPECT_CALL(system, PerformFactoryReset()).Times(2).WillRepeatedly(Return(ok()));
  EXPECT_CALL(network, ConfigureLan(::testing::Field(&NetworkLanConfig::IPAddress, "10.1.1.1")))
      .Times(2)
      .WillRepeatedly(Return(ok()));
  ASSERT_TRUE(service().RestoreLocalBackup(uuid));
  // The bytes of a stored file serve directly as an upload, since both go through the same
  // decoding.
  std::istringstream upload(stored(files()[0]));
  ASSERT_TRUE(service().RestoreLocalBackupFromFile(upload));
}

TEST_F(LocalBackupsTest, BadUploadsFailBeforeAnyReset) {
  ASSERT_TRUE(service().StoreLocalBackup(entryWithInstances("x", 2)));
  std::string good = stored(files()[0]);
  // A valid gzip stream whose content is no protobuf message, so decompression succeeds and the
  // parse has to refuse it.
  auto garbage = protomodel::GzipCompress("\xff\xff\xff garbage", protomodel::GzipHeader{});
  EXPECT_CALL(system, PerformFactoryReset()).Times(0);
  // Besides empty and plain text input there is a stream cut in half, and one whose last 3 bytes
  // are replaced. Those belong to the length that ends a gzip stream, so the damage shows only
  // after the data has been inflated.
  const std::string cases[] = {"", "not gzip at all", good.substr(0, good.size() / 2),
                               good.substr(0, good.size() - 3) + "zzz", *garbage};
  for (const auto& input : cases) {
    std::istringstream upload(input);
    EXPECT_FALSE(service().RestoreLocalBackupFromFile(upload));
  }
}

}  // namespace
}  // namespace zorian::service::backups
