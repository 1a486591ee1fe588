// The cloud client against the fake cloud on loopback: the device token as
// the cloud checks it, every endpoint's statuses and bodies, downloads and
// their files, and the time, redirect and TLS limits.

#include "core/internal/service/app/cloud/vimbrel_client_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/internal/identity/emulated_auth_device.h"
#include <zlib.h>

#include "core/pkg/crypto/aes_gcm.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/pem.h"
#include "core/pkg/jwt/jwt.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/closed_port.h"
#include "test/support/fixed_random.h"

// Checks both ends of an exchange: what the client returns, and what the fake recorded as
// received. A fixture builds the fake and the signing device from one chip file, so the device's
// signatures match the public key the fake holds. Tests then script an answer for a method and
// path, call the client, and compare the result with the recorded requests. Backup tests go one
// step further and open or rebuild the sealed envelope themselves, with the same key the client
// agrees on. A derived fixture puts a TLS proxy before the fake to test certificate trust.
extern char** environ;

namespace zorian::service::cloud {
namespace {

using namespace std::chrono_literals;
using zorian::testing::CloudAnswer;
using zorian::testing::FakeCloud;

// The path starts at the source root that the build passes in as a macro, so the tests find the
// chip file from whatever directory they are started in.
const std::string kChipFile =
    std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/simulated-chip.json";

// Returns one dot-separated part of a token as JSON: 0 is the header, 1 the claims. For "aa.bb.cc"
// and index 1 the loop sets start to 3, the next dot is at 5, and "bb" is decoded. The index must
// lie within the token, since a failed find wraps start back to 0. The signature is raw bytes, not
// JSON, so it can't be read this way.
nlohmann::json segment(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  auto text = crypto::Base64UrlDecode(token.substr(start, end - start));
  return nlohmann::json::parse(*text);
}

// Fixture that gives a test a running fake cloud, an HTTP client with the production limits, a
// signing device and a directory of its own for downloads. Clients are made on demand from
// options(), so a test changes one field and leaves the rest valid.
class VimbrelClientTest : public ::testing::Test {
 protected:
  // The order matters: the chip file yields the options the fake is built from, and the fake must
  // be running before options() asks for its address. The directory name joins the process id and
  // the test's name, which keeps tests running side by side from counting or deleting each other's
  // files.
  void SetUp() override {
    auto options = zorian::testing::DeviceOfChipFile(kChipFile);
    ASSERT_TRUE(options) << options.error().message();
    cloudOptions_ = *options;
    cloud_ = std::make_unique<FakeCloud>(cloudOptions_);
    ASSERT_TRUE(cloud_->Start());
    tempDir_ = ::testing::TempDir() + "/vimbrel_client_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(tempDir_);
    http_ = httpclient::NewClient(VimbrelClientImpl::HttpOptions());
  }
  void TearDown() override { std::filesystem::remove_all(tempDir_); }

  // Valid options for the running fake, usable once SetUp has started it. Clock, random source and
  // archive cap stay at their defaults, and legacy mode is off.
  VimbrelClientImpl::Options options() {
    return {.vimbrelURL = cloud_->BaseURL(),
            .serialNumber = cloudOptions_.serialNumber,
            .tempDirectory = tempDir_};
  }
  // The client returned refers to http_ and device_ of the fixture and doesn't own them. A test
  // that replaces http_ must therefore make its client afterwards.
  VimbrelClientImpl client(VimbrelClientImpl::Options o) {
    return VimbrelClientImpl(*http_, device_, std::move(o));
  }
  VimbrelClientImpl client() { return client(options()); }
  // Counts the directory entries. Downloads go to tempDir_, so 0 after a call means that neither a
  // finished nor a broken download left a file behind.
  size_t filesInTempDir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tempDir_)) ++n;
    return n;
  }

  // Read from the chip file in SetUp. Tests take the expected serial number and the device's
  // public key from here, and copy it to start a second cloud with other settings.
  zorian::testing::FakeCloudOptions cloudOptions_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<httpclient::Client> http_;
  // Built from the same chip file as cloudOptions_. With a key from elsewhere the fake would
  // refuse the ES256 tokens, and the key agreement for backups would give the two sides different
  // keys.
  hardwareauth::EmulatedAuthDevice device_ = *zorian::testing::SigningDeviceOfChipFile(kChipFile);
  std::string tempDir_;
};

