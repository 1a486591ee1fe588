// The HC3 client against the fake HC3 on port 80 of its own loopback
// address: paths, bodies, status rules and the texts of failures.
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device_builder.h"
#include "core/pkg/errors/shared_errors.h"
#include "test/fakes/hc3/fake_hc3.h"

namespace zorian::service::hc3 {
namespace {

using nlohmann::json;
using zorian::testing::FakeHC3;
using zorian::testing::FakeHC3Fault;

// Each test gets its own fake controller, HTTP client and HC3 client, so icons, variables and
// recorded requests do not carry over from one test to the next.
class FibaroHC3ClientTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can spoil one field, such as the password or the address, without
  // affecting later calls.
  FibaroHC3Client::Settings settings() const {
    return {.IPAddress = hc3_.Address(),
            .Username = hc3_.Options().username,
            .Password = hc3_.Options().password};
  }

  std::string iconFile(const std::string& content) {
    // The running test's name is part of the path, so tests do not overwrite each other's files. A
    // second call within one test would reuse the same path.
    std::string path = ::testing::TempDir() + "hc3_icon_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the client opens the file. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  // Runs even when an ASSERT ends the test early, so the icon files are removed in that case too.
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
  }

  FakeHC3 hc3_;
  // Must stay declared before client_, which is constructed from a reference to it; members are
  // built in declaration order and destroyed in reverse.
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  FibaroHC3ClientImpl client_{*http_};
  std::vector<std::string> files_;
};

TEST_F(FibaroHC3ClientTest, GetInfoReadsIdentityAndLocation) {
  hc3_.SetInfo({{"serialNumber", "HC3-007"}, {"softVersion", "5.1"}, {"defaultLanguage", "pl"}});
  hc3_.SetLocation({{"latitude", 50.5}, {"longitude", 19.25}});
  auto info = client_.GetInfo(settings());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (model::ControllerFibaroHC3Info{.SerialNumber = "HC3-007",
                                                   .DefaultLanguage = "pl",
                                                   .Latitude = 50.5,
                                                   .Longitude = 19.25,
                                                   .Version = "5.1"}));
  auto requests = hc3_.Requests();
  // Exactly two requests, with the info first: the login is judged on that answer before the
  // location is asked for.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/settings/info");
  EXPECT_EQ(requests[1].target, "/api/settings/location");
}

// Walks through the ways GetInfo can fail and checks that callers can tell them apart: refused
// credentials, a controller that is failing or unreachable, and an address that forms no request.
TEST_F(FibaroHC3ClientTest, GetInfoFailures) {
  auto wrong = settings();
  wrong.Password = "wrong";
  auto refused = client_.GetInfo(wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrControllerAuthorizationError));
  // The refusal must end the call at the first request.
  EXPECT_TRUE(hc3_.Requests("GET", "/api/settings/location").empty());

  // The fault is used up by one request (times = 1), so the calls after it see the normal fake
  // again. A controller that answers 503 is reported like one that does not answer.
  hc3_.Inject("GET", "/api/settings/info", {.status = 503, .times = 1});
  auto failing = client_.GetInfo(settings());
  ASSERT_FALSE(failing);
  EXPECT_TRUE(is(failing.error(), ErrControllerConnectionError));

  auto gone = settings();
  gone.IPAddress = "127.0.3.255";  // nothing listens there
  auto unreachable = client_.GetInfo(gone);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(is(unreachable.error(), ErrControllerConnectionError));

  auto bad = settings();
  // The address is rejected before anything is sent, so the message names the address and the
  // error is not the connection one.
  bad.IPAddress = "127.0.0.1:8080/x";
  auto malformed = client_.GetInfo(bad);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message().find("invalid controller address"), std::string::npos);
}

