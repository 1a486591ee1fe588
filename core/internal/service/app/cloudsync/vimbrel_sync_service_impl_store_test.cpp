// The cloud synchronisation against a private MariaDB database and the fake
// cloud, through the real cloud client with the simulated chip's identity.

#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/internal/identity/emulated_auth_device.h"
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/captured_log.h"

namespace zorian::service::cloudsync {
namespace {

using namespace std::chrono_literals;
using zorian::testing::CloudAnswer;
using zorian::testing::FakeCloud;

// The simulated chip's file serves both sides of each test: the fake cloud is set up from it, and
// the client signs with the device read from it.
const std::string kChipFile =
    std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/simulated-chip.json";

// The service's clock always returns this moment, so expected statuses can name their timestamp
// exactly.
const Time kFirstAsked = Time::FromUnix(1'700'000'000);

// Tests drive the service either by calling RunCycle themselves, which needs no waiting, or by
// starting the scheduler and waiting for requests to reach the fake cloud. Results are then
// checked on both sides: what the cloud received and what the database still lists as not synced.
class VimbrelSyncTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the code
    // below would go on and dereference a db_ that may not exist.
    if (HasFatalFailure()) return;
    auto options = zorian::testing::DeviceOfChipFile(kChipFile);
    ASSERT_TRUE(options);
    cloud_ = std::make_unique<FakeCloud>(*options);
    ASSERT_TRUE(cloud_->Start());
    http_ = httpclient::NewClient(cloud::VimbrelClientImpl::HttpOptions());
    client_ = std::make_unique<cloud::VimbrelClientImpl>(
        *http_, device_,
        cloud::VimbrelClientImpl::Options{.vimbrelURL = cloud_->BaseURL(),
                                          .serialNumber = options->serialNumber});
    // With an hour between cycles the timer plays no part within a test, and nothing is started
    // here. Tests that need the scheduler start it themselves.
    service_ = makeService(1h);
  }
  void TearDown() override {
    // The service was built on *db_, so it goes before the base class takes the database down.
    service_.reset();
    AccessorTest::TearDown();
  }

  // A test replaces service_ with the result to get another interval. Database, client and fake
  // cloud stay the same, so rows and recorded requests carry over.
  std::unique_ptr<VimbrelSyncServiceImpl> makeService(std::chrono::milliseconds interval) {
    return std::make_unique<VimbrelSyncServiceImpl>(
        *db_, *client_,
        VimbrelSyncServiceImpl::Options{.interval = interval, .now = [] { return kFirstAsked; }});
  }

  // Writes straight to the database, past the service, so no scheduler is woken. Row i has the old
  // version "1.i" and a timestamp i seconds after kFirstAsked, which lets a report be traced back
  // to its row.
  void addFirmwareRows(int n) {
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(db_->AddFirmwareUpdateLog({.Timestamp = Time::FromUnix(1'700'000'000 + i),
                                             .Repository = "stable",
                                             .OldVersion = "1." + std::to_string(i),
                                             .NewVersion = "2.0"}));
    }
  }
  // The "oldVersion" of every firmware report the cloud received, in order.
  std::vector<std::string> firmwareReports() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_->Requests("POST", "/device/fw-updated"))
      out.push_back(nlohmann::json::parse(r.body)["oldVersion"]);
    return out;
  }
  // Reads the record from the database rather than through the service, so a test can tell what
  // was saved from what GetActivationStatus answers. It uses EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  model::VimbrelActivationStatus stored() {
    auto record = db_->GetVimbrelActivationState();
    EXPECT_TRUE(record) << record.error().message();
    return record ? record->Params : model::VimbrelActivationStatus{};
  }

  hardwareauth::EmulatedAuthDevice device_ = *zorian::testing::SigningDeviceOfChipFile(kChipFile);
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<httpclient::Client> http_;
  // Declared after http_ and device_, which it is built on, so it is destroyed before them.
  std::unique_ptr<cloud::VimbrelClientImpl> client_;
  std::unique_ptr<VimbrelSyncServiceImpl> service_;
};

// The template step posts even with nothing to send, while the firmware and activation steps stay
// silent. The accepted token shows that the simulated chip's identity passes the cloud's check.
TEST_F(VimbrelSyncTest, EmptyBacklogsSendOneEmptyArrayAndNothingElse) {
  service_->RunCycle();
  auto requests = cloud_->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/template/sync-state", requests[0].path);
  EXPECT_EQ("[]\n", requests[0].body);
  EXPECT_TRUE(requests[0].tokenAccepted);
}