TEST_F(VimbrelClientTest, TheDeviceTokenCarriesItsExpiryInTheHeaderAndTheSerialInTheClaims) {
  // A fixed clock makes the expiry exact: 1'800'000'000 plus the lifetime of 300 seconds gives the
  // 1'800'000'300 expected in the header. Comparing whole JSON objects also proves that header and
  // claims hold no further fields.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto o = options();
  o.now = [at] { return at; };
  auto token = client(o).createZorianToken();
  ASSERT_TRUE(token) << token.error().message();
  nlohmann::json header = segment(*token, 0);
  EXPECT_EQ(header, nlohmann::json({{"alg", "ES256"}, {"exp", 1'800'000'300}}));
  EXPECT_EQ(segment(*token, 1), nlohmann::json({{"sn", cloudOptions_.serialNumber}}));
  auto signature = crypto::Base64UrlDecode(token->substr(token->rfind('.') + 1));
  ASSERT_TRUE(signature);
  // An ES256 signature in a JWT is R and S side by side, 32 bytes each. A DER encoded signature
  // would have another length and fail here.
  EXPECT_EQ(64u, signature->size());
  jwt::Es256Verifier verifier(cloudOptions_.devicePublicKey);
  // Parsed at the same fixed time the token was made for. With the real clock the result would
  // depend on the day the test runs.
  EXPECT_TRUE(jwt::Parse(*token, verifier, at));
}

TEST_F(VimbrelClientTest, TheCloudAcceptsOnlyGoodTokens) {
  auto good = *client().createZorianToken();
  std::string tampered = good;
  // Changes one bit in the third character of the claims. The signature covers the encoded header
  // and claims, so it no longer fits the text.
  tampered[tampered.find('.') + 3] ^= 1;
  auto old = options();
  // A clock six minutes behind gives an expiry five minutes after that, which is one minute in the
  // past for the cloud.
  old.now = [] { return std::chrono::system_clock::now() - std::chrono::minutes(6); };
  auto wrongSn = options();
  wrongSn.serialNumber = "0123456789ab";
  auto legacy = options();
  legacy.legacyMode = true;
  legacy.legacyKey = "legacy-key";
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"good", good, true},
      {"tampered", tampered, false},
      {"expired", *client(old).createZorianToken(), false},
      {"wrong sn", *client(wrongSn).createZorianToken(), false},
      {"HS512 where ES256 is expected", *client(legacy).createZorianToken(), false},
      {"none", "", false},
  };
  // These requests go straight through the HTTP client, because VimbrelClientImpl would put its
  // own good token on them. Apart from the X-Device header they are alike, so the status depends
  // on the token alone. For the case without a token the header is left out altogether.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::Request request{.url = cloud_->BaseURL() + "/localization-data"};
    if (!c.token.empty()) request.headers.emplace_back("X-Device", c.token);
    auto answer = http_->Do(request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(c.accepted ? 200 : 401, answer->statusCode);
  }
}

TEST_F(VimbrelClientTest, LegacyModeSignsWithHmacSha512UnderTheLegacyKey) {
  // Legacy mode needs a cloud that knows the HMAC key, so a second fake is started next to the
  // fixture's and the client is pointed at it by its URL.
  auto legacyCloudOptions = cloudOptions_;
  legacyCloudOptions.legacyKey = "legacy-key";
  FakeCloud legacyCloud(legacyCloudOptions);
  ASSERT_TRUE(legacyCloud.Start());
  auto o = options();
  o.vimbrelURL = legacyCloud.BaseURL();
  o.legacyMode = true;
  o.legacyKey = "legacy-key";
  auto token = client(o).createZorianToken();
  ASSERT_TRUE(token);
  EXPECT_EQ("HS512", segment(*token, 0)["alg"]);
  EXPECT_TRUE(
      jwt::Parse(*token, jwt::HmacVerifier("legacy-key"), std::chrono::system_clock::now()));
  auto zone = client(o).GetTimeZoneData();
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ("Europe/Zurich", zone->Timezone);
  EXPECT_TRUE(legacyCloud.Requests().back().tokenAccepted);
  // The device's ES256 token is refused by a cloud in legacy mode.
  o.legacyMode = false;
  (void)client(o).GetTimeZoneData();
  EXPECT_FALSE(legacyCloud.Requests().back().tokenAccepted);
}

TEST_F(VimbrelClientTest, LegacyModeWithoutAKeySendsNothing) {
  auto o = options();
  // The mode is switched on while the key stays unset. Making the token fails, and as the token is
  // made before the request goes out, the fake records nothing at all.
  o.legacyMode = true;
  auto zone = client(o).GetTimeZoneData();
  EXPECT_FALSE(zone);
  EXPECT_TRUE(cloud_->Requests().empty());
}

// Statuses 200, 201 and 403 carry a state in their body and count as answers; others become an
// error that quotes the body. The state is passed on as received, except that ALREADY_ACTIVATED is
// reported as ACTIVATED, so activating twice gives the same result as activating once. The 302 has
// no Location header, so there is nothing to follow and it ends as an error like the 500.
TEST_F(VimbrelClientTest, ActivationAnswers) {
  struct Case {
    const char* name;
    CloudAnswer answer;
    std::optional<std::string> state;
    std::string error;
  } cases[] = {
      {"activated", {200, R"({"activationStatus":"ACTIVATED"})"}, "ACTIVATED", ""},
      {"refused", {201, R"({"activationStatus":"ACTIVATION_REFUSED"})"}, "ACTIVATION_REFUSED", ""},
      {"already", {403, R"({"activationStatus":"ALREADY_ACTIVATED"})"}, "ACTIVATED", ""},
      {"server error", {500, "boom"}, std::nullopt, "vimbrel non 200/201/403 response: boom"},
      {"redirect", {302, "moved"}, std::nullopt, "vimbrel non 200/201/403 response: moved"},
      {"not json", {200, "<html>"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Script("POST", "/device/activate", {c.answer});
    auto state = client().ActivateZorian();
    if (c.state) {
      ASSERT_TRUE(state) << state.error().message();
      EXPECT_EQ(*c.state, *state);
    } else {
      ASSERT_FALSE(state);
      // The JSON case names no text, so it has to fail but its message is left open. This keeps
      // the test free of the parser's wording.
      if (!c.error.empty()) {
        EXPECT_EQ(c.error, state.error().message());
      }
    }
  }
  auto sent = cloud_->Requests("POST", "/device/activate");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].tokenAccepted);
  // Activation is a POST without a body; the gateway is known by the serial number in its token.
  EXPECT_EQ("", sent[0].body);
}

TEST_F(VimbrelClientTest, SignIn) {
  auto token = client().SignIn("installer@example.com", "cloud-password");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ((VimbrelAuthToken{7, FakeCloud::kUserToken}), *token);
  EXPECT_EQ(R"({"email":"installer@example.com","password":"cloud-password"})",
            cloud_->Requests("POST", "/auth/login").back().body);
  // Refusals and server failures give the same error: 300 and 500 read as invalid credentials just
  // like 401. A caller can't tell a wrong password from a cloud in trouble by this error.
  for (int status : {300, 401, 500}) {
    SCOPED_TRACE(status);
    cloud_->Script("POST", "/auth/login", {{status, "{}"}});
    auto refused = client().SignIn("installer@example.com", "wrong");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), ErrVimbrelInvalidCredentials));
    EXPECT_EQ("invalid credentials", refused.error().message());
  }
}

