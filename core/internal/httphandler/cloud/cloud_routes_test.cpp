// The cloud, backup and debug routes through the core's real router:
// statuses, texts, the admin role and the wire forms.

#include "core/internal/httphandler/cloud/cloud_routes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/internal/httphandler/route_test_support.h"
#include "core/internal/service/errors.h"
#include "core/pkg/crypto/base64.h"
#include "core/pkg/utils/files.h"
#include "shared/pkg/protomodel/backup_json.h"
#include "test/mocks/mock_backup_service.h"
#include "test/mocks/mock_repository_service.h"
#include "test/mocks/mock_vimbrel_client.h"
#include "test/mocks/mock_vimbrel_sync_service.h"
#include "test/support/fake_tokens.h"

namespace zorian::httphandler {
namespace {

using routetest::Answer;
using routetest::RouteHarness;
using service::BackupBase;
using service::BackupEntry;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// "Bearer good" is anna, an admin; "Bearer bob" is bob, who is not.
constexpr const char* kAdmin = "Bearer good";
constexpr const char* kUser = "Bearer bob";

// A small entry with one room and one bus at address 3, so that a test can recognise its content
// after it has been turned into text and back. Each call builds a new entry, which the mock
// actions can hand over to the handler.
BackupEntry sampleEntry() {
  BackupEntry entry;
  entry.Timestamp = *Time::ParseRFC3339("2024-03-01T12:00:00Z");
  entry.Name = "mine";
  entry.Backup = std::make_unique<proto::Backup>();
  entry.Backup->set_schema_version("v1.0");
  entry.Backup->add_rooms()->set_name("Kitchen");
  entry.Backup->add_hardware_buses()->mutable_dali()->set_address(3);
  return entry;
}

// A list entry in which just the uuid and the time vary, which is enough to check the order of a
// list. The type is "local", so a test of cloud entries overwrites it. The parsed time is
// dereferenced without a check, so the argument must be valid RFC 3339 text.
BackupBase base(std::string uuid, std::string time) {
  return BackupBase{.UUID = std::move(uuid),
                    .Type = "local",
                    .Timestamp = *Time::ParseRFC3339(time),
                    .FirmwareVersion = "2.4.1",
                    .BackupSchema = "v1.0",
                    .Name = "n",
                    .Instances = 2};
}

// Builds a router with all four cloud services mocked, so that each conditional block of
// RegisterCloudRoutes declares its routes. A test first sets expectations on the mocks, then sends
// requests through call or sendForm and compares the answer. The mocks are nice: a call to a
// method without expectations passes quietly, which is why a test that forbids a call must say
// Times(0).
class CloudRoutesTest : public ::testing::Test {
 protected:
  CloudRoutesTest() {
    webserver::RouterDeps deps;
    deps.cloud = {
        .client = &client_, .sync = &sync_, .repository = &repository_, .backups = &backups_};
    // The list of names holds anna alone, so a request as bob carries a valid token and still
    // lacks the admin role.
    deps.admins = std::make_shared<zorian::testing::FakeTokens>(
        zorian::testing::FakeTokens::Users{}, zorian::testing::FakeTokens::Names{"anna"});
    harness_ = std::make_unique<RouteHarness>(deps);
  }

  // The caller is the admin unless a test says otherwise. Tests pass kUser to show that a route
  // works without the role, or that it refuses with 403.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& authorization = kAdmin) {
    return harness_->Call(method, target, body, authorization);
  }