TEST_F(VimbrelSyncTest, TemplateStatesAreSentTogetherAndMarkedOnceAccepted) {
  for (const char* uuid :
       {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002"}) {
    // The ID and IsSynced given here must not be taken over: both reports share ID 99 and claim to
    // be synced, yet two unsynced rows are expected below.
    ASSERT_TRUE(service_->ReportInstanceStatus({.ID = 99,
                                                .TemplateUUID = uuid,
                                                .NewState = "CREATED",
                                                .Timestamp = kFirstAsked,
                                                .IsSynced = true}));
  }
  // The first cycle is refused and the second accepted. The third has nothing left to upload.
  cloud_->Script("POST", "/template/sync-state", {{500, "later"}, {200, "{}"}});
  zorian::testing::CapturedLog log;
  service_->RunCycle();
  EXPECT_EQ(1, log.Count("vimbrelsync: could not upload template states from backlog: "
                         "vimbrel: request error: 500, later"));
  // A refused upload marks nothing, so the next cycle sends the same two states again, with an
  // identical body.
  EXPECT_EQ(2u, db_->GetTemplateStateChangesNotSynced()->size());
  // No device token in the log: every one begins with the base64 of '{"'.
  EXPECT_EQ(0, log.Count("eyJ"));
  service_->RunCycle();
  service_->RunCycle();
  auto bodies = cloud_->Requests("POST", "/template/sync-state");
  ASSERT_EQ(3u, bodies.size());
  EXPECT_EQ(2u, nlohmann::json::parse(bodies[0].body).size());
  EXPECT_EQ(bodies[0].body, bodies[1].body);
  EXPECT_EQ("[]\n", bodies[2].body);
  EXPECT_TRUE(db_->GetTemplateStateChangesNotSynced()->empty());
}

TEST_F(VimbrelSyncTest, ARefusedFirmwareRowResendsTheEarlierOnesUntilAllAreAccepted) {
  addFirmwareRows(3);
  cloud_->Script("POST", "/device/fw-updated",
                 {{200, "{}"}, {500, "no"}, {200, "{}"}, {500, "no"}, {200, "{}"}});
  service_->RunCycle();
  service_->RunCycle();
  // Row 1.1 has been accepted twice by now and still counts as not synced.
  EXPECT_EQ(3u, db_->GetFirmwareUpdateLogsNotSynced()->size());
  service_->RunCycle();
  EXPECT_EQ((std::vector<std::string>{"1.1", "1.2", "1.1", "1.2", "1.1", "1.2", "1.3"}),
            firmwareReports());
  EXPECT_TRUE(db_->GetFirmwareUpdateLogsNotSynced()->empty());
  // With every row marked, a fourth cycle adds no report and the count stays at 7.
  service_->RunCycle();
  EXPECT_EQ(7u, firmwareReports().size());
}

// The steps build on one another: each starts from the status the step before it left, so their
// order matters.
TEST_F(VimbrelSyncTest, ActivationFollowsTheCloudsAnswersExceptNotActivated) {
  auto fresh = service_->GetActivationStatus();
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Before any request the status carries a zero time. Once activation has been asked for, it
  // carries the time of the clock.
  EXPECT_EQ((model::VimbrelActivationStatus{false, false, "NOT_ACTIVATED", Time()}), *fresh);
  // Never asked for: a cycle does not ask the cloud.
  service_->RunCycle();
  EXPECT_TRUE(cloud_->Requests("POST", "/device/activate").empty());

  // A 403 is read as an answer, not as a failure: ALREADY_ACTIVATED is stored as ACTIVATED. A
  // later cycle asks again even then, which is how the refusal in the second step replaces it. The
  // last two steps expect the refusal to stay.
  struct Step {
    const char* name;
    CloudAnswer answer;
    model::VimbrelActivationStatus expected;
  } steps[] = {
      {"already activated",
       {403, R"({"activationStatus":"ALREADY_ACTIVATED"})"},
       {true, true, "ACTIVATED", kFirstAsked}},
      {"refused later",
       {201, R"({"activationStatus":"ACTIVATION_REFUSED"})"},
       {true, true, "ACTIVATION_REFUSED", kFirstAsked}},
      {"not activated changes nothing",
       {200, R"({"activationStatus":"NOT_ACTIVATED"})"},
       {true, true, "ACTIVATION_REFUSED", kFirstAsked}},
      {"a failing cloud changes nothing",
       {500, "down"},
       {true, true, "ACTIVATION_REFUSED", kFirstAsked}},
  };
  bool first = true;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    cloud_->Script("POST", "/device/activate", {s.answer});
    // Only the first step asks through ActivateZorian. From then on a cycle asks by itself, which
    // it did not do before.
    if (first) {
      ASSERT_TRUE(service_->ActivateZorian());
      first = false;
    } else {
      service_->RunCycle();
    }
    EXPECT_EQ(s.expected, stored());
    EXPECT_EQ(s.expected, *service_->GetActivationStatus());
  }
}

