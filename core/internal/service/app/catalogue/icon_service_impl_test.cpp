/*
 * Runs the icon service against a store and a throwaway icons directory, and checks both sides of
 * its work after a call: the rows of the icon table and the files on disk. UUIDs come from a
 * counting source, so the first generated name is known in advance. Several tests break one step
 * on purpose, by a failing stream, a dropped table or a missing directory, and then look at what
 * the other side holds. Together they pin the order of an import: check the UUID, look up the row,
 * replace the file, then write the row.
 */
#include "core/internal/service/app/catalogue/icon_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/internal/embedded/embedded_files.h"
#include "core/internal/service/app/archives/template_archive_service_impl.h"
#include "core/internal/service/app/catalogue/catalogue_test_support.h"
#include "core/internal/service/errors.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::catalogue {
namespace {

namespace fs = std::filesystem;
using model::Icon;
using model::IconTags;
using storage::ErrNoRows;
using ::testing::HasSubstr;
using testsupport::CountingUuids;

// One UUID in its two forms: with dashes as rows hold it, and without dashes plus ".png" as its
// file is named. Change both together, since tests plant the file under one and look the icon up
// by the other.
constexpr const char* kKnown = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kKnownFile = "0f8fad5bd9cb469fa16570867728950e.png";

// Plants a file without going through the service, replacing whatever the path held before.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A stream whose buffer fails after handing out a few bytes.
class BrokenBuf : public std::streambuf {
 protected:
  // The first call hands out four bytes and the next one throws, so the failure comes after a copy
  // has begun and not before its first byte. That is the case in which a partly written file could
  // be left behind.
  int_type underflow() override {
    if (served_) throw std::runtime_error("device unplugged");
    served_ = true;
    setg(data_, data_, data_ + 4);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = {'P', 'N', 'G', '!'};
  bool served_ = false;
};

// Gives each test its own icons directory next to the store that the base class opens, and removes
// it afterwards.
class IconServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/catalogue-icons-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Outside the icons directory: must never be written by a refused name.
    outside_ = dir_.parent_path() / (dir_.filename().string() + "-outside");
    fs::create_directories(outside_);
    // The service draws its UUIDs from uuids_, so a test can set uuids_.broken later and the
    // running service sees it.
    service_ = std::make_unique<IconServiceImpl>(*db_, dir_.string(), uuids_.Source());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    AccessorTest::TearDown();
  }

  // Names of the files in the icons directory.
  std::set<std::string> files() const {
    std::set<std::string> out;
    // Subdirectories and temporary files are listed too, so comparing the whole set also shows
    // that nothing extra was left behind.
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_, outside_;
  CountingUuids uuids_;
  std::unique_ptr<IconServiceImpl> service_;
};

TEST_F(IconServiceTest, AddIconStoresTheBytesUnderTheUuidWithoutDashes) {
  // The length is given so that exactly three bytes are stored. The first is not valid text, which
  // shows that the image is copied as raw bytes.
  std::istringstream image(std::string("\x89PN", 3));
  auto uuid = service_->AddIcon(image, "lamp", IconTags({"light", "ceiling"}));
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_EQ(*uuid, "00000000-0000-4000-8000-000000000001");

  const std::string fileName = "00000000000040008000000000000001.png";
  EXPECT_EQ(files(), std::set<std::string>{fileName});
  EXPECT_EQ(utils::ReadFile(dir_ / fileName).value_or(""), std::string("\x89PN", 3));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / fileName).c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0644. A rename keeps the mode of the temporary file, so a narrower mode there would
  // show up here.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto row = db_->GetIconByUUID(*uuid);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row, (Icon{.UUID = *uuid,
                        .Name = "lamp",
                        .Path = fileName,
                        .Tags = IconTags({"light", "ceiling"}),
                        .IsLocal = true}));
}

TEST_F(IconServiceTest, AddIconWithRandomUuidsNamesFilesBy32HexDigits) {
  // Built without a UUID source, so it uses the default random one and not the counting one of the
  // fixture.
  IconServiceImpl real(*db_, dir_.string());
  std::istringstream image("abc");
  auto uuid = real.AddIcon(image, "x", IconTags::Empty());
  ASSERT_TRUE(uuid) << uuid.error().message();
  EXPECT_TRUE(IsCanonicalUUID(*uuid));
  const auto names = files();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  // 32 hex digits and the four characters of ".png" make 36.
  ASSERT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(32), ".png");
  // The first character that is not a lower-case hex digit must be the dot at index 32, which
  // rules out dashes and capitals in one check.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(name, IconFileName(*uuid));
}