  // A multipart form of the given parts, sent to the router as the server
  // would pass it.
  Answer sendForm(const std::string& target, const std::string& partName,
                  const std::string& content, const std::string& authorization = kAdmin) {
    // The content must not contain a line that starts with two hyphens and this boundary, or the
    // part would end early.
    const std::string boundary = "XyZzy";
    // A delimiter is the boundary with two hyphens in front, and the closing one has two more
    // behind. The CRLF before the closing delimiter belongs to the delimiter and not to the file,
    // so content "x" arrives as one byte.
    std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + partName +
        "\"; filename=\"b.zob\"\r\nContent-Type: " + "application/octet-stream\r\n\r\n" + content +
        "\r\n--" + boundary + "--\r\n";
    // The request goes straight to the router, so the fields a server would fill from the
    // connection and the request line are set by hand. The targets used here have no query, so the
    // same text serves as path and routePath.
    http::Request request;
    request.method = "POST";
    request.target = target;
    request.path = target;
    request.protocol = "HTTP/1.1";
    request.headers.Add("Host", "gateway.local");
    request.headers.Add("Authorization", authorization);
    request.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = body;
    request.peerAddress = "127.0.0.1";
    request.peerPort = 40000;
    request.routePath = request.path;
    http::Response response;
    harness_->Router().Serve(request, response);
    // A status of 0 means that the handler set none, which counts as 200.
    return Answer{response.status == 0 ? 200 : response.status, response.BodyText(),
                  response.headers};
  }

  NiceMock<zorian::testing::MockVimbrelClient> client_;
  NiceMock<zorian::testing::MockVimbrelSyncService> sync_;
  NiceMock<zorian::testing::MockRepositoryService> repository_;
  NiceMock<zorian::testing::MockBackupService> backups_;
  // Declared after the mocks, so it is destroyed before them: the handlers are made from
  // references to the mocks and must not outlive them.
  std::unique_ptr<RouteHarness> harness_;
};

// Rejected credentials give 400, while any other error from the client gives 500. A body that
// cannot be decoded also gives 500 here, unlike the backup routes, which answer 400. The three
// expectations name their arguments, so a sign-in attempted with anything else, such as the values
// of a malformed body, would fail the test.
TEST_F(CloudRoutesTest, SignIn) {
  EXPECT_CALL(client_, SignIn("ann@example.com", "right"))
      .WillRepeatedly(Return(service::VimbrelAuthToken{7, "cloud-token"}));
  EXPECT_CALL(client_, SignIn("ann@example.com", "wrong"))
      .WillRepeatedly(Return(fail(service::ErrVimbrelInvalidCredentials)));
  EXPECT_CALL(client_, SignIn("ann@example.com", "down"))
      .WillRepeatedly(Return(fail("dial tcp: connection refused")));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"signed in", R"({"username":"ann@example.com","password":"right"})", 200,
       R"({"username":"ann@example.com","token":"cloud-token"})"},
      {"wrong credentials", R"({"username":"ann@example.com","password":"wrong"})", 400, ""},
      {"cloud down", R"({"username":"ann@example.com","password":"down"})", 500, ""},
      {"not JSON", "user=ann", 500, ""},
      {"password a number", R"({"username":"ann@example.com","password":5})", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as bob, since signing in to the cloud does not need the admin role.
    auto answer = call("POST", "/api/v1/vimbrel/login", c.body, kUser);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (!c.answer.empty()) {
      // The JSON text in an answer ends with a newline, which the table leaves out.
      EXPECT_EQ(c.answer + "\n", answer.body);
    }
  }
}

