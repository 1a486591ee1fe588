/*
 * Runs CoreHttp against a fake core to pin down which answers are retried, how long the waits are
 * and how a cancel or a time-out ends a request. Answers are scripted per method and path; a test
 * then compares the result with the requests the fake core saw and the waits the sleeper recorded.
 * Recorded waits keep the back-off from costing real time, except where a cancel has to interrupt
 * one.
 */
#include "transceiver-common/coreclient/core_http.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/fakes/core/fake_core.h"
#include "test/support/closed_port.h"
#include "test/support/recording_sleeper.h"

namespace zorian::transceiver {
namespace {

using namespace std::chrono_literals;
using zorian::testing::FakeAnswer;
using zorian::testing::FakeCore;

FakeAnswer Status(int status) { return FakeAnswer{.status = status, .body = "{}\n"}; }

std::vector<std::chrono::milliseconds> Seconds(std::initializer_list<int> s) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

class CoreHttpTest : public ::testing::Test {
 protected:
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
  zorian::testing::RecordingSleeper sleeper_;
  CancelToken cancel_;
  FakeCore core_;
  std::string url_ = core_.BaseURL() + "/instance/7/output-value/power";
  // The path under which the fake core records a request to url_: the base URL already carries the
  // /com/v1 prefix, so url_ leaves it out.
  std::string target_ = "/com/v1/instance/7/output-value/power";
};

// Covers both sides of the boundary: 501 is returned as it is, 502 is tried again. In the second
// case 502 leads to a 5 s wait and 504 to a 10 s wait before 201 is returned, so three attempts go
// with two waits. The 500 case has a 200 scripted behind it, so an unwanted retry would show in
// the status as well as in the request count.
TEST_F(CoreHttpTest, RetryTable) {
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;
    int finalStatus;  // 0: an error
    size_t attempts;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"503 four times then 200",
       {Status(503), Status(503), Status(503), Status(503), Status(200)},
       200,
       5,
       Seconds({5, 10, 15, 20})},
      {"502 and 504 are retried",
       {Status(502), Status(504), Status(201)},
       201,
       3,
       Seconds({5, 10})},
      {"500 is final", {Status(500), Status(200)}, 500, 1, {}},
      {"404 is final", {Status(404)}, 404, 1, {}},
      {"501 is final", {Status(501)}, 501, 1, {}},
      {"503 for ever gives up after 11 attempts",
       {Status(503)},
       0,
       11,
       Seconds({5, 10, 15, 20, 25, 30, 35, 40, 45, 50})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core and sleeper for each case, so that requests and waits are counted from zero.
    FakeCore core;
    zorian::testing::RecordingSleeper sleeper;
    CoreHttp http(*client_, sleeper, cancel_);
    // The last scripted answer has to repeat: the final case lists a single 503 and expects eleven
    // attempts to meet it.
    core.Script("POST", target_, c.answers);
    auto response =
        http.Retrying("POST", core.BaseURL() + "/instance/7/output-value/power", "{\"value\":1}\n");
    if (c.finalStatus == 0) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(
          response.error().message(),
          "POST " + core.BaseURL() + "/instance/7/output-value/power giving up after 11 attempts");
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status, c.finalStatus);
    }
    auto requests = core.Requests("POST", target_);
    EXPECT_EQ(requests.size(), c.attempts);
    for (const auto& r : requests) {
      EXPECT_EQ(r.body, "{\"value\":1}\n") << "every attempt sends the whole body";
      EXPECT_EQ(r.contentType, "application/json");
    }
    EXPECT_EQ(sleeper.Waits(), c.waits);
  }
}

TEST_F(CoreHttpTest, PlainNeverRetries) {
  // The 200 behind the 503 must stay unused; a retry would return it instead.
  core_.Script("GET", "/com/v1/capabilities", {Status(503), Status(200)});
  CoreHttp http(*client_, sleeper_, cancel_);
  auto response = http.Plain("GET", core_.BaseURL() + "/capabilities");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 503);
  EXPECT_TRUE(sleeper_.Waits().empty());
}