TEST_F(IconServiceTest, AddIconFailuresWriteNoRow) {
  // The store's schema brings icon rows of its own, so the test compares the rows before and after
  // instead of expecting none.
  const auto shipped = db_->GetIcons();
  ASSERT_TRUE(shipped);
  {
    SCOPED_TRACE("no uuid");
    uuids_.broken = true;
    std::istringstream image("abc");
    auto uuid = service_->AddIcon(image, "x", {});
    ASSERT_FALSE(uuid);
    // The source has to work again, or the cases below would stop at the UUID and never reach the
    // copy they are about.
    uuids_.broken = false;
  }
  {
    SCOPED_TRACE("stream fails");
    std::istream image(new BrokenBuf);
    auto uuid = service_->AddIcon(image, "x", {});
    // An istream does not own its buffer, so the test frees it, and does so before the assertion
    // that could leave the function early.
    delete image.rdbuf();
    ASSERT_FALSE(uuid);
    EXPECT_THAT(uuid.error().message(), HasSubstr("device unplugged"));
  }
  {
    SCOPED_TRACE("directory missing");
    // The directory is never created. The service must report that and not make it.
    IconServiceImpl elsewhere(*db_, (dir_ / "missing").string(), uuids_.Source());
    std::istringstream image("abc");
    auto uuid = elsewhere.AddIcon(image, "x", {});
    ASSERT_FALSE(uuid);
    EXPECT_THAT(uuid.error().message(), HasSubstr("No such file or directory"));
  }
  // Covers all three failures at once: no image, no temporary file, and no "missing" directory,
  // which would be listed here as well.
  EXPECT_TRUE(files().empty());
  auto rows = db_->GetIcons();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, *shipped);
}

// AddIcon writes the file first and the row second. If the insert fails, an image without a row
// stays behind, under the first UUID of the counting source; the reverse order could leave a row
// that points at no file.
TEST_F(IconServiceTest, AFailedInsertKeepsTheFileAndReportsTheError) {
  Sql("DROP TABLE icon");
  std::istringstream image("abc");
  auto uuid = service_->AddIcon(image, "x", {});
  ASSERT_FALSE(uuid);
  EXPECT_EQ(files(), std::set<std::string>{"00000000000040008000000000000001.png"});
}