// Walks through the /vimbrel routes apart from login, all as bob, so it also shows that none of
// them asks for the admin role. Errors from the services and bodies that cannot be decoded both
// become 500.
TEST_F(CloudRoutesTest, CloudLinkRoutes) {
  model::VimbrelActivationStatus status;
  status.IsSynced = true;
  status.HasBeenActivated = true;
  status.ActivationStatus = "ACTIVATED";
  status.Timestamp = *Time::ParseRFC3339("2024-01-02T03:04:05Z");
  EXPECT_CALL(sync_, GetActivationStatus()).WillOnce(Return(status));
  auto answer = call("GET", "/api/v1/vimbrel/activation-status", "", kUser);
  EXPECT_EQ(
      R"({"isSynced":true,"hasBeenActivated":true,"activationStatus":"ACTIVATED","timestamp":"2024-01-02T03:04:05Z"})"
      "\n",
      answer.body);

  // gMock uses up WillOnce actions in order, so the same request succeeds the first time and fails
  // the second. A third call would fail the test.
  EXPECT_CALL(sync_, ActivateZorian()).WillOnce(Return(ok())).WillOnce(Return(fail("no cloud")));
  EXPECT_EQ(200, call("POST", "/api/v1/vimbrel/activate-zorian", "", kUser).status);
  EXPECT_EQ(500, call("POST", "/api/v1/vimbrel/activate-zorian", "", kUser).status);

  // The arguments 12 and "tok" prove that deviceId and authToken are both taken from the body.
  EXPECT_CALL(repository_, UploadTemplate(12, "tok")).WillOnce(Return(ok()));
  EXPECT_EQ(200, call("POST", "/api/v1/vimbrel/upload-device",
                      R"({"authToken":"tok","deviceId":12})", kUser)
                     .status);
  // The expectation above is used up by now, so this 500 has to come from decoding the body and
  // not from a second upload.
  EXPECT_EQ(500, call("POST", "/api/v1/vimbrel/upload-device", "{", kUser).status);

  EXPECT_CALL(repository_, ForceRepositoryUpdate())
      .WillOnce(Return(ok()))
      .WillOnce(Return(fail("vimbrel response status: 502 Bad Gateway")));
  auto updated = call("POST", "/api/v1/vimbrel/update-all", "", kUser);
  EXPECT_EQ(200, updated.status);
  // Success is answered with an empty JSON object; comparing two characters leaves the trailing
  // newline out.
  EXPECT_EQ("{}", updated.body.substr(0, 2));
  EXPECT_EQ(500, call("POST", "/api/v1/vimbrel/update-all", "", kUser).status);

  // The two routes take the same kind of body but lead to different service methods. The distinct
  // tokens would expose a mix-up: "mine" must reach the first and "mod" the second.
  EXPECT_CALL(repository_, SyncMyVimbrelTemplates("mine")).WillOnce(Return(ok()));
  EXPECT_CALL(repository_, SyncModeratorTemplates("mod")).WillOnce(Return(fail("refused")));
  EXPECT_EQ(
      200,
      call("POST", "/api/v1/vimbrel/update-my-templates", R"({"authToken":"mine"})", kUser).status);
  EXPECT_EQ(
      500, call("POST", "/api/v1/vimbrel/update-moderated-devices", R"({"authToken":"mod"})", kUser)
               .status);
  // An array is valid JSON but not the expected object, so it is refused before the service is
  // called.
  EXPECT_EQ(500, call("POST", "/api/v1/vimbrel/update-my-templates", "[1]", kUser).status);

  EXPECT_CALL(repository_, GetLastUpdateDetails()).WillOnce(Return(fail("sql: no rows")));
  EXPECT_EQ(500, call("GET", "/api/v1/vimbrel/last-update", "", kUser).status);
}

// Sends the text from the create route back through the decode route, so the two must agree on
// base64 and on the container format. The entry's content has to survive the whole trip.
TEST_F(CloudRoutesTest, BackupAsTextDecodesToItsContent) {
  EXPECT_CALL(backups_, CreateFullBackup("mine")).WillOnce([](const std::string&) {
    return Result<BackupEntry>(sampleEntry());
  });
  auto created = call("POST", "/api/v1/backup/create", R"({"name":"mine"})");
  ASSERT_EQ(200, created.status) << created.body;
  auto body = created.Json();
  EXPECT_EQ("2024-03-01T12:00:00Z", body["timestamp"]);
  auto bytes = crypto::Base64Decode(body["backup"].get<std::string>());
  ASSERT_TRUE(bytes);
  // These are the gzip magic bytes, method 8 (deflate) and flags 0x18, which is 0x08 + 0x10: the
  // header carries a file name and a comment. The explicit length fixes the comparison at four
  // bytes.
  EXPECT_EQ(std::string("\x1f\x8b\x08\x18", 4), bytes->substr(0, 4));

  // Decoding must show a backup without applying it.
  EXPECT_CALL(backups_, RestoreBackup(_)).Times(0);
  auto decoded = call("POST", "/api/v1/backup/decode",
                      R"({"backup":")" + body["backup"].get<std::string>() + R"("})");
  ASSERT_EQ(200, decoded.status) << decoded.body;
  // Field names keep their snake_case form, and the bus address 3 is nested under Params and Dali.
  // Clients see this exact shape, so the whole text is compared.
  EXPECT_EQ(
      R"({"schema_version":"v1.0","hardware_buses":[{"Params":{"Dali":{"address":3}}}],"rooms":[{"name":"Kitchen"}]})"
      "\n",
      decoded.body);
}

