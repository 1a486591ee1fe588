// The HC2 REST client against the fake HC2 on port 80 of its own loopback
// address.

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/shared_errors.h"
#include "test/fakes/hc2/fake_hc2.h"

namespace zorian::service::hc2 {
namespace {

using nlohmann::json;
using zorian::testing::FakeHC2;
using zorian::testing::FakeHC2Fault;
using Kind = zorian::testing::FakeHC2Fault::Kind;

TEST(FormatGlobalValue, ShortestTextOfTheFloat) {
  // The switch to an exponent is pinned on both sides: 999999 and 0.0001 stay plain, 1e+06 and
  // 1e-05 do not. 0.1f has to give "0.1"; formatted as a double it would show the float's rounding
  // error in further digits. The literal 1.5e-45f is rounded to the smallest float above zero,
  // whose shortest text is "1e-45".
  const std::pair<float, std::string> cases[] = {
      {21.5f, "21.5"},
      {1234567.0f, "1.234567e+06"},
      {100000.0f, "100000"},
      {1e6f, "1e+06"},
      {0.0001f, "0.0001"},
      {1e-05f, "1e-05"},
      {0.0f, "0"},
      {-3.25f, "-3.25"},
      {0.1f, "0.1"},
      {21.3f, "21.3"},
      {999999.0f, "999999"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.00012f, "-0.00012"},
      {1.5e-45f, "1e-45"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(want, FormatGlobalValue(value));
  }
}

// GoogleTest builds a new fixture for each test, so faults, devices and recorded requests of one
// test do not reach the next.
class FibaroHC2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a fake
    // that did not start.
    ASSERT_TRUE(fake_.Start());
    settings_ = {fake_.Address(), fake_.Options().username, fake_.Options().password};
  }