// Walks ImportIcon through new, stored and malformed UUIDs, with and without overwrite. The result
// is true when a stored icon was replaced and false when a new one was added.
TEST_F(IconServiceTest, ImportIcon) {
  enum class Want { Ok, AlreadyExists, InvalidUuid };
  struct Case {
    const char* name;
    std::string uuid;
    bool stored;  // kKnown is stored (as a local icon) with the file "old image bytes"
    bool overwrite;
    Want want;
    bool wantUpdated;
    bool wantLocal;
    std::string wantFile;  // content of the file named by the uuid afterwards; "" none
  };
  const std::string newUuid = "11111111-2222-4333-8444-555555555555";
  // The refused UUIDs each miss the canonical form in their own way. The one with a slash has the
  // right length of 36, so a length check alone would let it through. The one without dashes would
  // lead to the same file name as kKnown, so two different UUIDs could claim one image.
  const Case cases[] = {
      {"new uuid is stored as not local", newUuid, false, false, Want::Ok, false, false, "new"},
      {"new uuid with overwrite", newUuid, false, true, Want::Ok, false, false, "new"},
      {"stored uuid without overwrite", kKnown, true, false, Want::AlreadyExists, false, true,
       "old image bytes"},
      {"stored uuid with overwrite: shorter image replaces all, local flag kept", kKnown, true,
       true, Want::Ok, true, true, "new"},
      {"upper-case uuid", "0F8FAD5B-D9CB-469F-A165-70867728950F", false, false, Want::Ok, false,
       false, "new"},
      {"path climbing", "../x", false, true, Want::InvalidUuid, false, false, ""},
      {"climbing dressed as a uuid", "../../../../tmp/aaaa-bbbb-cccc-dddddddd", false, true,
       Want::InvalidUuid, false, false, ""},
      {"slash inside", "0f8fad5b-d9cb-469f-a165/70867728950e", false, true, Want::InvalidUuid,
       false, false, ""},
      {"empty", "", false, true, Want::InvalidUuid, false, false, ""},
      {"no dashes", "0f8fad5bd9cb469fa16570867728950e", false, true, Want::InvalidUuid, false,
       false, ""},
      {"free text", "lamp", false, false, Want::InvalidUuid, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the shipped rows too, which is why the refused cases can demand an empty table.
    Sql("DELETE FROM icon");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    if (c.stored) {
      ASSERT_TRUE(db_->AddIcon({.UUID = kKnown,
                                .Name = "old",
                                .Path = kKnownFile,
                                .Tags = IconTags({"old"}),
                                .IsLocal = true}));
      writeFile(dir_ / kKnownFile, "old image bytes");
    }
    const auto before = files();

    // Three bytes against the fifteen of "old image bytes". Writing over the old file in place
    // without truncating it would leave "new image bytes", so the content check below catches
    // that.
    std::istringstream image("new");
    auto updated =
        service_->ImportIcon(image, c.uuid, "imported", IconTags({"a", "b"}), c.overwrite);

    switch (c.want) {
      case Want::Ok: {
        ASSERT_TRUE(updated) << updated.error().message();
        EXPECT_EQ(*updated, c.wantUpdated);
        auto row = db_->GetIconByUUID(c.uuid);
        ASSERT_TRUE(row) << row.error().message();
        EXPECT_EQ(row->Name, "imported");
        EXPECT_EQ(row->Tags, IconTags({"a", "b"}));
        // The row must name the file that was written, whatever path it held before.
        EXPECT_EQ(row->Path, IconFileName(c.uuid));
        EXPECT_EQ(row->IsLocal, c.wantLocal);
        EXPECT_EQ(utils::ReadFile(dir_ / IconFileName(c.uuid)).value_or(""), c.wantFile);
        EXPECT_EQ(files().size(), 1u);  // no temporary file left behind
        break;
      }
      case Want::AlreadyExists: {
        ASSERT_FALSE(updated);
        EXPECT_TRUE(is(updated.error(), ErrIconAlreadyExists));
        EXPECT_EQ(updated.error().message(), std::string("icon already exists: ") + kKnown);
        // The refusal comes before the file is touched: same set of files, same old image, same
        // old row.
        EXPECT_EQ(files(), before);
        EXPECT_EQ(utils::ReadFile(dir_ / kKnownFile).value_or(""), c.wantFile);
        auto row = db_->GetIconByUUID(kKnown);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Name, "old");
        break;
      }
      case Want::InvalidUuid: {
        ASSERT_FALSE(updated);
        // A malformed UUID must be told apart from a duplicate, since only the duplicate can be
        // solved by asking for overwrite.
        EXPECT_FALSE(is(updated.error(), ErrIconAlreadyExists));
        EXPECT_THAT(updated.error().message(), HasSubstr("invalid icon uuid"));
        EXPECT_EQ(files(), before);
        EXPECT_TRUE(fs::is_empty(outside_));
        EXPECT_EQ(image.tellg(), 0);  // the stream was not even read
        auto rows = db_->GetIcons();
        ASSERT_TRUE(rows);
        EXPECT_TRUE(rows->empty());
        break;
      }
    }
  }
}

// The counterpart of the stored case in ImportIcon, with a row that is not local and names a file
// outside the usual scheme. The import moves the path to the name derived from the UUID but leaves
// the local flag as stored.
TEST_F(IconServiceTest, ImportWithOverwriteKeepsANonLocalFlagToo) {
  ASSERT_TRUE(
      db_->AddIcon({.UUID = kKnown, .Name = "old", .Path = "legacy-name.png", .IsLocal = false}));
  std::istringstream image("new");
  auto updated = service_->ImportIcon(image, kKnown, "renamed", IconTags::Empty(), true);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(*updated);
  auto row = db_->GetIconByUUID(kKnown);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->IsLocal);
  EXPECT_EQ(row->Path, kKnownFile);
  EXPECT_EQ(row->Name, "renamed");
}

// Without the table the lookup itself fails. That must not be read as "no such icon", which would
// go on to write a file for an icon whose state is unknown.
TEST_F(IconServiceTest, ImportReturnsAReadFailureThatIsNotNoRowsAndWritesNoFile) {
  Sql("DROP TABLE icon");
  std::istringstream image("new");
  auto updated = service_->ImportIcon(image, kKnown, "x", {}, true);
  ASSERT_FALSE(updated);
  EXPECT_FALSE(is(updated.error(), ErrNoRows));
  EXPECT_TRUE(files().empty());
}