// Each case breaks one stage of reading the text: the JSON body, the type of the field, the base64
// and finally the gzip container. Restore and decode must refuse at the same stage with the same
// message and status 400, and nothing may reach RestoreBackup.
TEST_F(CloudRoutesTest, RestoreAndDecodeRefuseBadText) {
  auto notGzip = crypto::Base64Encode("plain text, not gzip");
  struct Case {
    const char* name;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"not JSON", "{backup", "cannot decode body: "},
      {"backup a number", R"({"backup":5})", "cannot decode body: "},
      {"not base64", R"({"backup":"@@@"})", "cannot  decode backup base64: "},
      {"not gzip", R"({"backup":")" + notGzip + R"("})", "cannot unmarshal backup: "},
  };
  EXPECT_CALL(backups_, RestoreBackup(_)).Times(0);
  for (const char* route : {"/api/v1/backup/restore", "/api/v1/backup/decode"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      auto answer = call("POST", route, c.body);
      EXPECT_EQ(400, answer.status);
      // A position of 0 means that the message starts with the prefix; what follows may vary with
      // the underlying error. The prefix is matched byte for byte, including both spaces in
      // "cannot  decode".
      EXPECT_EQ(0u, answer.Json()["error"].get<std::string>().find(c.prefix)) << answer.body;
    }
  }
}

// Builds the request text directly from MarshalBackup, without the create route. The first restore
// checks that the parsed room arrives at the service; the second checks how a failure there is
// reported.
TEST_F(CloudRoutesTest, RestoreFromText) {
  auto container = sampleEntry().MarshalBackup();
  ASSERT_TRUE(container);
  std::string body = R"({"backup":")" + crypto::Base64Encode(*container) + R"("})";
  EXPECT_CALL(backups_, RestoreBackup(_))
      .WillOnce([](const BackupEntry& entry) -> Status {
        EXPECT_EQ("Kitchen", entry.Backup->rooms(0).name());
        return ok();
      })
      .WillOnce(Return(fail("failed modules: [rooms]")));
  EXPECT_EQ(200, call("POST", "/api/v1/backup/restore", body).status);
  // The text was good and the service failed, so the status is 500 and not the 400 of unreadable
  // text. The service's message is passed on unchanged, which lets a client see which modules
  // failed.
  auto failed = call("POST", "/api/v1/backup/restore", body);
  EXPECT_EQ(500, failed.status);
  EXPECT_EQ("failed modules: [rooms]", failed.Json()["error"]);
}