  // Writes the content to a temporary file, remembers the path for TearDown and returns it, as
  // UploadIcon reads its icon from disk.
  std::string iconFile(const std::string& content) {
    // Has to be a writable array: mkstemp replaces the X characters in place with the name it
    // chose.
    char name[] = "/tmp/hc2-icon-XXXXXX";
    int fd = ::mkstemp(name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is handed out. Binary mode keeps the bytes unchanged.
    std::ofstream(name, std::ios::binary) << content;
    files_.push_back(name);
    return name;
  }

  void TearDown() override {
    // Runs after a failed assertion in the test body too, so the files do not pile up in /tmp.
    for (const auto& f : files_) std::remove(f.c_str());
  }

  static json body(const zorian::testing::FakeHC2Request& r) { return json::parse(r.body); }

  FakeHC2 fake_;
  // Declared before client_, which takes a reference to it: members are built in this order and
  // destroyed in reverse, so the HTTP client outlives its user.
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  FibaroHC2ClientImpl client_{*http_};
  FibaroHC2Client::Settings settings_;
  std::vector<std::string> files_;
};

TEST_F(FibaroHC2ClientTest, EveryRequestCarriesBasicAuthorization) {
  ASSERT_TRUE(client_.GetSections(settings_));
  auto requests = fake_.Requests();
  // Exactly one request is expected, which also shows that the call needs no separate login
  // request.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("Basic YWRtaW46aGMyLXNlY3JldA==", requests[0].authorization);
}

TEST(FibaroHC2ClientAuth, EmptyPasswordStillSendsTheColon) {
  // Needs a fake of its own, since the fixture's fake starts with its default password.
  FakeHC2 fake({.password = ""});
  ASSERT_TRUE(fake.Start());
  auto http = httpclient::NewClient();
  FibaroHC2ClientImpl client(*http);
  ASSERT_TRUE(client.GetRooms({fake.Address(), "admin", ""}));
  EXPECT_EQ("Basic YWRtaW46", fake.Requests()[0].authorization);
}

TEST_F(FibaroHC2ClientTest, GetInfoReadsInfoAndLocation) {
  // "SerialNumber" is spelled with a capital on purpose: the client asks for "serialNumber" and
  // still has to find it. Slider properties, in contrast, are matched exactly.
  fake_.SetInfo({{"SerialNumber", "HC2-123"}, {"softVersion", "4.6"}, {"defaultLanguage", "pl"}});
  fake_.SetLocation({{"latitude", 50.5}, {"longitude", 19.25}});
  auto info = client_.GetInfo(settings_);
  ASSERT_TRUE(info) << info.error().message();
  // The record holds latitude before longitude, while the client reads them the other way round;
  // two different values reveal a swap.
  EXPECT_EQ((model::ControllerFibaroHC2Info{"HC2-123", "4.6", "pl", 50.5, 19.25}), *info);
  EXPECT_EQ(1u, fake_.Requests("GET", "/api/settings/info").size());
  EXPECT_EQ(1u, fake_.Requests("GET", "/api/settings/location").size());
}

TEST_F(FibaroHC2ClientTest, GetInfoRefusedLoginSendsNoLocationRequest) {
  settings_.Password = "wrong";
  auto info = client_.GetInfo(settings_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error() == ErrControllerAuthorizationError);
  // The refused first answer has to end the call; a second request with the same credentials could
  // only be refused again.
  EXPECT_TRUE(fake_.Requests("GET", "/api/settings/location").empty());
}

TEST_F(FibaroHC2ClientTest, GetInfoStatusRules) {
  struct Case {
    std::string path;
    int status;
    const Error* want;
  };
  // Both requests follow the same login rules, so a 401 on the location is an authorization error
  // even after the info succeeded. A 302 fails as well, since these rules accept nothing from 300
  // up.
  const Case cases[] = {
      {"/api/settings/info", 500, &ErrControllerConnectionError},
      {"/api/settings/info", 404, &ErrControllerConnectionError},
      {"/api/settings/info", 401, &ErrControllerAuthorizationError},
      {"/api/settings/location", 401, &ErrControllerAuthorizationError},
      {"/api/settings/location", 302, &ErrControllerConnectionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    // Without this, the fault on the info path from an earlier row would still stop GetInfo before
    // the location rows take effect.
    fake_.ClearFaults();
    fake_.Fail("GET", c.path, {Kind::Status, c.status, "no"});
    auto info = client_.GetInfo(settings_);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error() == *c.want) << info.error().message();
  }
}

TEST_F(FibaroHC2ClientTest, GetInfoGarbageIsADecodingFailure) {
  fake_.Fail("GET", "/api/settings/location", {Kind::Garbage});
  auto info = client_.GetInfo(settings_);
  ASSERT_FALSE(info);
  // The controller did answer, so a body that cannot be parsed must not be reported as an
  // unreachable controller.
  EXPECT_FALSE(info.error() == ErrControllerConnectionError);
}

TEST(FibaroHC2ClientUnreachable, GetInfoIsAConnectionErrorOtherCallsKeepTheirs) {
  auto http = httpclient::NewClient();
  FibaroHC2ClientImpl client(*http);
  // Nothing listens on port 80 of this address.
  FibaroHC2Client::Settings settings{FakeHC2::LoopbackAddress(2), "admin", "x"};
  auto info = client.GetInfo(settings);
  ASSERT_FALSE(info);
  // GetInfo replaces the cause with the shared connection error; GetRooms below passes on what the
  // requester reported.
  EXPECT_TRUE(info.error() == ErrControllerConnectionError);
  auto rooms = client.GetRooms(settings);
  ASSERT_FALSE(rooms);
  EXPECT_FALSE(is(rooms.error(), ErrControllerConnectionError));
}

TEST(FibaroHC2ClientAddress, AnAddressThatFormsNoRequestSendsNothing) {
  auto http = httpclient::NewClient();
  FibaroHC2ClientImpl client(*http);
  // One address for each kind of refusal: a port, a user part, a path, nothing at all, and an IPv4
  // number above 255.
  for (const char* address : {"hc2:8080", "user@hc2", "hc2/x", "", "1.2.3.256"}) {
    SCOPED_TRACE(address);
    FibaroHC2Client::Settings settings{address, "admin", "x"};
    auto info = client.GetInfo(settings);
    ASSERT_FALSE(info);
    EXPECT_FALSE(info.error() == ErrControllerConnectionError);
    // GetInfo has to check the address before it sends, or this text would be lost behind the
    // connection error. CheckIfDeviceExists has no check of its own and gets the same text from
    // the requester.
    EXPECT_NE(std::string::npos, info.error().message().find("invalid controller address"));
    auto exists = client.CheckIfDeviceExists(settings, 1);
    ASSERT_FALSE(exists);
    EXPECT_NE(std::string::npos, exists.error().message().find("invalid controller address"));
  }
}

TEST_F(FibaroHC2ClientTest, SectionsAndRooms) {
  fake_.SetSections(json::array({{{"id", 1}, {"name", "Ground"}, {"sortOrder", 1}}}));
  fake_.SetRooms(json::array({{{"id", 4}, {"name", "Hall"}, {"sectionID", 1}, {"visible", true}}}));
  auto sections = client_.GetSections(settings_);
  ASSERT_TRUE(sections);
  EXPECT_EQ((std::vector<fibaro::FibaroSection>{{1, "Ground", 1}}), *sections);
  auto rooms = client_.GetRooms(settings_);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(1u, rooms->size());
  EXPECT_EQ("Hall", (*rooms)[0].Name);
  EXPECT_TRUE((*rooms)[0].Visible);

  // A refused login shows as a decoding failure; so does garbage.
  settings_.Password = "wrong";
  EXPECT_FALSE(client_.GetRooms(settings_));
  // The right password is restored first, so the next failure comes from the garbage alone.
  settings_.Password = fake_.Options().password;
  fake_.Fail("GET", "/api/sections", {Kind::Garbage});
  EXPECT_FALSE(client_.GetSections(settings_));
}

TEST_F(FibaroHC2ClientTest, CreateBlankDevice) {
  auto id = client_.CreateBlankDevice(settings_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(100, *id);
  auto sent = fake_.Requests("POST", "/api/virtualDevices");
  ASSERT_EQ(1u, sent.size());
  // Compared as exact text, key order included; this works because the client builds its bodies
  // with ordered_json, which keeps the order of insertion.
  EXPECT_EQ(R"({"name":"Unnamed","type":"virtual_device"})", sent[0].body);
  EXPECT_EQ("application/json", sent[0].contentType);
}

TEST_F(FibaroHC2ClientTest, CreateBlankDeviceNeverGivesDeviceZero) {
  struct Case {
    FakeHC2Fault fault;
    std::string want;
  };
  // A success status is not enough: 201 without an "id" leaves the ID at 0, and 200 with "id" 0 is
  // refused the same way. A 401 is an ordinary response error here, as only GetInfo applies the
  // login rules. The empty text in the garbage row means that only the failure is checked, not its
  // message.
  const Case cases[] = {
      {{Kind::Status, 500, "boom"}, "response error: 500 Internal Server Error, boom"},
      {{Kind::Status, 201, R"({"name":"Unnamed"})"},
       R"(response error: 201 Created, {"name":"Unnamed"})"},
      {{Kind::Status, 200, R"({"id":0})"}, R"(response error: 200 OK, {"id":0})"},
      {{Kind::Status, 401, "<html>401</html>"},
       "response error: 401 Unauthorized, <html>401</html>"},
      {{Kind::Garbage}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.Fail("POST", "/api/virtualDevices", c.fault);
    auto id = client_.CreateBlankDevice(settings_);
    ASSERT_FALSE(id) << *id;
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, id.error().message());
    }
  }
}

TEST_F(FibaroHC2ClientTest, UpdateAndRemoveDevice) {
  // The device has to exist first, because the fake answers 404 to an update of an unknown one.
  fake_.PutDevice(230, json::object());
  FibaroHC2Device device;
  device.Name = "Hall";
  device.Properties.Rows.push_back(
      {"slider",
       {FibaroHC2Element{
           .ID = 1, .Name = "Element0", .Msg = {"set", "Element0", "slider", 4, 17, 230}}}});
  ASSERT_TRUE(client_.UpdateDevice(settings_, 230, device));
  auto sent = fake_.Requests("PUT", "/api/virtualDevices/230");
  ASSERT_EQ(1u, sent.size());
  // The expected body comes from MarshalDevice itself, so this shows that the record is sent whole
  // and unchanged, not what its JSON should look like.
  EXPECT_EQ(MarshalDevice(device).value(), sent[0].body);
  EXPECT_EQ("Hall", fake_.Device(230)->at("name"));

  // The same record under another ID fails, so the ID in the path decides which device is updated.
  auto missing = client_.UpdateDevice(settings_, 231, device);
  ASSERT_FALSE(missing);
  EXPECT_EQ(R"(response error: 404 Not Found, {"reason":"not found"})", missing.error().message());

  ASSERT_TRUE(client_.RemoveDevice(settings_, 230));
  EXPECT_FALSE(fake_.Device(230));
  // Removing twice is an error the caller sees, not a silent success.
  auto again = client_.RemoveDevice(settings_, 230);
  ASSERT_FALSE(again);
  EXPECT_EQ(R"(response error: 404 Not Found, {"reason":"not found"})", again.error().message());
}

TEST_F(FibaroHC2ClientTest, GlobalVariables) {
  ASSERT_TRUE(client_.CreateGlobalVariable(settings_, "zorian_17_temp"));
  auto twice = client_.CreateGlobalVariable(settings_, "zorian_17_temp");
  ASSERT_FALSE(twice);
  // The 409 of the second attempt becomes its own error, while the 500 below keeps its status line
  // and body.
  EXPECT_TRUE(twice.error() == ErrGlobalVariableAlreadyExists);

  fake_.Fail("POST", "/api/globalVariables", {Kind::Status, 500, "full"});
  auto failed = client_.CreateGlobalVariable(settings_, "other");
  ASSERT_FALSE(failed);
  EXPECT_EQ("response error: 500 Internal Server Error, full", failed.error().message());
  // The fault must go before the next steps, which expect a fake that works normally.
  fake_.ClearFaults();

  ASSERT_TRUE(client_.UpdateGlobalVariable(settings_, "zorian_17_temp", 21.5f));
  EXPECT_EQ("21.5", fake_.GlobalVariables()["zorian_17_temp"]);
  ASSERT_TRUE(client_.UpdateGlobalVariable(settings_, "zorian_17_temp", 1234567.0f));
  EXPECT_EQ("1.234567e+06", fake_.GlobalVariables()["zorian_17_temp"]);
  // The value stays quoted text even in exponent form; back() picks the later of the two updates
  // of this variable.
  EXPECT_EQ(R"({"value":"1.234567e+06"})",
            fake_.Requests("PUT", "/api/globalVariables/zorian_17_temp").back().body);
  // The answer is not examined: an unknown name (404) still succeeds.
  EXPECT_TRUE(client_.UpdateGlobalVariable(settings_, "unknown", 1.0f));

  ASSERT_TRUE(client_.RemoveGlobalVariable(settings_, "zorian_17_temp"));
  auto gone = client_.RemoveGlobalVariable(settings_, "zorian_17_temp");
  ASSERT_FALSE(gone);
  EXPECT_NE(std::string::npos, gone.error().message().find("response error: 404 Not Found"));
}

TEST_F(FibaroHC2ClientTest, VariableNamesAreOnePathSegment) {
  fake_.SetGlobalVariable("a/b c?d", "");
  // A second variable whose name is the part before the slash. It has to keep its value, which
  // shows that "a/b c?d" was not cut short at the slash.
  fake_.SetGlobalVariable("a", "keep");
  ASSERT_TRUE(client_.UpdateGlobalVariable(settings_, "a/b c?d", 2.0f));
  auto sent = fake_.Requests();
  ASSERT_FALSE(sent.empty());
  // Checks the target as it was sent, before decoding: the slash, the space and the question mark
  // are all escaped.
  EXPECT_EQ("/api/globalVariables/a%2Fb%20c%3Fd", sent.back().target);
  EXPECT_EQ("2", fake_.GlobalVariables()["a/b c?d"]);
  ASSERT_TRUE(client_.RemoveGlobalVariable(settings_, "a/b c?d"));
  EXPECT_EQ("keep", fake_.GlobalVariables()["a"]);
  EXPECT_FALSE(fake_.GlobalVariables().contains("a/b c?d"));
  // ".." is no path step either.
  EXPECT_FALSE(client_.RemoveGlobalVariable(settings_, ".."));
}

TEST_F(FibaroHC2ClientTest, UIElementsAndIcons) {
  fake_.PutDevice(230, json::object());
  ASSERT_TRUE(client_.UpdateUIElement(settings_, 230, "ui.Element0.value", "21.5 °C"));
  auto sent = fake_.Requests("POST", "/api/devices/230/action/setProperty");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(R"({"args":["ui.Element0.value","21.5 °C"]})", sent[0].body);

  ASSERT_TRUE(client_.ChangeIcon(settings_, 230, 12));
  sent = fake_.Requests("POST", "/api/devices/230/action/setProperty");
  EXPECT_EQ(R"({"args":["currentIcon",12]})", sent.back().body);
  auto device = fake_.Device(230);
  // The client sends the icon ID as a number; it is the fake that keeps it as text.
  EXPECT_EQ("12", device->at("properties").at("currentIcon"));
  EXPECT_EQ("21.5 °C", device->at("properties").at("ui.Element0.value"));

  // Neither examines the answer.
  EXPECT_TRUE(client_.UpdateUIElement(settings_, 999, "ui.Element0.value", "x"));
  EXPECT_TRUE(client_.ChangeIcon(settings_, 999, 1));
}

TEST_F(FibaroHC2ClientTest, CheckIfDeviceExistsIsFalseOnlyFor404) {
  fake_.PutDevice(230, json::object());
  auto exists = client_.CheckIfDeviceExists(settings_, 230);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  exists = client_.CheckIfDeviceExists(settings_, 231);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  // The fake has no device 231, yet the result is true: the method reports what the status says,
  // and only 404 says "missing".
  for (int status : {401, 500, 302}) {
    SCOPED_TRACE(status);
    fake_.Fail("GET", "/api/devices/231", {Kind::Status, status, ""});
    exists = client_.CheckIfDeviceExists(settings_, 231);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(*exists);
  }
}

TEST_F(FibaroHC2ClientTest, SliderValue) {
  struct Case {
    json value;
    std::optional<int32_t> want;
  };
  // Fractions are dropped toward zero, so -5.5 gives -5 and not -6. Both ends of the 32-bit range
  // are accepted. 4294967296 would become 0 if it were simply cut to 32 bits, and 2147483648.5 is
  // still one above the maximum after its fraction is dropped. Text, booleans, null and lists are
  // refused even where a number could be read from them.
  const Case cases[] = {
      {37.9, 37},
      {37, 37},
      {-5.5, -5},
      {0, 0},
      {2147483647, 2147483647},
      {-2147483648LL, -2147483648LL},
      {"37", std::nullopt},
      {true, std::nullopt},
      {json(), std::nullopt},
      {4294967296LL, std::nullopt},
      {2147483648.5, std::nullopt},
      {1e300, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  // The device starts with an unrelated property, so the map exists before the slider value is set
  // in it.
  fake_.PutDevice(230, {{"properties", {{"other", 1}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    fake_.SetDeviceProperty(230, "ui.Element2.value", c.value);
    auto v = client_.GetSliderValue(settings_, 230, "Element2");
    EXPECT_EQ(c.want.has_value(), v.has_value());
    // Both sides are tested before they are dereferenced, so a mismatch found above is reported
    // and does not read an empty value.
    if (c.want && v) {
      EXPECT_EQ(*c.want, *v);
    }
  }
  auto missing = client_.GetSliderValue(settings_, 230, "Element3");
  ASSERT_FALSE(missing);
  EXPECT_EQ("widget not found", missing.error().message());
  // The property's name is matched exactly.
  fake_.SetDeviceProperty(230, "UI.Element4.value", 3);
  EXPECT_FALSE(client_.GetSliderValue(settings_, 230, "Element4"));
  auto sent = fake_.Requests("GET", "/api/devices/230");
  ASSERT_FALSE(sent.empty());
  // The header is expected although a GET request has no body.
  EXPECT_EQ("application/json", sent.back().contentType);

  fake_.Fail("GET", "/api/devices/230", {Kind::Garbage});
  EXPECT_FALSE(client_.GetSliderValue(settings_, 230, "Element2"));
}

TEST_F(FibaroHC2ClientTest, UploadIconSkipsAnUnchangedIcon) {
  // Icon 5 and the local file have the same bytes, so the current ID has to come back without an
  // upload.
  fake_.PutIcon(5, "png-five");
  auto id = client_.UploadIcon(settings_, iconFile("png-five"), 5);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(5, *id);
  EXPECT_TRUE(fake_.Requests("POST", "/api/icons").empty());
}

TEST_F(FibaroHC2ClientTest, UploadIconFindsTheNewID) {
  fake_.PutIcon(5, "a");
  fake_.PutIcon(7, "b");
  // Leaves a gap after 7, so an ID guessed by adding one to the highest known icon would give 8
  // and fail.
  fake_.SetNextIconID(9);
  // The current icon is 7, but its content differs from the file, so the call goes on to the
  // upload and returns the new ID.
  auto id = client_.UploadIcon(settings_, iconFile("\x89PNG new"), 7);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(9, *id);
  // The first byte is outside ASCII, which shows that the content passes through the multipart
  // body unchanged.
  EXPECT_EQ("\x89PNG new", fake_.Icons()[9]);
  auto posts = fake_.Requests("POST", "/api/icons");
  ASSERT_EQ(1u, posts.size());
  // Position 0 means that the header starts with this text; the boundary after it is left open.
  EXPECT_EQ(0u, posts[0].contentType.find("multipart/form-data; boundary="));
  // The empty line ends the headers of a part, so the match also shows that no other header
  // follows the name of this one.
  EXPECT_NE(std::string::npos, posts[0].body.find("name=\"type\"\r\n\r\nvirtualDevice"));
  EXPECT_NE(std::string::npos, posts[0].body.find("name=\"icon0\"; filename=\"1.png\""));
  EXPECT_NE(std::string::npos, posts[0].body.find("Content-Type: image/png"));
}

TEST_F(FibaroHC2ClientTest, UploadIconWithoutCurrentOrWithAMissingOneUploads) {
  auto first = client_.UploadIcon(settings_, iconFile("x"), std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(1, *first);
  // The controller lost icon 40: its 404 is empty content, so it goes up again.
  auto second = client_.UploadIcon(settings_, iconFile("x"), 40);
  ASSERT_TRUE(second);
  // Icon 1 already has the content "x", yet a second copy is made: only the icon named by the
  // caller is compared, not the other icons on the controller.
  EXPECT_EQ(2, *second);
}

TEST_F(FibaroHC2ClientTest, UploadIconFailures) {
  fake_.PutIcon(5, "a");
  fake_.PutIcon(7, "b");
  // The upload is accepted but the list stays the same, so no ID is new. Listing in descending
  // order at the same time shows that a known icon is not returned just because of its place in
  // the list.
  fake_.forgetUploads = true;
  fake_.listIconsDescending = true;
  auto notFound = client_.UploadIcon(settings_, iconFile("new"), std::nullopt);
  ASSERT_FALSE(notFound);
  EXPECT_EQ("uploaded icon not found", notFound.error().message());
  fake_.forgetUploads = false;

  auto missing = client_.UploadIcon(settings_, "/nonexistent/icon.png", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ("could not open icon /nonexistent/icon.png No such file or directory",
            missing.error().message());
  // Opening a directory for reading succeeds and the read fails, so the message is the second one.
  // Only its start is compared, as the rest is the reason given by the reader.
  auto directory = client_.UploadIcon(settings_, "/tmp", std::nullopt);
  ASSERT_FALSE(directory);
  EXPECT_EQ(0u, directory.error().message().find("could not open read icon /tmp "));

  fake_.Fail("POST", "/api/icons", {Kind::Status, 500, "disk full"});
  auto refused = client_.UploadIcon(settings_, iconFile("new"), std::nullopt);
  ASSERT_FALSE(refused);
  // Here a colon joins the status line and the body, while the response errors of the other calls
  // use a comma.
  EXPECT_EQ("fibaro: add icon request error: 500, res: 500 Internal Server Error: disk full",
            refused.error().message());

  fake_.Fail("GET", "/api/icons", {Kind::Garbage});
  // The list is read before the upload, so the call already fails there.
  EXPECT_FALSE(client_.UploadIcon(settings_, iconFile("new"), std::nullopt));
}

TEST_F(FibaroHC2ClientTest, ASilentControllerFailsTheRequestWithinItsLimit) {
  fake_.Fail("GET", "/api/rooms", {Kind::Silence});
  // The steady clock is not moved by changes to the system time, which could distort the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  auto rooms = client_.GetRooms(settings_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rooms);
  EXPECT_TRUE(is(rooms.error(), httpclient::ErrTimeout)) << rooms.error().message();
  // With a limit of 10 seconds per request, the lower bound shows that the client really waited
  // and did not fail at once. The upper bound leaves room for a slow machine but not for a second
  // attempt, which would take about 20 seconds.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace zorian::service::hc2
