// The template repository's cloud side against a private MariaDB database,
// the real archive and catalogue services and the fake cloud, through the
// real cloud client with the simulated chip's identity.

#include "core/internal/service/app/repository/repository_service_impl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/internal/identity/emulated_auth_device.h"
#include "core/internal/service/app/archives/template_archive_service_impl.h"
#include "core/internal/service/app/catalogue/category_service_impl.h"
#include "core/internal/service/app/catalogue/device_service_impl.h"
#include "core/internal/service/app/catalogue/icon_service_impl.h"
#include "core/internal/service/app/catalogue/vendor_service_impl.h"
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/internal/storage/sql_errors.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/captured_log.h"

namespace zorian::service::repository {
namespace {

using namespace std::chrono_literals;
using zorian::testing::BuildCloudArchive;
using zorian::testing::CloudAnswer;
using zorian::testing::FakeCloud;

// Both sides of the connection read this file: the fake cloud takes its options from it and the
// client its signing device and serial number, so the identities match.
const std::string kChipFile =
    std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/simulated-chip.json";
const char* kVendor = "44444444-4444-4444-8444-444444444444";
const char* kTemplateA = "a5555555-5555-4555-8555-555555555555";
const char* kTemplateB = "b5555555-5555-4555-8555-555555555555";

// The brace depth matters to nlohmann: a list of pairs becomes an object, and the extra level
// around it makes "vendors" an array with one element.
std::string vendorsDocument() {
  return nlohmann::json({{"meta", nlohmann::json::object()},
                         {"vendors",
                          {{{"uuid", kVendor},
                            {"name", "Acme"},
                            {"longName", "Acme Lights"},
                            {"countryCode", "PL"},
                            {"logoUrl", ""},
                            {"websiteUrl", ""}}}}})
      .dump();
}

// An update archive with one vendor and, when asked, a template whose
// document cannot be read (a failed entry of the summary).
std::string updateArchive(bool withBrokenTemplate = false) {
  std::vector<zorian::testing::CloudArchiveMember> members = {
      {"templates/", ""},
      {"templates/vendors.json", vendorsDocument()},
      {"templates/categories.json", R"({"meta":{},"categories":{}})"}};
  // Only this document is malformed. The archive itself stays readable, so the run ends as mixed
  // and not as failure.
  if (withBrokenTemplate) {
    members.push_back({std::string("templates/") + kTemplateA + "/", ""});
    members.push_back({std::string("templates/") + kTemplateA + "/template.json", "{not json"});
    members.push_back({std::string("templates/") + kTemplateA + "/icons.json", "[]"});
  }
  return BuildCloudArchive(members);
}

// One update_log row as rows() reads it, reduced to what the tests compare.
struct StoredRow {
  std::string source, trigger, status;
  bool hasFromDate = false;
  bool listsNull = false;  // a summary without lists
};

// Joins the real services to a fresh database and a fake cloud. Tests script the cloud's answers,
// call service_ and then look at the stored rows, the template records and the requests the cloud
// received.
class RepositoryTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so without this check the setup
    // would go on after the base class had failed.
    if (HasFatalFailure()) return;
    // Process ID and test name keep the directories of parallel runs apart.
    scratch_ = ::testing::TempDir() + "/repository_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Downloads and unpacked files have separate directories, so TearDown can check the downloads
    // alone for leftovers.
    std::filesystem::create_directories(scratch_ + "/icons");
    std::filesystem::create_directories(scratch_ + "/downloads");
    std::filesystem::create_directories(scratch_ + "/unpack");
    categories_ = std::make_unique<catalogue::CategoryServiceImpl>(*db_);
    vendors_ = std::make_unique<catalogue::VendorServiceImpl>(*db_);
    devices_ = std::make_unique<catalogue::DeviceServiceImpl>(*db_);
    icons_ = std::make_unique<catalogue::IconServiceImpl>(*db_, scratch_ + "/icons");
    archives_ = std::make_unique<archives::TemplateArchiveServiceImpl>(
        *db_, *categories_, *vendors_, *devices_, *icons_,
        archives::TemplateArchiveOptions{.tempDirectory = scratch_ + "/unpack"});