// The record keeps the time of the request although the cloud failed, so it differs from the zero
// time of a status never asked for. The error text joins the service's prefix to the client's own
// message.
TEST_F(VimbrelSyncTest, AnActivationTheCloudFailsKeepsTheFirstRecord) {
  cloud_->Script("POST", "/device/activate", {{502, "bad gateway"}});
  auto st = service_->ActivateZorian();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      "could not update activation state in vimbrel: vimbrel non 200/201/403 response: bad gateway",
      st.error().message());
  EXPECT_EQ((model::VimbrelActivationStatus{false, false, "NOT_ACTIVATED", kFirstAsked}), stored());
}

TEST_F(VimbrelSyncTest, RestoredActivationIsStored) {
  // The time lies well before the service's clock, so the comparison fails if restoring stamps the
  // record anew.
  model::VimbrelActivationStatus restored{true, true, "ACTIVATED", Time::FromUnix(1'600'000'000)};
  ASSERT_TRUE(service_->RestoreActivation(restored));
  EXPECT_EQ(restored, stored());
}

// The interval is an hour, so the second cycle can only come from the firmware report.
TEST_F(VimbrelSyncTest, TheTaskRunsAtOnceAndAFirmwareReportWakesIt) {
  service_ = makeService(1h);
  service_->StartVimbrelScheduler();
  service_->StartVimbrelScheduler();  // already running: nothing
  ASSERT_TRUE(cloud_->WaitForRequests("POST", "/template/sync-state", 1));
  ASSERT_TRUE(service_->ReportFirmwareUpgrade("stable", "1.0", "1.1"));
  ASSERT_TRUE(cloud_->WaitForRequests("POST", "/device/fw-updated", 1, 10s));
  // The report may already go out with the first cycle if that is still running. Waiting for the
  // second template upload proves that the wake started another cycle.
  ASSERT_TRUE(cloud_->WaitForRequests("POST", "/template/sync-state", 2));
  service_->StopVimbrelScheduler();
  // Exactly two cycles ran; a second task from the repeated start would have added uploads.
  EXPECT_EQ(2u, cloud_->Requests("POST", "/template/sync-state").size());
  EXPECT_TRUE(db_->GetFirmwareUpdateLogsNotSynced()->empty());

  // Stopped: a report is stored, wakes nothing and does not wait.
  ASSERT_TRUE(service_->ReportFirmwareUpgrade("stable", "1.1", "1.2"));
  // Gives a wrongly woken task time to send something before the counts are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(1u, cloud_->Requests("POST", "/device/fw-updated").size());
  EXPECT_EQ(1u, db_->GetFirmwareUpdateLogsNotSynced()->size());
  service_->StopVimbrelScheduler();  // not running: nothing
}

// The first cycle starts at once and nothing is reported, so the second and third uploads must
// come from the 50 ms timer.
TEST_F(VimbrelSyncTest, TheIntervalStartsTheNextCycle) {
  service_ = makeService(50ms);
  service_->StartVimbrelScheduler();
  EXPECT_TRUE(cloud_->WaitForRequests("POST", "/template/sync-state", 3));
  service_->StopVimbrelScheduler();
}

TEST_F(VimbrelSyncTest, AStopWaitsForTheRunningCycle) {
  // The delay holds the cycle in its template step, so the stop below arrives while the firmware
  // step is still to come.
  cloud_->Script("POST", "/template/sync-state", {{.status = 200, .body = "{}", .delay = 500ms}});
  addFirmwareRows(1);
  service_->StartVimbrelScheduler();
  ASSERT_TRUE(cloud_->WaitForRequests("POST", "/template/sync-state", 1));
  service_->StopVimbrelScheduler();
  // The cycle ended with its firmware step.
  EXPECT_EQ(1u, cloud_->Requests("POST", "/device/fw-updated").size());
}

}  // namespace
}  // namespace zorian::service::cloudsync