// The Times(0) expectations matter as much as the statuses: they prove that a refused request is
// stopped before its handler touches a service. Nice mocks would otherwise let such a call pass
// unnoticed.
TEST_F(CloudRoutesTest, OnlyAdminsHandOutOrReplaceTheWholeState) {
  EXPECT_CALL(backups_, RestoreBackup(_)).Times(0);
  EXPECT_CALL(backups_, RestoreLocalBackup(_)).Times(0);
  EXPECT_CALL(backups_, RestoreLocalBackupFromFile(_)).Times(0);
  EXPECT_CALL(backups_, CreateFullBackup(_)).Times(0);
  EXPECT_CALL(backups_, GetLocalBackupFile(_)).Times(0);
  EXPECT_CALL(client_, FetchBackup(_)).Times(0);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Creating a backup at /backup/create is listed because the answer contains the state itself,
  // whereas /backup/local/create, tested further down, just stores it.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/api/v1/backup/create", R"({"name":"x"})"},
      {"POST", "/api/v1/backup/restore", R"({"backup":""})"},
      {"POST", "/api/v1/backup/decode", R"({"backup":""})"},
      {"GET", "/api/v1/backup/local/download/" + uuid, ""},
      {"POST", "/api/v1/backup/local/restore/" + uuid, ""},
      {"POST", "/api/v1/backup/cloud/restore/" + uuid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both answers are needed to tell the two checks apart: a known user without the role gets
    // 403, a request without credentials gets 401.
    EXPECT_EQ(403, call(c.method, c.target, c.body, kUser).status);
    EXPECT_EQ(401, call(c.method, c.target, c.body, "").status);
  }
  // This route reads a multipart form, so it cannot share the table. The content "x" is no valid
  // backup, but the role check has to answer before that matters.
  EXPECT_EQ(403, sendForm("/api/v1/backup/local/restore-form-file", "backup", "x", kUser).status);

  // Lists, local creation and removal are open to every user.
  EXPECT_CALL(backups_, ListLocalBackups()).WillOnce(Return(std::vector<BackupBase>{}));
  EXPECT_CALL(backups_, RemoveLocalBackup(uuid)).WillOnce(Return(ok()));
  EXPECT_CALL(backups_, CreateAndStoreLocalBackup("x")).WillOnce(Return(ok()));
  EXPECT_EQ(200, call("GET", "/api/v1/backup/local", "", kUser).status);
  EXPECT_EQ(200, call("POST", "/api/v1/backup/local/remove/" + uuid, "", kUser).status);
  EXPECT_EQ(200, call("POST", "/api/v1/backup/local/create", R"({"name":"x"})", kUser).status);
}

// The services may return entries in any order, and the handler sorts them by time. An empty list
// is written as null and not as [], a form that clients of both routes have to expect.
TEST_F(CloudRoutesTest, BackupListsAreNewestFirstOrNull) {
  EXPECT_CALL(backups_, ListLocalBackups())
      .WillOnce(Return(std::vector<BackupBase>{}))
      .WillOnce(Return(std::vector<BackupBase>{base("b", "2024-02-01T00:00:00Z"),
                                               base("c", "2024-03-01T00:00:00Z"),
                                               base("a", "2024-01-01T00:00:00Z")}))
      .WillOnce(Return(fail("open /var/lib/zorian/backups: permission denied")));
  EXPECT_EQ("null", call("GET", "/api/v1/backup/local").body.substr(0, 4));
  auto list = call("GET", "/api/v1/backup/local").Json();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("c", list[0]["uuid"]);
  EXPECT_EQ("b", list[1]["uuid"]);
  EXPECT_EQ("a", list[2]["uuid"]);
  // Pins the names and the order of the fields as well as their values.
  EXPECT_EQ(
      R"({"uuid":"c","type":"local","timestamp":"2024-03-01T00:00:00Z","name":"n","firmwareVersion":"2.4.1","backupSchema":"v1.0","instances":2})",
      list[0].dump());
  EXPECT_EQ(500, call("GET", "/api/v1/backup/local").status);

  // The older cloud entry z comes first in the client's list, so y from 2025 has to overtake it.
  // Its type then shows that the handler passes on what the client reported.
  auto cloud = base("z", "2023-01-01T00:00:00Z");
  cloud.Type = "cloud";
  EXPECT_CALL(client_, GetBackupList())
      .WillOnce(Return(std::vector<BackupBase>{cloud, base("y", "2025-01-01T00:00:00Z")}))
      .WillOnce(Return(std::vector<BackupBase>{}))
      .WillOnce(Return(fail("not OK response: 403 not registered")));
  auto cloudList = call("GET", "/api/v1/backup/cloud").Json();
  ASSERT_EQ(2u, cloudList.size());
  EXPECT_EQ("y", cloudList[0]["uuid"]);
  EXPECT_EQ("cloud", cloudList[1]["type"]);
  EXPECT_EQ("null", call("GET", "/api/v1/backup/cloud").body.substr(0, 4));
  EXPECT_EQ(500, call("GET", "/api/v1/backup/cloud").status);
}