TEST_F(CoreHttpTest, ATransportFailureIsFinal) {
  CoreHttp http(*client_, sleeper_, cancel_);
  // Nothing listens on this port, so the attempt fails without any status, which is different from
  // an answer with status 0.
  auto port = zorian::testing::ClosedPort();
  auto response = http.Retrying("GET", "http://127.0.0.1:" + std::to_string(port) + "/com/v1/x");
  EXPECT_FALSE(response.has_value());
  EXPECT_TRUE(sleeper_.Waits().empty());
}

TEST_F(CoreHttpTest, ATimeOutIsATransportFailureAndNotRetried) {
  // The 503 would be retried if it arrived, but the stalled answer lets the 200 ms limit run out
  // first, and that error is final.
  core_.Script("POST", target_, {FakeAnswer{.status = 503, .stall = true}});
  CoreHttp http(*client_, sleeper_, cancel_, {.attemptTimeout = 200ms});
  auto response = http.Retrying("POST", url_, "{}");
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(is(response.error(), loopback::ErrTimeout)) << response.error().message();
  EXPECT_EQ(core_.Requests("POST", target_).size(), 1u);
  EXPECT_TRUE(sleeper_.Waits().empty());
}

TEST_F(CoreHttpTest, ACancelEndsTheBackOff) {
  core_.Script("POST", target_, {Status(503)});
  // Real pauses, so the cancel lands inside one of them.
  zorian::testing::RecordingSleeper slow(1h);
  CoreHttp http(*client_, slow, cancel_);
  // Waiting for the first request makes sure the cancel does not come before anything was sent. It
  // may still catch the first answer on its way or the pause after it; both end in ErrCancelled
  // with one request seen.
  std::thread stopper([&] {
    core_.WaitForRequests("POST", target_, 1);
    cancel_.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = http.Retrying("POST", url_, "{}");
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(is(response.error(), loopback::ErrCancelled)) << response.error().message();
  // Far below the one hour given to the sleeper, so passing means the pause was cut short, with
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(core_.Requests("POST", target_).size(), 1u);
}

TEST_F(CoreHttpTest, ACancelEndsAnAttemptInFlight) {
  // The stalled answer keeps the attempt open, so the cancel has to reach the client call itself
  // and not a back-off wait.
  core_.Script("GET", "/com/v1/instance/7", {FakeAnswer{.status = 200, .stall = true}});
  CoreHttp http(*client_, sleeper_, cancel_);
  std::thread stopper([&] {
    core_.WaitForRequests("GET", "/com/v1/instance/7", 1);
    cancel_.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto response = http.Retrying("GET", core_.BaseURL() + "/instance/7");
  stopper.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(is(response.error(), loopback::ErrCancelled)) << response.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Relies on Retrying checking the token inside the loop before each attempt, the first included.
TEST_F(CoreHttpTest, AnAlreadyCancelledTokenSendsNothing) {
  cancel_.Cancel();
  CoreHttp http(*client_, sleeper_, cancel_);
  EXPECT_FALSE(http.Retrying("GET", core_.BaseURL() + "/instance/7").has_value());
  EXPECT_TRUE(core_.Requests().empty());
}

// Takes the three ways to an error text in turn: the field of a JSON error body, a body that is
// not JSON and loses its trailing newline, and 600 characters cut to 512 plus "...".
TEST(AnswerErrorTest, NamesTheStatusAndTheCoresText) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {zorian::testing::WireFixture("error_unknown_instance.json"),
       "GET u: 500 Internal Server Error: sql: no rows in result set"},
      {"<html><body>Bad gateway</body></html>\n",
       "GET u: 500 Internal Server Error: <html><body>Bad gateway</body></html>"},
      {std::string(600, 'x'), "GET u: 500 Internal Server Error: " + std::string(512, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    loopback::Response response{.status = 500, .reason = "Internal Server Error", .body = c.body};
    EXPECT_EQ(AnswerError("GET", "u", response).message(), c.want);
  }
}

}  // namespace
}  // namespace zorian::transceiver
