/*
 * Drives the RIRI client through a real HTTP client against a fake service. The fixture owns the
 * fake, the HTTP client and the log capture; a test sets a fault in the fake, makes a call, and
 * then compares the returned error with the logins and frames the fake recorded and with the
 * captured log lines. Faults stay set until they are replaced, which several tests rely on.
 */
#include "core/internal/service/app/controllers/riri/riri_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/shared_errors.h"
#include "test/fakes/riri/fake_riri.h"
#include "test/support/captured_log.h"
#include "test/support/closed_port.h"

namespace zorian::service::riri {
namespace {

using namespace std::chrono_literals;
using zorian::testing::FakeRIRI;

// A fixed offset of 7200 s keeps the expected "date" text independent of the machine's time zone.
const ZoneOffset kPlusTwo = [](const Time&) { return 7200; };

// The default password is the one the fixture registers in the fake, so account() logs in and
// another password is refused.
model::ControllerRIRISettings account(const std::string& password = "s3cret-Pa55") {
  return {.Username = "meter-user", .Password = password, .BuildingID = 12, .Interval = 60};
}

RIRIDataframe sampleFrame() {
  RIRIDataframe frame;
  // 1704189600 s is 2024-01-02T10:00:00 UTC; with the quarter second and the two-hour offset it is
  // written as 2024-01-02T12:00:00.25+02:00.
  frame.Date = Time::FromUnix(1704189600, 250'000'000);
  frame.BuildingID = 12;
  EXPECT_TRUE(frame.SetValue("tempOutside", 21.5).has_value());
  // The bracketed name takes SetValue's list path and the plain name above its scalar path, so the
  // frame covers both.
  EXPECT_TRUE(frame.SetValue("temperatureReadings[3]", 22.0).has_value());
  return frame;
}

class RIRIClientTest : public ::testing::Test {
 protected:
  explicit RIRIClientTest(FakeRIRI::Options options = {.firstFrameID = 991})
      : fake_(options),
        http_(httpclient::NewClient({.timeout = 2s, .connectTimeout = 1s})),
        client_(*http_, fake_.URL(), kPlusTwo) {
    fake_.AddAccount("meter-user", "s3cret-Pa55");
  }

  // The order matters: client_ is built from the fake's URL and a reference to http_, so both come
  // before it and are destroyed after it.
  zorian::testing::CapturedLog log_;
  FakeRIRI fake_;
  std::unique_ptr<httpclient::Client> http_;
  RIRIClientImpl client_;
};

TEST_F(RIRIClientTest, CheckConnectionLogsIn) {
  auto checked = client_.CheckConnection(account());
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(fake_.Logins(), 1u);
  EXPECT_TRUE(fake_.Frames().empty());
  EXPECT_EQ(log_.Count("riri: auth request status: 200 OK"), 1);
}

// Each fault is tried through both calls. CheckConnection returns the shared error itself, so ==
// holds; SendFrame adds a prefix, so is() has to look behind it. An answer that cannot be parsed
// has no shared error and is known by its text.
TEST_F(RIRIClientTest, LoginFailuresTable) {
  struct Case {
    const char* what;
    std::string password;
    FakeRIRI::Fault fault;
    const Error* sentinel;  // the error it must be, when there is one
    const char* message;    // a part of the error's text
  } cases[] = {
      {"wrong password", "guess", FakeRIRI::Fault::None, &ErrControllerAuthorizationError,
       "controller authorization error"},
      {"server error", "s3cret-Pa55", FakeRIRI::Fault::ServerError, &ErrControllerConnectionError,
       "controller connection error"},
      {"garbage", "s3cret-Pa55", FakeRIRI::Fault::Garbage, nullptr, "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row sets no fault: the fake refuses the guessed password by itself.
    fake_.FailLogins(c.fault);
    auto checked = client_.CheckConnection(account(c.password));
    ASSERT_FALSE(checked.has_value());
    if (c.sentinel) {
      EXPECT_TRUE(checked.error() == *c.sentinel);
    }
    EXPECT_NE(checked.error().message().find(c.message), std::string::npos)
        << checked.error().message();

    auto sent = client_.SendFrame(account(c.password), sampleFrame());
    ASSERT_FALSE(sent.has_value());
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(sent.error().message().rfind("cannot create RIRI token: ", 0), 0u)
        << sent.error().message();
    if (c.sentinel) {
      EXPECT_TRUE(is(sent.error(), *c.sentinel));
    }
  }
  // A failed login has to end SendFrame before the post.
  EXPECT_TRUE(fake_.Frames().empty());
}

TEST_F(RIRIClientTest, RefusedLoginGivesTheAuthorizationError) {
  auto sent = client_.SendFrame(account("wrong"), sampleFrame());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "cannot create RIRI token: controller authorization error");
  // The status line is logged before the status is judged, so a refused login leaves one too.
  EXPECT_EQ(log_.Count("riri: auth request status: 401 Unauthorized"), 1);
}

TEST_F(RIRIClientTest, FrameIsPostedWithItsOwnLoginAndAccepted) {
  RIRIDataframe frame = sampleFrame();
  auto sent = client_.SendFrame(account(), frame);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  auto frames = fake_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].account, "meter-user");
  EXPECT_EQ(frames[0].status, 201);
  EXPECT_EQ(frames[0].id, 991);
  // The extra newline is the one SendFrame appends to the encoded frame.
  EXPECT_EQ(frames[0].body, *frame.Encode(kPlusTwo) + "\n");
  auto posted = nlohmann::ordered_json::parse(frames[0].body);
  EXPECT_EQ(posted["date"], "2024-01-02T12:00:00.25+02:00");
  EXPECT_EQ(posted["tempOutside"], 21.5);
  EXPECT_EQ(log_.Count("posted RIRI frame for building 12: frameID: 991, {\"date\":"), 1)
      << log_.Text();