// The stream fails after four bytes. The old image has to survive whole, which works because the
// new bytes go to a temporary file that is renamed only when complete.
TEST_F(IconServiceTest, AFailedCopyKeepsTheOldImageAndTheRow) {
  ASSERT_TRUE(db_->AddIcon({.UUID = kKnown, .Name = "old", .Path = kKnownFile, .IsLocal = true}));
  writeFile(dir_ / kKnownFile, "old image bytes");
  std::istream image(new BrokenBuf);
  auto updated = service_->ImportIcon(image, kKnown, "new", {}, true);
  delete image.rdbuf();
  ASSERT_FALSE(updated);
  EXPECT_EQ(utils::ReadFile(dir_ / kKnownFile).value_or(""), "old image bytes");
  // Only the old image is listed, so the temporary file was removed after the failure.
  EXPECT_EQ(files(), std::set<std::string>{kKnownFile});
  // The row is updated after the file, so a failed copy leaves the old name as well.
  EXPECT_EQ(db_->GetIconByUUID(kKnown)->Name, "old");
}

// Six threads import the same icon ten times each, 60 imports in all, half of the threads with one
// image and half with the other.
TEST_F(IconServiceTest, ConcurrentImportsOfOneIconNeverMixTheirBytes) {
  // The images differ in both length and byte, so a mix shows either as a wrong size or as a
  // foreign byte. They are large to make overlapping writes likely.
  const std::string a(200'000, 'a');
  const std::string b(70'000, 'b');
  ASSERT_TRUE(db_->AddIcon({.UUID = kKnown, .Name = "n", .Path = kKnownFile, .IsLocal = true}));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::istringstream image(t % 2 ? a : b);
        if (!service_->ImportIcon(image, kKnown, "n", {}, true)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = utils::ReadFile(dir_ / kKnownFile).value_or("");
  // Which import comes last is open, so either image is right as long as it is whole.
  EXPECT_TRUE(content == a || content == b) << content.size();
  EXPECT_EQ(files(), std::set<std::string>{kKnownFile});
}

TEST_F(IconServiceTest, GetIconFile) {
  ASSERT_TRUE(
      db_->AddIcon({.UUID = kKnown, .Name = "lamp", .Path = kKnownFile, .Tags = IconTags({"t"})}));
  writeFile(dir_ / kKnownFile, "image");

  auto found = service_->GetIconFile(kKnown);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Icon.Name, "lamp");
  // The open file reports the full path, built from the icons directory and the stored name.
  EXPECT_EQ(found->File.path(), (dir_ / kKnownFile).string());
  auto bytes = found->File.ReadAll();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "image");
  auto st = found->File.Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 5);

  // Takes the path from the record it is given and opens the file anew, so it reads from the start
  // although the first handle has been read to its end.
  auto direct = service_->GetFileForIcon(found->Icon);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct->ReadAll(), "image");

  auto unknown = service_->GetIconFile("11111111-2222-4333-8444-555555555555");
  ASSERT_FALSE(unknown);
  // Callers of the service test for ErrNotFound, while the text stays that of the store's error.
  EXPECT_TRUE(is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().message(), ErrNoRows.message());

  fs::remove(dir_ / kKnownFile);
  auto missing = service_->GetIconFile(kKnown);
  ASSERT_FALSE(missing);
  // The row is there and only its image is gone. That must not look like an unknown icon, so the
  // error of the file system comes through instead.
  EXPECT_FALSE(is(missing.error(), ErrNoRows));
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