TEST_F(FibaroHC3ClientTest, LocationStatusIsNotExamined) {
  // This call fails because the body is not JSON, not because of the 500; the next case has the
  // same status with a readable body and succeeds.
  hc3_.Inject("GET", "/api/settings/location", {.status = 500, .body = "<html>", .times = 1});
  EXPECT_FALSE(client_.GetInfo(settings()));

  hc3_.Inject("GET", "/api/settings/location", {.status = 500, .body = R"({"x":1})", .times = 1});
  auto info = client_.GetInfo(settings());
  ASSERT_TRUE(info) << info.error().message();
  // The object has neither coordinate, so both keep their default of 0.
  EXPECT_EQ(info->Latitude, 0);
  EXPECT_EQ(info->Longitude, 0);
  // The serial number comes from the fake's default info and shows that the first answer survives
  // a poor location answer.
  EXPECT_EQ(info->SerialNumber, "HC3-00012345");
}

TEST_F(FibaroHC3ClientTest, SectionsAndRooms) {
  hc3_.SetSections(json::array({{{"id", 3}, {"name", "Up"}, {"sortOrder", 2}}}));
  // The room spells its key "ID" while the section above uses "id"; both spellings have to decode.
  hc3_.SetRooms(json::array({{{"ID", 9}, {"name", "Bath"}, {"sectionID", 3}, {"visible", true}}}));
  auto sections = client_.GetSections(settings());
  ASSERT_TRUE(sections) << sections.error().message();
  EXPECT_EQ(*sections, (std::vector<fibaro::FibaroSection>{{3, "Up", 2}}));
  auto rooms = client_.GetRooms(settings());
  ASSERT_TRUE(rooms) << rooms.error().message();
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0].ID, 9);
  EXPECT_EQ((*rooms)[0].SectionID, 3);
  EXPECT_TRUE((*rooms)[0].Visible);
}

TEST_F(FibaroHC3ClientTest, CreateQuickAppSendsTheWholeRecord) {
  auto builder = NewHC3Builder();
  builder.SetName("Hall")
      .SetZorianAddress("127.0.0.1", 9901)
      .SetZorianInstanceID(3)
      .AddRowText("T");
  // The device is kept in a variable so the same record can be both sent and encoded again for the
  // comparison below.
  auto device = builder.Build();
  auto id = client_.CreateQuickApp(settings(), device);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, hc3_.QuickAppIDs().at(0));
  // The expected text is parsed and dumped again, so the comparison is about content and not about
  // how the encoder lays out its JSON.
  EXPECT_EQ(hc3_.QuickApp(*id).dump(), json::parse(*EncodeFibaroHC3Device(device)).dump());
  auto sent = hc3_.Requests("POST", "/api/quickApp");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].contentType, "application/json");
  EXPECT_EQ(hc3_.StartError(*id), "");
}

// Each row injects one answer to the same request. A non-zero id is the expected result, while 0
// marks a row that must fail with the given text in its message.
TEST_F(FibaroHC3ClientTest, CreateQuickAppAnswers) {
  const struct {
    const char* name;
    int status;
    std::string body;
    int32_t id;           // 0: fails
    std::string failure;  // part of the failure text
  } cases[] = {
      {"created", 201, R"({"id":57,"name":"x"})", 57, ""},
      {"key in another case", 200, R"({"ID":58})", 58, ""},
      {"no id", 201, R"({"name":"x"})", 0, "without an id"},
      {"id 0", 201, R"({"id":0})", 0, "without an id"},
      {"not JSON", 201, "created", 0, ""},
      {"refused", 500, R"({"id":59})", 0, "http not OK response: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fault per row and one request per row, so no injected answer is left over for the next
    // one.
    hc3_.Inject("POST", "/api/quickApp", {.status = c.status, .body = c.body, .times = 1});
    auto id = client_.CreateQuickApp(settings(), NewHC3Builder().Build());
    if (c.id != 0) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_NE(id.error().message().find(c.failure), std::string::npos) << id.error().message();
    }
  }
}