    auto options = zorian::testing::DeviceOfChipFile(kChipFile);
    ASSERT_TRUE(options);
    cloud_ = std::make_unique<FakeCloud>(*options);
    ASSERT_TRUE(cloud_->Start());
    http_ = httpclient::NewClient(cloud::VimbrelClientImpl::HttpOptions());
    client_ = std::make_unique<cloud::VimbrelClientImpl>(
        *http_, device_,
        cloud::VimbrelClientImpl::Options{.vimbrelURL = cloud_->BaseURL(),
                                          .serialNumber = options->serialNumber,
                                          .tempDirectory = scratch_ + "/downloads"});
    // The lambda reads now_ at each call, so a test moves the service's clock by assigning to
    // now_.
    service_ = std::make_unique<RepositoryServiceImpl>(
        *db_, *archives_, *client_, RepositoryServiceImpl::Options{.now = [this] { return now_; }});
  }
  void TearDown() override {
    // Goes first because its destructor stops the scheduler: no cycle may still be downloading
    // while the directory is checked or the database is taken down.
    service_.reset();
    // Every downloaded archive is gone, whatever became of it.
    if (!scratch_.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(scratch_ + "/downloads"));
      std::filesystem::remove_all(scratch_);
    }
    AccessorTest::TearDown();
  }

  // Reads the table over a connection of its own, bypassing the accessor, to tell null lists in
  // the stored text from empty ones.
  std::vector<StoredRow> rows() {
    std::vector<StoredRow> out;
    auto conn = storage::MariaDbConnection::Open(storage::testsupport::ServerOptions(dbName_));
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    // Ordering by id gives the order of insertion, so rows().back() is the latest run. One null
    // "added" list in any section is enough to set listsNull.
    auto result = (*conn)->Query(
        "SELECT source, `trigger`, status, from_date IS NOT NULL, "
        "CAST(changes AS CHAR) LIKE '%\"added\":null%' FROM update_log ORDER BY id");
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return out;
    for (const auto& r : result->rows)
      out.push_back({*r.Text(0), *r.Text(1), *r.Text(2), *r.Bool(3), *r.Bool(4)});
    return out;
  }
  // `i` counts the automatic update requests of this test from zero; the owner's download uses
  // another path and is not counted.
  nlohmann::json archiveRequest(size_t i) {
    return nlohmann::json::parse(
        cloud_->Requests("POST", "/template/download/as-archive").at(i).body);
  }
  // Stores a local template with status "none", the value tests expect to find again when nothing
  // was written. `committed` decides whether an upload is accepted. Returns 0 when the record
  // could not be added.
  int32_t addTemplate(const std::string& uuid, bool committed) {
    DeviceTemplate t;
    t.SchemaVersion = "1";
    t.TemplateUUID = uuid;
    t.DeviceName = "Meter";
    t.VendorUUID = kVendor;
    // A second template in the same test finds the vendor already stored, so it is added only
    // once.
    if (!db_->GetVendor(kVendor)) {
      EXPECT_TRUE(db_->AddVendor({.UUID = kVendor, .Name = "Acme", .IsLocal = false}));
    }
    auto added = db_->AddDevice({.UUID = uuid,
                                 .Template = t,
                                 .IsLocal = true,
                                 .IsCommitted = committed,
                                 .VimbrelStatus = "none"});
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->ID : 0;
  }
  // Reads the record anew at each call, so it shows what the service has written since. The id
  // must come from a successful addTemplate.
  std::string statusOf(int32_t id) { return db_->GetDeviceByID(id)->VimbrelStatus; }

  std::string scratch_;
  // This is 2023-11-14T22:13:20Z, the text the tests expect as lower bound in the requests.
  Time now_ = Time::FromUnix(1'700'000'000);
  hardwareauth::EmulatedAuthDevice device_ = *zorian::testing::SigningDeviceOfChipFile(kChipFile);
  // Members are destroyed in reverse order of declaration, so each object goes before the ones it
  // was built from. Keep service_ last.
  std::unique_ptr<catalogue::CategoryServiceImpl> categories_;
  std::unique_ptr<catalogue::VendorServiceImpl> vendors_;
  std::unique_ptr<catalogue::DeviceServiceImpl> devices_;
  std::unique_ptr<catalogue::IconServiceImpl> icons_;
  std::unique_ptr<archives::TemplateArchiveServiceImpl> archives_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<cloud::VimbrelClientImpl> client_;
  std::unique_ptr<RepositoryServiceImpl> service_;
};