// The store accepts any text as a path, so the check has to happen when the file is opened. Both
// ways in, by UUID and by a record from the caller, must refuse the same paths.
TEST_F(IconServiceTest, StoredPathsThatLeaveTheDirectoryAreRefused) {
  writeFile(outside_ / "secret.png", "secret");
  // The link leads to a file that exists and can be read, so following it would succeed and the
  // test would notice.
  fs::create_symlink(outside_ / "secret.png", dir_ / "link.png");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string outsideName = outside_.filename().string();
  // The name "a..png" is a single component, yet it is refused because it contains two dots in a
  // row. The last entry is a plain name that passes the name check; it fails when opened, because
  // the link is not followed.
  const Case cases[] = {
      {"../" + outsideName + "/secret.png", "invalid icon file path"},
      {outside_.string() + "/secret.png", "invalid icon file path"},
      {"sub/x.png", "invalid icon file path"},
      {"..", "invalid icon file path"},
      {"a..png", "invalid icon file path"},
      {".", "invalid icon file path"},
      {"", "invalid icon file path"},
      {"link.png", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Sql("DELETE FROM icon");
    ASSERT_TRUE(db_->AddIcon({.UUID = kKnown, .Name = "x", .Path = c.path}));
    auto viaUuid = service_->GetIconFile(kKnown);
    ASSERT_FALSE(viaUuid);
    EXPECT_THAT(viaUuid.error().message(), HasSubstr(c.want));
    auto viaRecord = service_->GetFileForIcon({.UUID = kKnown, .Path = c.path});
    ASSERT_FALSE(viaRecord);
    EXPECT_THAT(viaRecord.error().message(), HasSubstr(c.want));
  }
}

TEST_F(IconServiceTest, ReadsForwardToTheStore) {
  Sql("DELETE FROM icon");  // only this test's two rows, without the shipped ones
  const Icon local{
      .UUID = kKnown, .Name = "l", .Path = kKnownFile, .Tags = IconTags({"x"}), .IsLocal = true};
  const Icon cloud{.UUID = "11111111-2222-4333-8444-555555555555",
                   .Name = "c",
                   .Path = "c.png",
                   .Tags = IconTags({"y"}),
                   .IsLocal = false};
  ASSERT_TRUE(db_->AddIcon(local));
  ASSERT_TRUE(db_->AddIcon(cloud));
  auto all = service_->GetIcons();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto locals = service_->GetLocalIcons();
  ASSERT_TRUE(locals);
  ASSERT_EQ(locals->size(), 1u);
  EXPECT_EQ((*locals)[0], local);
  auto one = service_->GetIcon(cloud.UUID);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, cloud);
  // A lookup does not check the form of the UUID. Text that is no UUID is simply not found, unlike
  // in ImportIcon, where it would go on to name a file.
  auto none = service_->GetIcon("nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNotFound));
  EXPECT_EQ(none.error().message(), ErrNoRows.message());
}

// The built-in DALI templates name icons of the catalogue: after the store's
// migrations and the start-up's install, each is a row whose file holds the
// image built into the daemon, so an instance made from them shows them.
TEST_F(IconServiceTest, EveryIconOfTheBuiltinTemplatesIsARowAndAFile) {
  ASSERT_TRUE(service_->InstallBuiltinIconFiles());
  std::set<std::string> named;
  for (const auto& path : embedded::Paths()) {
    // rfind with position 0 can match only at the start, so this keeps just the paths under that
    // directory.
    if (path.rfind("/devices/dali/", 0) != 0) continue;
    SCOPED_TRACE(path);
    auto tmpl = DecodeDeviceTemplate(*embedded::ReadFile(path));
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    auto icons = archives::TemplateIconReferences(*tmpl);
    // A template without icons would make the checks below pass without testing anything.
    EXPECT_FALSE(icons.empty());
    named.insert(icons.begin(), icons.end());
  }
  for (const auto& uuid : named) {
    SCOPED_TRACE(uuid);
    auto icon = service_->GetIconFile(uuid);
    ASSERT_TRUE(icon) << icon.error().message();
    EXPECT_EQ(icon->Icon.Path, IconFileName(uuid));
    // Shipped icons do not count as local ones, so GetLocalIcons must not return them.
    EXPECT_FALSE(icon->Icon.IsLocal);
    auto image = embedded::ReadFile("/icons/" + IconFileName(uuid));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(utils::ReadFile(dir_ / icon->Icon.Path).value_or(""), *image);
    // The eight bytes that open every PNG file, so a placeholder or a damaged image built into the
    // daemon is caught here.
    EXPECT_EQ(image->substr(0, 8), "\x89PNG\r\n\x1a\n");
  }

  // A replaced or removed image is written again at the next start; one
  // that is right is left alone.
  const fs::path replaced = dir_ / IconFileName(*named.begin());
  // First, last and second name of the sorted set. They are three different files only while the
  // templates name at least three icons.
  const fs::path removed = dir_ / IconFileName(*named.rbegin());
  const fs::path kept = dir_ / IconFileName(*std::next(named.begin()));
  writeFile(replaced, "not the image");
  fs::remove(removed);
  // Taken before the second install. Writing the file again, even with the same bytes, would give
  // it a new time.
  const auto keptTime = fs::last_write_time(kept);
  ASSERT_TRUE(service_->InstallBuiltinIconFiles());
  EXPECT_EQ(utils::ReadFile(replaced).value_or(""),
            *embedded::ReadFile("/icons/" + replaced.filename().string()));
  EXPECT_EQ(utils::ReadFile(removed).value_or(""),
            *embedded::ReadFile("/icons/" + removed.filename().string()));
  EXPECT_EQ(fs::last_write_time(kept), keptTime);
}

}  // namespace
}  // namespace zorian::service::catalogue