// Follows one quick app from creation to removal, asking for its existence on both sides of the
// removal.
TEST_F(FibaroHC3ClientTest, QuickAppsAreCheckedAndRemoved) {
  auto id = client_.CreateQuickApp(settings(), NewHC3Builder().SetName("x").Build());
  ASSERT_TRUE(id);
  EXPECT_EQ(client_.CheckIfDeviceExists(settings(), *id), true);
  ASSERT_TRUE(client_.RemoveQuickApp(settings(), *id));
  EXPECT_EQ(hc3_.Requests("DELETE", fmt::format("/api/devices/{}", *id)).size(), 1u);
  EXPECT_EQ(client_.CheckIfDeviceExists(settings(), *id), false);

  auto again = client_.RemoveQuickApp(settings(), *id);
  ASSERT_FALSE(again);
  // The status line is fixed but the fake's body follows it, so only the start of the message is
  // compared.
  EXPECT_TRUE(again.error().message().starts_with("response error: 404 Not Found, "))
      << again.error().message();

  // Only 404 says the device is gone.
  for (int status : {401, 500}) {
    // Device 5 was not created in this test, so the injected status is what the client has to
    // judge: neither 401 nor 500 may be read as "gone".
    hc3_.Inject("GET", "/api/devices/5", {.status = status, .times = 1});
    EXPECT_EQ(client_.CheckIfDeviceExists(settings(), 5), true) << status;
  }
}

TEST_F(FibaroHC3ClientTest, GlobalVariables) {
  ASSERT_TRUE(client_.CreateGlobalVariable(settings(), "hall_temp"));
  auto sent = hc3_.Requests("POST", "/api/globalVariables");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as exact text, so a change in key order or in a value's type fails here: "value" is
  // the string "0", not a number.
  EXPECT_EQ(sent[0].body,
            R"({"name":"hall_temp","isEnum":false,"readOnly":false,"value":"0","enumValues":[]})");
  EXPECT_EQ(hc3_.GlobalVariable("hall_temp"), "0");

  auto twice = client_.CreateGlobalVariable(settings(), "hall_temp");
  ASSERT_FALSE(twice);
  // Creating the same name twice must give this particular error, so that callers can treat an
  // existing variable differently from a failed creation.
  EXPECT_TRUE(twice.error() == ErrGlobalVariableAlreadyExists);

  hc3_.Inject("POST", "/api/globalVariables", {.status = 500, .body = "boom", .times = 1});
  auto failed = client_.CreateGlobalVariable(settings(), "other");
  ASSERT_FALSE(failed);
  // Other failures carry the status line and the body, here "boom", joined by a comma.
  EXPECT_EQ(failed.error().message(), "response error: 500 Internal Server Error, boom");

  // The rows sit on both sides of the switch to exponent form: 100000 and 0.0001 stay plain, while
  // one million and 0.00001 become "1e+06" and "1e-05". The 0.1 row shows the text is the shortest
  // for a float, not the longer digits its value has as a double.
  const struct {
    float value;
    const char* text;
  } values[] = {{21.5f, "21.5"},
                {100000.f, "100000"},
                {0.0001f, "0.0001"},
                {1e6f, "1e+06"},
                {1234567.f, "1.234567e+06"},
                {1e-5f, "1e-05"},
                {-3.25f, "-3.25"},
                {0.1f, "0.1"}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.text);
    ASSERT_TRUE(client_.UpdateGlobalVariable(settings(), "hall_temp", v.value));
    // The recorded requests grow with each pass, so back() picks the one this row sent. Doubled
    // braces are fmt's way of writing a literal brace.
    EXPECT_EQ(hc3_.Requests("PUT", "/api/globalVariables/hall_temp").back().body,
              fmt::format(R"({{"value":"{}"}})", v.text));
    EXPECT_EQ(hc3_.GlobalVariable("hall_temp"), v.text);
  }

  // An update does not create the variable; an unknown name comes back as a 404 failure.
  auto missing = client_.UpdateGlobalVariable(settings(), "nobody", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("response error: 404 Not Found, "));

  // A name is one path segment, whatever it holds.
  hc3_.SetGlobalVariable("a b/../c", "1");
  ASSERT_TRUE(client_.RemoveGlobalVariable(settings(), "a b/../c"));
  // The space becomes %20 and each slash %2F, while the dots stay. The path is thus still a single
  // segment, which the fake maps back to the raw name.
  EXPECT_EQ(hc3_.Requests("DELETE", "/api/globalVariables/a%20b%2F..%2Fc").size(), 1u);
  EXPECT_FALSE(hc3_.GlobalVariable("a b/../c"));
  // The variable is already gone, so the second removal reports a failure.
  EXPECT_FALSE(client_.RemoveGlobalVariable(settings(), "a b/../c"));
}