// Needs no database or cloud, so it stands outside the fixture. The last two rows pin the
// fallback: lower case and the empty text both map to the empty status.
TEST(RepositoryStatesTest, CloudStatesMapOntoLocalStatuses) {
  const std::pair<const char*, const char*> table[] = {
      {"PENDING", "uploaded"},
      {"CHANGE_PENDING", "uploaded"},
      {"MODERATED", "in_moderation"},
      {"IN_TRANSLATION", "in_moderation"},
      {"PUBLISHED", "published"},
      {"ARCHIVED", "archived"},
      {"DELETED", "removed"},
      {"CHANGE_REQUEST", "change_requested"},
      {"published", ""},
      {"", ""},
  };
  for (const auto& [cloud, local] : table) {
    SCOPED_TRACE(cloud);
    EXPECT_EQ(local, LocalStatusOf(cloud));
  }
}

TEST_F(RepositoryTest, AForcedUpdateAsksForEverythingFirstAndSinceTheLastSuccessAfterwards) {
  cloud_->SetUpdateArchive(updateArchive());
  ASSERT_TRUE(service_->ForceRepositoryUpdate());
  // With no earlier run on record the lower bound is missing and the filter is an empty object.
  EXPECT_EQ(nlohmann::json({{"timestamp", nlohmann::json::object()}}), archiveRequest(0));
  EXPECT_EQ("Acme", db_->GetVendor(kVendor)->Name);

  // One hour later. The bound expected below is still the first run's 22:13:20, which shows that
  // it comes from the stored row and not from the clock.
  now_ = Time::FromUnix(1'700'003'600);
  ASSERT_TRUE(service_->ForceRepositoryUpdate());
  EXPECT_EQ(nlohmann::json({{"timestamp", {{"$gte", "2023-11-14T22:13:20Z"}}}}), archiveRequest(1));
  auto stored = rows();
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ("vimbrel", stored[0].source);
  EXPECT_EQ("auto", stored[0].trigger);
  EXPECT_EQ("success", stored[0].status);
  EXPECT_FALSE(stored[0].hasFromDate);
  EXPECT_TRUE(stored[1].hasFromDate);
  auto last = service_->GetLastUpdateDetails();
  ASSERT_TRUE(last);
  // The clock was moved between the runs, so this time can only belong to the second row.
  EXPECT_EQ(now_, last->Timestamp);
}

// Each case must return an error and still add exactly one row. The cases share one database, so
// the rows pile up from case to case.
TEST_F(RepositoryTest, FailedAndMixedUpdatesAreStoredAndReported) {
  struct Case {
    const char* name;
    std::optional<std::string> archive;  // none: the download fails
    CloudAnswer answer;
    std::string status;
    bool listsNull;
  } cases[] = {
      {"download refused", std::nullopt, {500, "down"}, "failure", true},
      {"not JSON where a redirect leads nowhere", std::nullopt, {302, ""}, "failure", true},
      {"hostile archive",
       BuildCloudArchive({{"templates/", ""}, {"../escape", "x"}}),
       {},
       "failure",
       false},
      {"not an archive", std::string("plain text, not tar"), {}, "failure", false},
      {"a template that cannot be read", updateArchive(true), {}, "mixed", false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.archive) {
      // An empty script clears the refusals of earlier cases, so the cloud serves the archive
      // again.
      cloud_->Script("POST", "/template/download/as-archive", {});
      cloud_->SetUpdateArchive(*c.archive);
    } else {
      cloud_->Script("POST", "/template/download/as-archive", {c.answer});
    }
    zorian::testing::CapturedLog log;
    auto st = service_->ForceRepositoryUpdate();
    ASSERT_FALSE(st);
    // Only the start is compared, because the summary after the brace differs between the cases.
    EXPECT_TRUE(
        st.error().message().starts_with("update was not successful (status: " + c.status + "): {"))
        << st.error().message();
    auto stored = rows();
    // Counts along with the cases: one row after the first, five after the last.
    ASSERT_EQ(++n, stored.size());
    EXPECT_EQ(c.status, stored.back().status);
    // Separates the two ways to fail: lists are null when the download failed and empty when the
    // archive arrived but could not be processed.
    EXPECT_EQ(c.listsNull, stored.back().listsNull);
    // TearDown checks this as well, but here a leftover is reported with the name of its case.
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ + "/downloads"));
    EXPECT_EQ(0, log.Count("eyJ")) << "a device token was logged";
  }
  // The path that "../escape" names when resolved against the unpack directory.
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/escape"));
}