TEST_F(VimbrelClientTest, StateChangesSucceedUpToStatus300) {
  model::TemplateStateChange change{.TemplateUUID = "b7c2e4a0-0000-4000-8000-000000000001",
                                    .NewState = "CREATED",
                                    .Timestamp = Time::FromUnix(1'700'000'000, 500'000'000)};
  // The limit is inclusive: 300 still succeeds and 301 is the first failure. The scripted 301
  // names no Location, so it reaches the client as a plain status.
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {300, true}, {301, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cloud_->Script("POST", "/template/sync-state", {{c.status, "nope"}});
    auto st = client().UploadTemplatesStatesChanges({change});
    EXPECT_EQ(c.ok, bool(st));
    if (!c.ok) {
      EXPECT_EQ(fmt::format("vimbrel: request error: {}, nope", c.status), st.error().message());
    }
  }
  // The exact text is compared, so field order and the closing newline count too. The half second
  // of the timestamp, 500'000'000 ns, is written as ".5" without trailing zeros.
  auto sent = cloud_->Requests("POST", "/template/sync-state").back();
  EXPECT_EQ(
      "[{\"uuid\":\"b7c2e4a0-0000-4000-8000-000000000001\",\"timestamp\":\"2023-11-14T22:13:20."
      "5Z\","
      "\"newState\":\"CREATED\"}]\n",
      sent.body);
  EXPECT_EQ("application/json", sent.contentType);
  cloud_->Script("POST", "/template/sync-state", {{200, "{}"}});
  // An empty list still sends a request, and its body is an empty JSON array rather than null.
  ASSERT_TRUE(client().UploadTemplatesStatesChanges({}));
  EXPECT_EQ("[]\n", cloud_->Requests("POST", "/template/sync-state").back().body);
}

TEST_F(VimbrelClientTest, FirmwareReportSucceedsOnlyOn200) {
  // The repository is set here but is absent from the body expected below: the report carries the
  // time and the two versions alone.
  model::FirmwareUpdateLog entry{.Timestamp = Time::FromUnix(1'700'000'000),
                                 .Repository = "stable",
                                 .OldVersion = "1.2.0",
                                 .NewVersion = "1.3.0"};
  ASSERT_TRUE(client().RegisterZorianFirmwareUpdate(entry));
  EXPECT_EQ(R"({"timestamp":"2023-11-14T22:13:20Z","oldVersion":"1.2.0","newVersion":"1.3.0"})"
            "\n",
            cloud_->Requests("POST", "/device/fw-updated").back().body);
  // 201 is a success in HTTP terms, yet the report accepts nothing but 200. State changes are
  // judged differently and pass up to 300.
  cloud_->Script("POST", "/device/fw-updated", {{201, "later"}});
  auto st = client().RegisterZorianFirmwareUpdate(entry);
  ASSERT_FALSE(st);
  EXPECT_EQ("vimbrel non 200 response: later", st.error().message());
}

// Both state calls ignore the status and judge the body. A 500 with a readable body succeeds, and
// a 502 with HTML fails because it isn't JSON. Keys match without regard to case, so "TEMPLATES"
// and "State" are found. A missing map means no templates, whereas a state of the wrong type, such
// as the number 5, fails the whole answer.
TEST_F(VimbrelClientTest, TemplateStatesAreDecodedWhateverTheStatus) {
  struct Case {
    const char* name;
    CloudAnswer answer;
    bool ok;
    std::map<std::string, std::string> states;
  } cases[] = {
      {"lower case key",
       {200, R"({"templates":{"a":{"state":"PUBLISHED"}}})"},
       true,
       {{"a", "PUBLISHED"}}},
      {"upper case key, status 500",
       {500, R"({"TEMPLATES":{"b":{"State":"DELETED"}}})"},
       true,
       {{"b", "DELETED"}}},
      {"no templates", {200, "{}"}, true, {}},
      {"not json", {502, "<html>bad gateway</html>"}, false, {}},
      {"state not text", {200, R"({"Templates":{"a":{"state":5}}})"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoints get the same answer, so a difference between the two calls in how they read
    // it would show up at once.
    cloud_->Script("GET", "/template/all-states", {c.answer});
    cloud_->Script("GET", "/template/owner-states", {c.answer});
    auto all = client().FetchAllTemplateStates();
    auto mine = client().FetchMyTemplateStates("user-token");
    EXPECT_EQ(c.ok, bool(all));
    EXPECT_EQ(c.ok, bool(mine));
    if (c.ok) {
      EXPECT_EQ(c.states, all->Templates);
      EXPECT_EQ(c.states, mine->Templates);
    }
  }
  EXPECT_EQ("user-token", cloud_->Requests("GET", "/template/owner-states").back().userToken);
}

TEST_F(VimbrelClientTest, TimeZoneData) {
  cloud_->SetTimeZone("AT", "de", "198.51.100.4", "Europe/Vienna");
  auto zone = client().GetTimeZoneData();
  ASSERT_TRUE(zone) << zone.error().message();
  EXPECT_EQ((TimezoneData{"AT", "de", "198.51.100.4", "Europe/Vienna"}), *zone);
  // Valid JSON of the wrong shape: an array where an object is expected must be an error, not a
  // record of empty fields.
  cloud_->Script("GET", "/localization-data", {{200, "[1,2]"}});
  EXPECT_FALSE(client().GetTimeZoneData());
}

TEST_F(VimbrelClientTest, UpdateArchiveBoundsAndFile) {
  std::string bytes = zorian::testing::BuildCloudArchive({{"templates/", ""}});
  cloud_->SetUpdateArchive(bytes);
  std::filesystem::path kept;
  {
    // The archive outlives the temporary client that fetched it, so it must own what it needs. The
    // inner block ends its life at a known point, after which the file has to be gone.
    auto archive = client().FetchUpdateArchive(std::nullopt, std::nullopt);
    ASSERT_TRUE(archive) << archive.error().message();
    kept = (*archive)->path();
    EXPECT_EQ(tempDir_, kept.parent_path().string());
    EXPECT_TRUE(kept.filename().string().starts_with("vimbrel_update_"));
    std::ostringstream read;
    read << (*archive)->stream().rdbuf();
    EXPECT_EQ(bytes, read.str());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(R"({"timestamp":{}})",
            cloud_->Requests("POST", "/template/download/as-archive")[0].body);
  // The arguments are until, then since, while the body names since first as "$gte" and until as
  // "$lte". 1'700'000'000.25 becomes 22:13:20.25 and 1'700'000'100 becomes 22:15:00, so swapped
  // bounds would be seen. In the earlier call, with neither bound, the filter is an empty object.
  ASSERT_TRUE(client().FetchUpdateArchive(Time::FromUnix(1'700'000'100),
                                          Time::FromUnix(1'700'000'000, 250'000'000)));
  EXPECT_EQ(R"({"timestamp":{"$gte":"2023-11-14T22:13:20.25Z","$lte":"2023-11-14T22:15:00Z"}})",
            cloud_->Requests("POST", "/template/download/as-archive")[1].body);
  // The second archive was a temporary inside the assertion and removed its file as soon as that
  // statement ended.
  EXPECT_EQ(0u, filesInTempDir());
}

TEST_F(VimbrelClientTest, ArchiveDownloadFailuresLeaveNoFile) {
  cloud_->Script("GET", "/starter", {{404, "none"}});
  cloud_->Script("POST", "/template/download/as-archive", {{500, "down"}});
  cloud_->Script("POST", "/template/owner-download/as-archive", {{403, "not yours"}});
  // 204 is a success status, but a download takes 200 alone as an archive. Anything else would
  // hand the caller an empty file.
  cloud_->Script("POST", "/template/moderator-download/as-archive", {{204, ""}});
  auto starter = client().FetchStarterPackArchive();
  auto update = client().FetchUpdateArchive(std::nullopt, std::nullopt);
  auto owner = client().FetchMyTemplatesArchive("t");
  auto moderator = client().FetchModeratedTemplatesArchive("t");
  ASSERT_FALSE(starter);
  // The error texts differ by endpoint. The starter pack and the update give the status alone,
  // although the fake sent a body, while the owner's download below adds the body after a comma.
  EXPECT_EQ("vimbrel response status: 404 Not Found", starter.error().message());
  ASSERT_FALSE(update);
  EXPECT_EQ("vimbrel response status: 500 Internal Server Error", update.error().message());
  ASSERT_FALSE(owner);
  EXPECT_EQ("vimbrel response status: 403 Forbidden, not yours", owner.error().message());
  ASSERT_FALSE(moderator);
  EXPECT_EQ("vimbrel response status: 204 No Content", moderator.error().message());
  EXPECT_EQ(0u, filesInTempDir());
  EXPECT_EQ("t", cloud_->Requests("POST", "/template/owner-download/as-archive")[0].userToken);
}

TEST_F(VimbrelClientTest, AnArchiveOverTheCapFailsAndLeavesNoFile) {
  cloud_->SetStarterArchive(std::string(5000, 'x'));
  auto o = options();
  // 5000 bytes against a cap of 1000 must fail with the HTTP client's own error, still
  // recognisable to callers, and the part already written must be removed. Raising the cap to
  // exactly 5000 then succeeds, so the cap itself is still allowed.
  o.maxArchiveBytes = 1000;
  auto starter = client(o).FetchStarterPackArchive();
  ASSERT_FALSE(starter);
  EXPECT_TRUE(is(starter.error(), httpclient::ErrBodyTooLarge)) << starter.error().message();
  EXPECT_EQ(0u, filesInTempDir());
  o.maxArchiveBytes = 5000;
  EXPECT_TRUE(client(o).FetchStarterPackArchive());
}

TEST_F(VimbrelClientTest, TemplateUploadIsOneBundlePart) {
  // The length of 21 is given because the text holds a zero byte: 9 bytes, the zero, and 11 more.
  // Built from the bare literal the string would end after "tar bytes", and the test would no
  // longer show that binary data arrives whole.
  std::istringstream archive(std::string("tar bytes\0with a zero", 21));
  ASSERT_TRUE(client().UploadTemplate(FakeCloud::kUserToken, archive));
  auto uploads = cloud_->Uploads();
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ("template", uploads[0].fieldName);
  EXPECT_EQ("bundle.zod", uploads[0].fileName);
  EXPECT_EQ("application/x-tar", uploads[0].contentType);
  EXPECT_EQ(std::string("tar bytes\0with a zero", 21), uploads[0].data);
  EXPECT_EQ(FakeCloud::kUserToken, uploads[0].userToken);
  EXPECT_TRUE(cloud_->Requests().back().contentType.starts_with("multipart/form-data; boundary="));

  for (int status : {300, 301}) {
    SCOPED_TRACE(status);
    cloud_->Script("POST", "/template/create/by-archive", {{status, "answer"}});
    // A new stream for each round, as an upload reads its stream to the end.
    std::istringstream again("x");
    auto st = client().UploadTemplate("t", again);
    EXPECT_EQ(status == 300, bool(st));
    if (!st) {
      EXPECT_EQ("vimbrel: request error: 301, answer", st.error().message());
    }
  }
}

TEST_F(VimbrelClientTest, NothingWaitsForEver) {
  // Replaces the fixture's HTTP client before client() is called, so the new client refers to the
  // quick one. The answer comes after 5 s and the limit is 300 ms; the 3 s bound leaves room for a
  // slow machine and still proves that the call didn't wait for the answer.
  auto quick = VimbrelClientImpl::HttpOptions();
  quick.timeout = 300ms;
  http_ = httpclient::NewClient(quick);
  cloud_->Script("GET", "/localization-data", {{.status = 200, .body = "{}", .delay = 5s}});
  auto start = std::chrono::steady_clock::now();
  auto zone = client().GetTimeZoneData();
  ASSERT_FALSE(zone);
  EXPECT_TRUE(is(zone.error(), httpclient::ErrTimeout)) << zone.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(VimbrelClientTest, RedirectsStayWithinTheCloud) {
  cloud_->Script("POST", "/device/activate",
                 {{.status = 302,
                   .headers = {{"Location", "http://127.0.0.2:" + std::to_string(cloud_->Port()) +
                                                "/api/v1/device/activate"}}}});
  auto away = client().ActivateZorian();
  ASSERT_FALSE(away);
  EXPECT_TRUE(is(away.error(), httpclient::ErrRedirectRefused)) << away.error().message();

  // This Location is relative and so stays on the cloud's origin. It must include "/api/v1", which
  // paths given to Script leave out. The redirected request reaches the fake's regular
  // owner-states answer, filled by SetTemplateStates below.
  cloud_->Script("GET", "/template/all-states",
                 {{.status = 307, .headers = {{"Location", "/api/v1/template/owner-states"}}}});
  cloud_->SetTemplateStates({{"a", "PENDING"}});
  auto within = client().FetchAllTemplateStates();
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ("PENDING", within->Templates["a"]);
}

TEST_F(VimbrelClientTest, CloudDownIsAnError) {
  auto o = options();
  // Nothing listens on this port, so connecting fails at once. One call of each kind is tried: a
  // JSON read, a POST and a download, and the download must not leave an empty file.
  o.vimbrelURL = "http://127.0.0.1:" + std::to_string(zorian::testing::ClosedPort()) + "/api/v1";
  EXPECT_FALSE(client(o).GetTimeZoneData());
  EXPECT_FALSE(client(o).ActivateZorian());
  EXPECT_FALSE(client(o).FetchStarterPackArchive());
  EXPECT_EQ(0u, filesInTempDir());
}

// The cloud over HTTPS: socat terminates TLS with a certificate made here and
// forwards to the fake. The client trusts it through the CA file only.
class VimbrelClientTlsTest : public VimbrelClientTest {
 protected:
  // Runs a program found through PATH, waits for it and returns its exit code, or -1 if it
  // couldn't be started or was ended by a signal. A missing program thus gives a nonzero result.
  // The pointers in argv point into args, which is a copy that lives until the program has ended.
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors of the program go to /dev/null to keep the test log readable. Opening the
    // files as spawn actions affects the child alone.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Tells whether something listens on the port, by connecting and closing again. No TLS handshake
  // or request is sent, so these probes don't appear among the fake's recorded requests.
  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  bool makeCert(const std::string& name) {
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                "-days", "1", "-keyout", tempDir_ + "/" + name + ".key", "-out",
                tempDir_ + "/" + name + ".crt"}) == 0;
  }
  // The base SetUp comes first because the certificates go into tempDir_ and socat forwards to the
  // fake's port. Without openssl the tests are skipped; TearDown still runs then, with socat_ at
  // 0.
  void SetUp() override {
    VimbrelClientTest::SetUp();
    if (!makeCert("cloud") || !makeCert("stranger")) GTEST_SKIP() << "openssl not available";
    tlsPort_ = zorian::testing::ClosedPort();
    // With fork, socat serves each connection in a child and keeps listening; otherwise the first
    // probe by accepts() would use up the listener. verify=0 means that it asks the client for no
    // certificate, and has no bearing on how the client checks the cloud.
    std::vector<std::string> args = {
        "socat",
        fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,verify=0,cert={}/cloud.crt,"
                    "key={}/cloud.key",
                    tlsPort_, tempDir_, tempDir_),
        fmt::format("TCP:127.0.0.1:{}", cloud_->Port())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawnp(&socat_, "socat", nullptr, nullptr, argv.data(), environ));
    // Until socat listens.
    for (int i = 0; i < 250 && !accepts(tlsPort_); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(accepts(tlsPort_));
  }
  void TearDown() override {
    // The check matters for skipped tests: kill with a pid of 0 would signal the test's own
    // process group. Waiting after the signal reaps the child, and socat is gone before the base
    // class deletes the directory holding its key.
    if (socat_ > 0) {
      ::kill(socat_, SIGTERM);
      ::waitpid(socat_, nullptr, 0);
    }
    VimbrelClientTest::TearDown();
  }
  std::string tlsURL() const { return fmt::format("https://127.0.0.1:{}/api/v1", tlsPort_); }

  int tlsPort_ = 0;
  // Stays 0 until socat has been started; TearDown relies on that.
  pid_t socat_ = 0;
};

TEST_F(VimbrelClientTlsTest, TrustsTheCloudThroughItsCAFileOnly) {
  struct Case {
    const char* name;
    std::string caFile;
    bool ok;
  } cases[] = {
      {"the cloud's CA", tempDir_ + "/cloud.crt", true},
      {"another CA", tempDir_ + "/stranger.crt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trust is fixed when the HTTP client is made, so each case makes its own. It is declared
    // before the cloud client that refers to it, and so is destroyed after it.
    auto http = httpclient::NewClient(VimbrelClientImpl::HttpOptions(c.caFile));
    auto o = options();
    o.vimbrelURL = tlsURL();
    VimbrelClientImpl tls(*http, device_, o);
    auto zone = tls.GetTimeZoneData();
    EXPECT_EQ(c.ok, bool(zone)) << (zone ? "" : zone.error().message());
  }
  // One request for two cases: with the wrong CA the connection ended in the handshake, before the
  // token could be sent.
  EXPECT_EQ(1u, cloud_->Requests("GET", "/localization-data").size());
}

// A small backup: a room and an instance, so the container is not empty.
protomodel::BackupEntry sampleBackup(const std::string& roomName = "Kitchen") {
  // The schema version is set twice, in the entry's metadata and inside the container. UUID and
  // type are left unset here, as an upload sends neither.
  protomodel::BackupEntry entry;
  entry.Timestamp = Time::FromUnix(1'700'000'000);
  entry.FirmwareVersion = "2.4.1";
  entry.BackupSchema = "v1.0";
  entry.Name = "Automatic backup";
  entry.Instances = 1;
  entry.Backup = std::make_unique<proto::Backup>();
  entry.Backup->set_schema_version("v1.0");
  auto* room = entry.Backup->add_rooms();
  room->set_id(3);
  room->set_name(roomName);
  return entry;
}

// The first inner call, with no data, returns the start value zlib prescribes; the outer one runs
// over the bytes.
uint32_t crcOf(const std::string& bytes) {
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(bytes.data()),
                                       static_cast<uInt>(bytes.size())));
}

TEST_F(VimbrelClientTest, AnUploadCarriesNonceCiphertextTagAndTheCrcOfThePlaintext) {
  auto entry = sampleBackup();
  auto container = entry.MarshalBackup();
  ASSERT_TRUE(container);
  // Uploaded twice on purpose, so that the two envelopes can be compared: what depends on the
  // nonce must differ, and what depends on the plaintext must not.
  ASSERT_TRUE(client().UploadBackup(entry));
  ASSERT_TRUE(client().UploadBackup(entry));

  auto posts = cloud_->Requests("POST", "/backup");
  ASSERT_EQ(2u, posts.size());
  EXPECT_EQ("application/json", posts[0].contentType);
  // The ordered JSON type keeps the keys as they were sent. The plain type sorts them, which would
  // hide a change in their order.
  auto first = nlohmann::ordered_json::parse(posts[0].body);
  auto second = nlohmann::ordered_json::parse(posts[1].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ((std::vector<std::string>{"timestamp", "firmwareVersion", "backupSchemaVersion",
                                      "backup", "crc", "name", "instances"}),
            keys);
  EXPECT_EQ("2023-11-14T22:13:20Z", first["timestamp"]);
  EXPECT_EQ("2.4.1", first["firmwareVersion"]);
  EXPECT_EQ("v1.0", first["backupSchemaVersion"]);
  EXPECT_EQ("Automatic backup", first["name"]);
  EXPECT_EQ(1, first["instances"]);

  auto payload = crypto::Base64Decode(first["backup"].get<std::string>());
  ASSERT_TRUE(payload);
  // GCM doesn't change the length, so the payload is the container plus 12 bytes of nonce and 16
  // of tag. A container of 100 bytes would give 128.
  EXPECT_EQ(12 + container->size() + 16, payload->size());
  EXPECT_EQ(crcOf(*container), first["crc"].get<uint32_t>());
  // A fresh nonce each time, the same plaintext.
  EXPECT_NE(first["backup"], second["backup"]);
  EXPECT_NE(payload->substr(0, 12),
            crypto::Base64Decode(second["backup"].get<std::string>())->substr(0, 12));
  EXPECT_EQ(first["crc"], second["crc"]);

  // The cloud opened both with its key and kept the container.
  auto kept = cloud_->Backups();
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ(*container, kept[0].container);
  // Each upload fetched the key anew.
  EXPECT_EQ(2u, cloud_->Requests("GET", "/backup-pubkey").size());
}

TEST_F(VimbrelClientTest, TheNonceComesFromTheRandomSource) {
  auto o = options();
  // The text is exactly 12 bytes, one nonce. It must come back unchanged at the front of the
  // payload.
  o.random = std::make_shared<zorian::testing::FixedRandom>("0123456789ab");
  ASSERT_TRUE(client(o).UploadBackup(sampleBackup()));
  auto body = nlohmann::json::parse(cloud_->Requests("POST", "/backup").back().body);
  EXPECT_EQ("0123456789ab", crypto::Base64Decode(body["backup"].get<std::string>())->substr(0, 12));

  // When the random source fails, the upload fails too and doesn't fall back on another nonce. The
  // count below stays at 1, from the first upload.
  o.random = std::make_shared<zorian::testing::FailingRandom>();
  EXPECT_FALSE(client(o).UploadBackup(sampleBackup()));
  EXPECT_EQ(1u, cloud_->Requests("POST", "/backup").size());
}

// Uploading and fetching both obtain the cloud's key first, so a bad key stops them with the same
// message and neither reaches its own endpoint. The cases fail at different depths: no PEM at all,
// a PEM block of the wrong type, the right type around bytes that aren't a key, and a status other
// than 200.
TEST_F(VimbrelClientTest, BadBackupKeysEndUploadsAndFetchesBeforeAnythingIsSent) {
  auto other = crypto::EcPrivateKey::Generate();
  ASSERT_TRUE(other);
  auto privatePem = other->MarshalSec1Pem();
  ASSERT_TRUE(privatePem);
  struct Case {
    const char* name;
    CloudAnswer answer;
    std::string error;  // empty: any error
  } cases[] = {
      {"no PEM", {200, "just text"}, "invalid key: PEM section not present"},
      {"a private key", {200, *privatePem}, "invalid key block type EC PRIVATE KEY"},
      {"not a key", {200, crypto::EncodePem("PUBLIC KEY", {1, 2, 3})}, ""},
      {"not found", {404, "{}"}, "not OK response: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scripted answer serves both calls of the round, the upload and the fetch.
    cloud_->Script("GET", "/backup-pubkey", {c.answer});
    auto uploaded = client().UploadBackup(sampleBackup());
    ASSERT_FALSE(uploaded);
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, uploaded.error().message());
    }
    auto fetched = client().FetchBackup("f0c0a1d8-1b5e-4c55-9d4f-0a4e4b7c2a11");
    ASSERT_FALSE(fetched);
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, fetched.error().message());
    }
  }
  EXPECT_TRUE(cloud_->Requests("POST", "/backup").empty());
  EXPECT_TRUE(cloud_->Requests("GET", "/backup/f0c0a1d8-1b5e-4c55-9d4f-0a4e4b7c2a11").empty());
}

TEST_F(VimbrelClientTest, TheCloudKeepsOnlyUploadsThatOpenAndCheck) {
  ASSERT_TRUE(client().UploadBackup(sampleBackup()));
  auto good = nlohmann::json::parse(cloud_->Requests("POST", "/backup").back().body);
  std::string sealed = *crypto::Base64Decode(good["backup"].get<std::string>());
  // Repeats the key agreement from the device's side with the cloud's public key. Both sides reach
  // the same secret, so the test can seal a payload that the cloud is able to open.
  auto secret = device_.CreateECDHKey(cloud_->BackupKey().PublicKey());
  ASSERT_TRUE(secret);
  std::string key(reinterpret_cast<const char*>(secret->data()), secret->size());
  crypto::SecureRandom random;
  auto notAContainer = crypto::AesGcmSeal(key, "plain bytes", random);
  ASSERT_TRUE(notAContainer);

  // Each variant starts from a copy of the accepted envelope and changes one thing, so a refusal
  // can be put down to that change.
  auto variant = [&](auto change) {
    auto e = good;
    change(e);
    return e.dump();
  };
  std::string altered = sealed;
  // The tag stands at the end of the payload, so the last byte belongs to it.
  altered.back() ^= 0x01;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"wrong crc", variant([](auto& e) { e["crc"] = e["crc"].template get<uint32_t>() ^ 1; })},
      {"altered tag", variant([&](auto& e) { e["backup"] = crypto::Base64Encode(altered); })},
      {"not a backup container", variant([&](auto& e) {
         // Sealed with the right key and given a matching crc, so opening and checksum both
         // succeed and the container format is the one thing left to refuse.
         e["backup"] = crypto::Base64Encode(*notAContainer);
         e["crc"] = crcOf("plain bytes");
       })},
      {"no name", variant([](auto& e) { e.erase("name"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted directly, as the client itself wouldn't build such envelopes. The token must be good,
    // or the fake would answer 401 before looking at the body and the expected 400 would prove
    // nothing.
    httpclient::Request request{.method = "POST", .url = cloud_->BaseURL() + "/backup"};
    request.headers.emplace_back("X-Device", *client().createZorianToken());
    request.SetJsonBody(c.body);
    auto answer = http_->Do(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(400, answer->statusCode) << answer->body;
  }
  EXPECT_EQ(1u, cloud_->Backups().size());
}

TEST_F(VimbrelClientTest, AnUploadTheCloudRefusesIsAnError) {
  cloud_->Script("POST", "/backup", {{503, "busy"}});
  auto uploaded = client().UploadBackup(sampleBackup());
  ASSERT_FALSE(uploaded);
  EXPECT_EQ("not OK response: 503", uploaded.error().message());
}

TEST_F(VimbrelClientTest, FetchingOpensTheCloudsEnvelope) {
  // The whole round trip: upload, find the UUID in the list, fetch by it. The room name differs
  // from the default, which shows that the content came from this upload.
  ASSERT_TRUE(client().UploadBackup(sampleBackup("Attic")));
  auto list = client().GetBackupList();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(1u, list->size());
  auto fetched = client().FetchBackup((*list)[0].UUID);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ((*list)[0].UUID, fetched->UUID);
  // The envelope has no field for the type; the client adds "cloud" itself.
  EXPECT_EQ("cloud", fetched->Type);
  EXPECT_EQ(Time::FromUnix(1'700'000'000), fetched->Timestamp);
  EXPECT_EQ("2.4.1", fetched->FirmwareVersion);
  EXPECT_EQ("v1.0", fetched->BackupSchema);
  EXPECT_EQ("Automatic backup", fetched->Name);
  EXPECT_EQ(1, fetched->Instances);
  ASSERT_TRUE(fetched->Backup);
  ASSERT_EQ(1, fetched->Backup->rooms_size());
  EXPECT_EQ("Attic", fetched->Backup->rooms(0).name());
}

TEST_F(VimbrelClientTest, AFetchedEnvelopeMustOpen) {
  auto container = sampleBackup().MarshalBackup();
  ASSERT_TRUE(container);
  ASSERT_TRUE(client().UploadBackup(sampleBackup()));
  std::string uuid = cloud_->Backups()[0].uuid;
  const std::string path = "/backup/" + uuid;
  auto envelope = nlohmann::json::parse(
      cloud_->Requests("POST", "/backup").back().body);  // as uploaded: it opens
  // Keeps the uploaded metadata and swaps the payload, so the failures below come from decoding or
  // opening it.
  auto withPayload = [&](const std::string& payload) {
    auto e = envelope;
    e["backup"] = crypto::Base64Encode(payload);
    return CloudAnswer{200, e.dump()};
  };
  std::string sealed = *crypto::Base64Decode(envelope["backup"].get<std::string>());
  std::string altered = sealed;
  // Offset 20 lies past the 12 bytes of nonce and thus within the ciphertext. Decryption alone
  // would yield a changed byte; it is the tag check that turns this into an error.
  altered[20] ^= 0x01;
  auto wrongCrc = envelope;
  // The client doesn't compare the checksum of a fetched envelope. The GCM tag already covers the
  // content, so this case has to succeed.
  wrongCrc["crc"] = 12345;
  struct Case {
    const char* name;
    CloudAnswer answer;
    bool ok;
  } cases[] = {
      {"as sealed", {200, envelope.dump()}, true},
      {"a wrong crc is not checked", {200, wrongCrc.dump()}, true},
      {"altered ciphertext", withPayload(altered), false},
      {"shorter than a nonce", withPayload("short"), false},
      {"nonce and tag only", withPayload(sealed.substr(0, 27)), false},
      {"not base64", {200, R"({"backup":"%%%"})"}, false},
      {"not json", {200, "<html>"}, false},
      {"not found", {404, "{}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Script("GET", path, {c.answer});
    auto fetched = client().FetchBackup(uuid);
    EXPECT_EQ(c.ok, bool(fetched)) << (fetched ? "" : fetched.error().message());
    if (fetched) {
      EXPECT_EQ("Kitchen", fetched->Backup->rooms(0).name());
    }
  }
  cloud_->Script("GET", path, {{404, "{}"}});
  EXPECT_EQ("not OK response: 404", client().FetchBackup(uuid).error().message());
}

TEST_F(VimbrelClientTest, AHostileBackupIdStaysOnePathSegment) {
  (void)client().FetchBackup("../../device/activate?x=1");
  auto requests = cloud_->Requests();
  ASSERT_FALSE(requests.empty());
  // The id is percent-encoded before it joins the path: "/" becomes %2F, "?" becomes %3F and "="
  // becomes %3D, while dots stay as they are. Unescaped, the slashes and dots would lead out of
  // "/backup/" and the rest would turn into a query.
  EXPECT_EQ("/backup/..%2F..%2Fdevice%2Factivate%3Fx%3D1", requests.back().path);
  EXPECT_EQ("", requests.back().query);
  EXPECT_TRUE(cloud_->Requests("POST", "/device/activate").empty());
}

TEST_F(VimbrelClientTest, TheBackupListKeepsTheCloudsOrderAndOtherGateways) {
  // The entry with the later date and another gateway's serial number is added first. A client
  // that sorted by date or UUID, or dropped foreign backups, would fail the comparisons below.
  cloud_->AddBackup({.uuid = "b-2",
                     .timestamp = "2024-02-01T10:00:00Z",
                     .firmwareVersion = "2.4.0",
                     .backupSchemaVersion = "v1.0",
                     .name = "second",
                     .instances = 4,
                     .originSn = "0123456789AB",
                     .container = *sampleBackup().MarshalBackup()});
  // Firmware version, schema version and instance count are left out here, and the entry must
  // still be listed.
  cloud_->AddBackup({.uuid = "b-1",
                     .timestamp = "2024-01-01T10:00:00Z",
                     .name = "first",
                     .originSn = cloudOptions_.serialNumber,
                     .container = *sampleBackup().MarshalBackup()});
  auto list = client().GetBackupList();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(2u, list->size());
  EXPECT_EQ((protomodel::BackupBase{.UUID = "b-2",
                                    .Type = "cloud",
                                    .Timestamp = *Time::ParseRFC3339("2024-02-01T10:00:00Z"),
                                    .FirmwareVersion = "2.4.0",
                                    .BackupSchema = "v1.0",
                                    .Name = "second",
                                    .Instances = 4}),
            (*list)[0]);
  EXPECT_EQ("b-1", (*list)[1].UUID);

  // Both an empty array and null mean no backups, while an object is an error. A refused list
  // quotes the body after the status; the refused upload and fetch give the status alone.
  struct Case {
    const char* name;
    CloudAnswer answer;
    std::string error;  // empty: success with no entries
  } cases[] = {
      {"empty", {200, "[]"}, ""},
      {"null", {200, "null"}, ""},
      {"refused", {403, "not registered"}, "not OK response: 403 not registered"},
      {"not a list", {200, "{}"}, "json: cannot unmarshal object into a list of backups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Script("GET", "/backup", {c.answer});
    auto answer = client().GetBackupList();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_TRUE(answer->empty());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(c.error, answer.error().message());
    }
  }
}

}  // namespace
}  // namespace zorian::service::cloud