TEST_F(FibaroHC3ClientTest, IconAndViewOfAQuickApp) {
  auto id = client_.CreateQuickApp(settings(), NewHC3Builder().AddRowText("T").Build());
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_.ChangeIcon(settings(), *id, 1003));
  // The icon ID is sent as a JSON number, unlike the values of view elements, which are sent as
  // strings.
  EXPECT_EQ(hc3_.Requests("POST", "/api/plugins/updateProperty").back().body,
            fmt::format(R"({{"deviceId":{},"propertyName":"deviceIcon","value":1003}})", *id));
  EXPECT_EQ(hc3_.Property(*id, "deviceIcon"), 1003);

  ASSERT_TRUE(client_.UpdateUIElement(settings(), *id, "label_value_0", "text", "21.5 °C"));
  // The degree sign is expected in the body as it stands, not as an escape sequence.
  EXPECT_EQ(hc3_.Requests("POST", "/api/plugins/updateView").back().body,
            fmt::format(R"({{"deviceId":{},"componentName":"label_value_0","propertyName":"text",)"
                        R"("newValue":"21.5 °C"}})",
                        *id));
  EXPECT_EQ(hc3_.ViewValue(*id, "label_value_0", "text"), "21.5 °C");

  // Neither looks at the answer.
  EXPECT_TRUE(client_.ChangeIcon(settings(), 999, 1));
  EXPECT_TRUE(client_.UpdateUIElement(settings(), 999, "slider_1", "value", "4"));
}

TEST_F(FibaroHC3ClientTest, UploadIcon) {
  std::string path = iconFile("\x89PNG new icon");
  // An icon is already there before the upload, so the client has to pick out the new ID rather
  // than take the first one listed.
  auto existing = hc3_.AddIcon("\x89PNG older");
  // Without a current icon there is nothing to compare with, so the upload starts straight away.
  auto uploaded = client_.UploadIcon(settings(), path, std::nullopt);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_NE(*uploaded, existing);
  EXPECT_EQ(hc3_.IconContent(*uploaded), "\x89PNG new icon");
  auto lists = hc3_.Requests("GET", "/api/icons");
  // One list is fetched before the upload and one after it; the new ID is the difference between
  // them.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].fibaroVersion, "1");
  auto form = hc3_.Requests("POST", "/api/icons");
  ASSERT_EQ(form.size(), 1u);
  EXPECT_TRUE(form[0].contentType.starts_with("multipart/form-data; boundary="));
  // A blank line separates a part's headers from its data, hence the two line ends before the
  // value.
  EXPECT_NE(form[0].body.find(R"(name="deviceTemplate")"
                              "\r\n\r\ncom.fibaro.deviceController"),
            std::string::npos);
  EXPECT_NE(form[0].body.find(R"(name="icon"; filename="icon.png")"
                              "\r\nContent-Type: image/png"),
            std::string::npos);

  // The same content under the current ID: nothing is sent but the fetch,
  // on the path that begins with a double slash.
  auto same = client_.UploadIcon(settings(), path, *uploaded);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *uploaded);
  // The count is still 1 from the first upload, so this call posted nothing.
  EXPECT_EQ(hc3_.Requests("POST", "/api/icons").size(), 1u);
  EXPECT_EQ(hc3_.Requests("GET", fmt::format("//assets/userIcons/devices/User{}/User{}.png",
                                             *uploaded, *uploaded))
                .size(),
            1u);

  // A current icon the controller no longer has is uploaded again.
  auto replaced = client_.UploadIcon(settings(), path, 4242);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *uploaded);
  EXPECT_EQ(hc3_.Requests("POST", "/api/icons").size(), 2u);
}