// Uses a real file, because the service answers with an open descriptor from which the handler
// reads the bytes. The process id in the name keeps parallel test runs apart.
TEST_F(CloudRoutesTest, LocalBackupDownload) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string path = ::testing::TempDir() + "/download_" + std::to_string(::getpid()) + ".zob";
  ASSERT_TRUE(utils::WriteFileAtomic(path, std::string("\x1f\x8b zob bytes", 12), 0600));
  // The file is opened when the handler asks for it, and the descriptor is handed over inside
  // LocalBackupFile.
  EXPECT_CALL(backups_, GetLocalBackupFile(uuid)).WillOnce([&](const std::string&) {
    return Result<service::LocalBackupFile>(
        service::LocalBackupFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path));
  });
  EXPECT_CALL(backups_, GetLocalBackupFile("missing"))
      .WillOnce(Return(fail("open missing.zob: no such file or directory")));
  auto answer = call("GET", "/api/v1/backup/local/download/" + uuid);
  ASSERT_EQ(200, answer.status) << answer.body;
  EXPECT_EQ(std::string("\x1f\x8b zob bytes", 12), answer.body);
  // The suggested file name is the uuid without its hyphens, followed by .zob.
  EXPECT_NE(
      std::string::npos,
      answer.headers.Value("Content-Disposition").find("0f8fad5bd9cb469fa16570867728950e.zob"));
  // A file that cannot be opened gives 400 on download, while the restore and remove routes answer
  // 500 for a service error.
  EXPECT_EQ(400, call("GET", "/api/v1/backup/local/download/missing").status);
  std::filesystem::remove(path);
}

// Covers restoring a stored file by uuid, removing one, and restoring from an uploaded form. For
// the upload, the fault decides the status: 500 when the service rejects the file, 400 when the
// request carries no usable file part.
TEST_F(CloudRoutesTest, LocalRestoreRoutes) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_CALL(backups_, RestoreLocalBackup(uuid))
      .WillOnce(Return(ok()))
      .WillOnce(Return(fail("open: no such file")));
  EXPECT_EQ(200, call("POST", "/api/v1/backup/local/restore/" + uuid).status);
  EXPECT_EQ(500, call("POST", "/api/v1/backup/local/restore/" + uuid).status);
  EXPECT_CALL(backups_, RemoveLocalBackup("nope")).WillOnce(Return(fail("remove: no such file")));
  EXPECT_EQ(500, call("POST", "/api/v1/backup/local/remove/nope").status);

  std::string received;
  // The stream is read inside the action, while the handler is still running, and copied into
  // received for the check below.
  EXPECT_CALL(backups_, RestoreLocalBackupFromFile(_))
      .WillOnce([&](std::istream& file) -> Status {
        std::ostringstream all;
        all << file.rdbuf();
        received = all.str();
        return ok();
      })
      .WillOnce(Return(fail("cannot create reader: gzip: invalid header")));
  // The length is given because the fourth byte is zero and would end a plain C string. The CRLF
  // and hyphens inside look like the start of a delimiter, so a parser that does not compare the
  // whole boundary would cut the file short.
  const std::string file = std::string("\x1f\x8b\x08\x00 file bytes\r\n--not-the-end", 27);
  EXPECT_EQ(200, sendForm("/api/v1/backup/local/restore-form-file", "backup", file).status);
  EXPECT_EQ(file, received);
  EXPECT_EQ(500, sendForm("/api/v1/backup/local/restore-form-file", "backup", "x").status);
  // Both actions are used up, so neither the wrong part name nor the JSON body below may reach the
  // service.
  EXPECT_EQ(400, sendForm("/api/v1/backup/local/restore-form-file", "other", "x").status);
  EXPECT_EQ(400,
            call("POST", "/api/v1/backup/local/restore-form-file", R"({"backup":"x"})").status);
}