TEST_F(RepositoryTest, TheStarterPackIsFetchedOnceBySchedulerCyclesWhateverItsOutcome) {
  // The fetch fails in the first cycle, yet that cycle marks the pack as synced, so the second one
  // returns before asking the cloud.
  cloud_->Script("GET", "/starter", {{503, "busy"}});
  zorian::testing::CapturedLog log;
  service_->RunSchedulerCycle();
  service_->RunSchedulerCycle();
  EXPECT_EQ(1u, cloud_->Requests("GET", "/starter").size());
  auto state = db_->GetVimbrelStarterPackState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->IsSynced);
  EXPECT_EQ(now_, state->SyncedAt);
  // Two updates and one failed starter pack.
  auto stored = rows();
  ASSERT_EQ(3u, stored.size());
  // Each cycle stores its update first, so the order is update, starter pack, update, and index 1
  // is the failed pack.
  EXPECT_EQ("failure", stored[1].status);
  // The states are fetched in both cycles, unlike the pack.
  EXPECT_EQ(2u, cloud_->Requests("GET", "/template/all-states").size());
}

TEST_F(RepositoryTest, AForcedStarterPackStoresNoRowAndLeavesItsState) {
  // The first call succeeds and the second fails; the checks at the end cover both, as neither may
  // leave a row or set the state.
  ASSERT_TRUE(service_->ForceStarterPackUpdate());
  cloud_->Script("GET", "/starter", {{404, "none"}});
  auto st = service_->ForceStarterPackUpdate();
  ASSERT_FALSE(st);
  // A failed fetch reports the empty summary: four sections of five empty lists each.
  EXPECT_EQ(
      "starterpack was not successful (status: failure): {{[] [] [] [] []} {[] [] [] [] []} "
      "{[] [] [] [] []} {[] [] [] [] []}}",
      st.error().message());
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(db_->GetVimbrelStarterPackState()->IsSynced);
}

TEST_F(RepositoryTest, StatesOfAllTemplatesAreApplied) {
  int32_t a = addTemplate(kTemplateA, true);
  int32_t b = addTemplate(kTemplateB, true);
  // The third identifier belongs to no stored template; the two known ones must get their states
  // regardless. SOMETHING_NEW has no local counterpart.
  cloud_->SetTemplateStates({{kTemplateA, "PUBLISHED"},
                             {kTemplateB, "SOMETHING_NEW"},
                             {"c5555555-5555-4555-8555-555555555555", "DELETED"}});
  service_->RunSchedulerCycle();
  EXPECT_EQ("published", statusOf(a));
  // The unknown state replaced the initial "none" with the empty text.
  EXPECT_EQ("", statusOf(b));
}