TEST_F(FibaroHC3ClientTest, UploadIconFailures) {
  auto missing = client_.UploadIcon(settings(), "/nonexistent/icon.png", std::nullopt);
  ASSERT_FALSE(missing);
  // The system's own error text follows the path, so only the part before it is compared.
  EXPECT_TRUE(missing.error().message().starts_with("could not open icon /nonexistent/icon.png "));

  std::string path = iconFile("png");
  // The lists before and after hold the same IDs: the new one is not found.
  hc3_.Inject("GET", "/api/icons",
              {.status = 200, .body = R"({"device":[{"id":5},{"id":7}]})", .times = 1});
  // The injected answer takes the place of the fake's own handling, so no icon is added and the
  // two injected lists alone decide the result. They are served in the order they were injected:
  // the first before the upload, the second after it.
  hc3_.Inject("POST", "/api/icons", {.status = 201, .body = "{}", .times = 1});
  hc3_.Inject("GET", "/api/icons",
              {.status = 200, .body = R"({"device":[{"id":7},{"id":5}]})", .times = 1});
  auto lost = client_.UploadIcon(settings(), path, std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "uploaded icon not found");

  hc3_.Inject("GET", "/api/icons",
              {.status = 200, .body = R"({"device":[{"id":5},{"id":7}]})", .times = 1});
  hc3_.Inject("POST", "/api/icons", {.status = 201, .body = "{}", .times = 1});
  // Only 9 is missing from the earlier list {5, 7}, so it must be the ID returned.
  hc3_.Inject("GET", "/api/icons",
              {.status = 200, .body = R"({"device":[{"id":5},{"id":7},{"id":9}]})", .times = 1});
  auto found = client_.UploadIcon(settings(), path, std::nullopt);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 9);

  // The list before the upload comes from the fake itself here; the 500 then ends the call before
  // a second list is needed.
  hc3_.Inject("POST", "/api/icons", {.status = 500, .body = "full", .times = 1});
  auto refused = client_.UploadIcon(settings(), path, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("fibaro: add icon request error: 500, res: "))
      << refused.error().message();

  hc3_.Inject("GET", "/api/icons", {.status = 200, .body = "not json", .times = 1});
  auto unlisted = client_.UploadIcon(settings(), path, std::nullopt);
  ASSERT_FALSE(unlisted);
  // The message lacks "(after upload)", which tells a reader of the log that the first list failed
  // and nothing was posted yet.
  EXPECT_TRUE(unlisted.error().message().starts_with("error getting remote icons: "));

  auto gone = settings();
  gone.IPAddress = "127.0.3.255";
  // With a current icon given, fetching it is the first request, so an unreachable controller
  // shows up there and the message names icon 12.
  auto unreachable = client_.UploadIcon(gone, path, 12);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("could not read remote icon: 12: "));
}

// Stands outside the fixture because it needs a fake with credentials of its own, while the
// fixture's fake uses the default ones.
TEST(FibaroHC3ClientAuthTest, EmptyPasswordStillSendsTheColon) {
  FakeHC3 hc3({.username = "admin", .password = ""});
  auto http = httpclient::NewClient();
  FibaroHC3ClientImpl client(*http);
  ASSERT_TRUE(
      client.GetSections({.IPAddress = hc3.Address(), .Username = "admin", .Password = ""}));
  EXPECT_EQ(hc3.Requests().at(0).authorization, "Basic YWRtaW46");
}

}  // namespace
}  // namespace zorian::service::hc3