// Creating takes two steps, building the entry and uploading it, and restoring takes two as well,
// fetching and applying. Each pair is run once with success and once with a failure on the
// client's side.
TEST_F(CloudRoutesTest, CloudBackupRoutes) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Exactly two calls: the entry is built again even when the upload then fails, and the
  // unreadable body further down must not cause a third.
  EXPECT_CALL(backups_, CreateCloudBackup("nightly")).Times(2).WillRepeatedly([](auto&) {
    return Result<BackupEntry>(sampleEntry());
  });
  EXPECT_CALL(client_, UploadBackup(_))
      .WillOnce(Return(ok()))
      .WillOnce(Return(fail("not OK response: 500")));
  EXPECT_EQ(200,
            call("POST", "/api/v1/backup/cloud/create", R"({"name":"nightly"})", kUser).status);
  EXPECT_EQ(500,
            call("POST", "/api/v1/backup/cloud/create", R"({"name":"nightly"})", kUser).status);
  EXPECT_EQ(400, call("POST", "/api/v1/backup/cloud/create", "nightly", kUser).status);

  EXPECT_CALL(client_, FetchBackup(uuid))
      .WillOnce([](const std::string&) { return Result<BackupEntry>(sampleEntry()); })
      .WillOnce(Return(fail("cipher: message authentication failed")));
  // Expected once for two requests: when fetching fails, as it does the second time, nothing may
  // be restored.
  EXPECT_CALL(backups_, RestoreBackup(_)).WillOnce(Return(ok()));
  EXPECT_EQ(200, call("POST", "/api/v1/backup/cloud/restore/" + uuid).status);
  EXPECT_EQ(500, call("POST", "/api/v1/backup/cloud/restore/" + uuid).status);
}

// Covers the three debug routes as bob, who needs no admin role for them.
TEST_F(CloudRoutesTest, Diagnostics) {
  // The forced activation calls the client directly and goes past the sync service, which the
  // ordinary activate route uses.
  EXPECT_CALL(client_, ActivateZorian()).WillOnce(Return(model::ActivationState("ACTIVATED")));
  EXPECT_CALL(sync_, ActivateZorian()).Times(0);
  auto activated = call("POST", "/api/v1/debug/force-vimbrel-activation", "", kUser);
  EXPECT_EQ(200, activated.status);
  EXPECT_EQ("\"ACTIVATED\"", activated.body.substr(0, 11));

  EXPECT_CALL(client_, UploadTemplatesStatesChanges(_))
      .WillOnce([](const std::vector<model::TemplateStateChange>& changes) -> Status {
        EXPECT_EQ(1u, changes.size());
        EXPECT_EQ("t-1", changes[0].TemplateUUID);
        EXPECT_EQ("ONLINE", changes[0].NewState);
        EXPECT_FALSE(changes[0].IsSynced);
        // The request carries no time, so the handler has to stamp the change itself; a default
        // Time would mean it was left unset.
        EXPECT_NE(Time(), changes[0].Timestamp);
        return ok();
      });
  EXPECT_EQ(200, call("POST", "/api/v1/debug/vimbrel-template-status",
                      R"({"uuid":"t-1","status":"ONLINE"})", kUser)
                     .status);
  EXPECT_EQ(400, call("POST", "/api/v1/debug/vimbrel-template-status", "{", kUser).status);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // empty: only "error" is checked
  } cases[] = {
      {"doubles the level", R"({"variables":{"_level":21},"transform":"_level * 2"})", 200,
       R"x({"resultString":"number(42)","resultValue":42,"resultType":"number"})x"},
      {"a text", R"({"variables":{},"transform":"\"on\""})", 200,
       R"x({"resultString":"string(on)","resultValue":"on","resultType":"string"})x"},
      {"does not parse", R"x({"variables":{},"transform":"(("})x", 200, ""},
      {"not JSON", "{", 400, ""},
      {"variables not an object", R"({"variables":[1],"transform":"1"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("POST", "/api/v1/debug/test-transform", c.body, kUser);
    EXPECT_EQ(c.status, answer.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(c.answer + "\n", answer.body);
    } else if (c.status == 200) {
      auto body = answer.Json();
      // A size of 1 proves that error stands alone, with no result fields beside it.
      EXPECT_EQ(1u, body.size()) << answer.body;
      EXPECT_TRUE(body.contains("error"));
    }
  }
}

}  // namespace
}  // namespace zorian::httphandler