TEST_F(RepositoryTest, OwnTemplates) {
  int32_t a = addTemplate(kTemplateA, true);
  cloud_->SetOwnerArchive(updateArchive());
  cloud_->SetTemplateStates({{kTemplateA, "MODERATED"}});
  ASSERT_TRUE(service_->SyncMyVimbrelTemplates(FakeCloud::kUserToken));
  EXPECT_EQ("in_moderation", statusOf(a));
  // Own states are requested with the user's token, since the answer depends on who asks.
  EXPECT_EQ(FakeCloud::kUserToken, cloud_->Requests("GET", "/template/owner-states")[0].userToken);
  auto stored = rows();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("manual", stored[0].trigger);
  EXPECT_EQ("success", stored[0].status);

  // A failed download: the error, and no row.
  cloud_->Script("POST", "/template/owner-download/as-archive", {{401, "who?"}});
  auto st = service_->SyncMyVimbrelTemplates("expired");
  ASSERT_FALSE(st);
  EXPECT_EQ("vimbrel response status: 401 Unauthorized, who?", st.error().message());
  // Still the row of the first sync: a refused download is returned as an error before any row is
  // stored.
  EXPECT_EQ(1u, rows().size());

  // The next automatic update asks only for what changed since.
  now_ = Time::FromUnix(1'700'000'500);
  // The clock now stands at 22:21:40, but the bound is 22:13:20, the time of the manual sync: its
  // successful row counts for the automatic update too.
  service_->RunSchedulerCycle();
  EXPECT_EQ(nlohmann::json({{"timestamp", {{"$gte", "2023-11-14T22:13:20Z"}}}}), archiveRequest(0));
}

TEST_F(RepositoryTest, ModeratedTemplatesApplyTheStatesOfAllTemplates) {
  int32_t b = addTemplate(kTemplateB, true);
  cloud_->SetTemplateStates({{kTemplateB, "ARCHIVED"}});
  ASSERT_TRUE(service_->SyncModeratorTemplates(FakeCloud::kUserToken));
  EXPECT_EQ("archived", statusOf(b));
  // The moderator's sync takes the states of all templates, not those of one owner.
  EXPECT_EQ(1u, cloud_->Requests("GET", "/template/all-states").size());

  // Only the states request is scripted to fail, and that alone makes the run a failure.
  cloud_->Script("GET", "/template/all-states", {{500, "<html>"}});
  zorian::testing::CapturedLog log;
  auto st = service_->SyncModeratorTemplates(FakeCloud::kUserToken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("update was not successful (status: failure)"));
  // Unlike a failed download, failed states still leave a row.
  EXPECT_EQ("failure", rows().back().status);
}

// Goes through a draft, a refusal by the cloud and an accepted upload. The status may change only
// after the last.
TEST_F(RepositoryTest, UploadMarksACommittedTemplateUploaded) {
  int32_t draft = addTemplate(kTemplateA, false);
  auto refused = service_->UploadTemplate(draft, FakeCloud::kUserToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("device {} is not commited", draft), refused.error().message());
  EXPECT_EQ("none", statusOf(draft));

  int32_t committed = addTemplate(kTemplateB, true);
  cloud_->Script("POST", "/template/create/by-archive", {{500, "full"}});
  auto full = service_->UploadTemplate(committed, FakeCloud::kUserToken);
  ASSERT_FALSE(full);
  EXPECT_EQ("vimbrel: request error: 500, full", full.error().message());
  // The cloud's refusal is returned before the record is written, so the template can be uploaded
  // again below.
  EXPECT_EQ("none", statusOf(committed));
  cloud_->Script("POST", "/template/create/by-archive", {});
  auto uploaded = service_->UploadTemplate(committed, FakeCloud::kUserToken);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ("uploaded", statusOf(committed));
  auto uploads = cloud_->Uploads();
  // Neither the draft nor the refused attempt counts as an upload.
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ("bundle.zod", uploads[0].fileName);
  EXPECT_NE(std::string::npos, uploads[0].data.find("template.json"));
}

TEST_F(RepositoryTest, TheSchedulerRunsAtOnceAndStopsWhileItWaits) {
  zorian::testing::CapturedLog log;
  service_->StopRepositoryUpdateScheduler();  // not running: nothing
  service_->StartRepositoryUpdateScheduler(1h);
  service_->StartRepositoryUpdateScheduler(1h);  // running: nothing
  // The starter pack is the last cloud request of a cycle, so once it has arrived the scheduler is
  // about to wait.
  ASSERT_TRUE(cloud_->WaitForRequests("GET", "/starter", 1));
  auto start = std::chrono::steady_clock::now();
  service_->StopRepositoryUpdateScheduler();
  // The interval is one hour, so a stop within seconds proves that the wait was interrupted and
  // not sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A single line means a single thread ended: the second start did not launch another.
  EXPECT_EQ(1, log.Count("terminated update scheduler"));
  EXPECT_EQ(1u, cloud_->Requests("POST", "/template/download/as-archive").size());
}

TEST_F(RepositoryTest, TheIntervalCountsFromTheEndOfEachCycle) {
  service_->StartRepositoryUpdateScheduler(50ms);
  // The first request comes at once and the other two after a wait of 50 ms each, so three
  // requests show that the loop repeats.
  EXPECT_TRUE(cloud_->WaitForRequests("POST", "/template/download/as-archive", 3));
  service_->StopRepositoryUpdateScheduler();
}

}  // namespace
}  // namespace zorian::service::repository