  // A new login for every frame.
  ASSERT_TRUE(client_.SendFrame(account(), frame).has_value());
  // One login per SendFrame gives two, and the frame IDs count on from 991 to 992.
  EXPECT_EQ(fake_.Logins(), 2u);
  EXPECT_EQ(fake_.Frames().back().id, 992);
}

TEST_F(RIRIClientTest, NeitherPasswordNorTokenIsLogged) {
  // At this level trace lines are captured as well, so a secret written there would be counted.
  log::SetLevel(log::Level::Trace);
  ASSERT_TRUE(client_.SendFrame(account(), sampleFrame()).has_value());
  // The refused login checks the error path, where a password could slip into a message.
  ASSERT_FALSE(client_.SendFrame(account("0ther-Secret"), sampleFrame()).has_value());
  EXPECT_EQ(log_.Count("s3cret-Pa55"), 0);
  EXPECT_EQ(log_.Count("0ther-Secret"), 0);
  EXPECT_EQ(log_.Count("riri-token-"), 0);
}

TEST_F(RIRIClientTest, FrameFailuresTable) {
  struct Case {
    FakeRIRI::Fault fault;
    const char* error;  // the start of the error's text
  } cases[] = {
      {FakeRIRI::Fault::ServerError, "response not OK: 500 Internal Server Error"},
      {FakeRIRI::Fault::Garbage, "cannot decode response: "},
      {FakeRIRI::Fault::InvalidDate,
       "cannot decode response: json: answer.date: parsing time \"yesterday at noon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_.FailFrames(c.fault);
    auto sent = client_.SendFrame(account(), sampleFrame());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message().rfind(c.error, 0), 0u) << sent.error().message();
  }
  // All three frames reached the fake: these failures come from its answer, not from the sending.
  EXPECT_EQ(fake_.Frames().size(), 3u);
}

TEST_F(RIRIClientTest, FrameThatCannotBeEncodedIsNotPosted) {
  RIRIDataframe frame = sampleFrame();
  // The field is set directly because SetValue refuses NaN and the encoder would not get to see
  // it.
  frame.Humidity = std::nan("");
  auto sent = client_.SendFrame(account(), frame);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "cannot encode RIRI frame: json: unsupported value: NaN");
  EXPECT_TRUE(fake_.Frames().empty());
}

// A client with 300 ms limits keeps the test short; the fixture's own would wait up to 2 s per
// request.
TEST_F(RIRIClientTest, ServiceThatNeverAnswersRunsIntoTheTimeLimit) {
  auto quick = httpclient::NewClient({.timeout = 300ms, .connectTimeout = 300ms});
  RIRIClientImpl client(*quick, fake_.URL(), kPlusTwo);

  fake_.FailFrames(FakeRIRI::Fault::NoAnswer);
  auto sent = client.SendFrame(account(), sampleFrame());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message().rfind("cannot do request: ", 0), 0u) << sent.error().message();
  EXPECT_TRUE(is(sent.error(), httpclient::ErrTimeout));

  // The login comes first, so the call now hangs there and the frame fault set above is not
  // reached.
  fake_.FailLogins(FakeRIRI::Fault::NoAnswer);
  sent = client.SendFrame(account(), sampleFrame());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(is(sent.error(), httpclient::ErrTimeout));
  EXPECT_EQ(sent.error().message().rfind("cannot create RIRI token: ", 0), 0u);
}

// Both calls begin with the login, so a dead address shows up as a token error and not as a failed
// post.
TEST_F(RIRIClientTest, UnreachableServiceFailsTheLogin) {
  RIRIClientImpl client(*http_, "http://127.0.0.1:" + std::to_string(testing::ClosedPort()),
                        kPlusTwo);
  auto sent = client.SendFrame(account(), sampleFrame());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message().rfind("cannot create RIRI token: ", 0), 0u);
  EXPECT_FALSE(client.CheckConnection(account()).has_value());
}

// A JSON string can carry CR and LF, so this login succeeds and the refusal has to come from
// SendFrame's own check of the token.
class RIRIClientTokenTest : public RIRIClientTest {
 protected:
  RIRIClientTokenTest() : RIRIClientTest({.tokenPrefix = "abc\r\nX-Injected: yes\r\nn"}) {}
};

TEST_F(RIRIClientTokenTest, TokenThatWouldBreakTheHeaderIsNotSent) {
  auto sent = client_.SendFrame(account(), sampleFrame());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "cannot create request: invalid control character in the token");
  // The empty list shows that the check runs before the request goes out.
  EXPECT_TRUE(fake_.Frames().empty());
}

}  // namespace
}  // namespace zorian::service::riri
