// The support tunnel with a fake ssh in a tool root and a loopback support
// server that hands out the ports.

#include "core/internal/service/app/system/support_tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/internal/service/app/system/system_test_support.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/httpclient/test_http_server.h"

namespace zorian::service {
namespace {

using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using namespace testsupport;

// Puts a real SupportTunnel between a fake ssh, which logs its calls as events, and a local HTTP
// server answering from supportBody_, queuedBodies_ and supportDelay_. Tests change those members
// or settings_ and then look at the session, the events and the requests.
class SupportTunnelTest : public ::testing::Test {
 protected:
  SupportTunnelTest()
      : runner_(tools_.toolRoot()),
        http_(httpclient::NewClient()),
        supportServer_(
            [this](const TestHttpRequest& r, TestHttpConnection& c) { supportAnswer(r, c); }) {
    settings_.supportServer = "127.0.0.1:" + std::to_string(supportServer_.port());
    settings_.sshPort = 32222;
    settings_.user = "payeszoe";
    settings_.keyPath = "/usr/local/lib/zorian/system-config/support/support_rsa";
    // The network address below this root yields the serial 113A4B that the session ids are
    // checked for.
    settings_.sysRoot = std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/sysroot";
    // Short, so that an answer delayed by 2000 ms runs into the limit without slowing the tests
    // much.
    settings_.requestTimeout = std::chrono::milliseconds(500);
  }

  // `o` overrides the request time limit when it sets one of its own.
  std::unique_ptr<SupportTunnel> makeTunnel(SupportTunnelSettings o = {}) {
    // The tunnel gets a copy, so a test must change settings_ before it calls makeTunnel.
    SupportTunnelSettings s = settings_;
    // An override counts when it differs from the struct's default of 30 seconds; asking for
    // exactly 30 would leave the 500 ms in place.
    if (o.requestTimeout != SupportTunnelSettings{}.requestTimeout)
      s.requestTimeout = o.requestTimeout;
    return std::make_unique<SupportTunnel>(runner_, *http_, s);
  }

  void supportAnswer(const TestHttpRequest& r, TestHttpConnection& c) {
    if (supportDelay_.count() > 0) c.Sleep(supportDelay_);
    if (r.Path() != "/port/") {
      c.Respond("404 Not Found");
      return;
    }
    std::string body = supportBody_;
    {
      std::lock_guard lock(bodiesMu_);
      // A queued body is used once and removed; later requests fall back to supportBody_.
      if (!queuedBodies_.empty()) {
        body = queuedBodies_.front();
        queuedBodies_.erase(queuedBodies_.begin());
      }
    }
    c.Respond("200 OK", body, {{"Content-Type", "application/json"}});
  }

  FakeTools tools_;
  ProcessRunnerImpl runner_;
  std::unique_ptr<httpclient::Client> http_;
  std::string supportBody_ = R"({"sshPort":4001,"httpPort":4002,"mysqlPort":4003})";
  std::chrono::milliseconds supportDelay_{0};
  // Answered before supportBody_, one per request.
  std::mutex bodiesMu_;
  std::vector<std::string> queuedBodies_;
  // Declared after the bodies and the delay: members are destroyed in reverse order, so the server
  // goes before the data its handler reads.
  TestHttpServer supportServer_;
  SupportTunnelSettings settings_;
};

TEST_F(SupportTunnelTest, SupportSessionStartArguments) {
  auto tunnel = makeTunnel();
  auto session = tunnel->Start();
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(session->Active);
  EXPECT_GT(session->PID, 0);
  EXPECT_EQ(session->SSHPort, 4001);
  EXPECT_EQ(session->HTTPPort, 4002);
  EXPECT_EQ(session->MysqlPort, 4003);
  EXPECT_EQ(session->SessionID, "113A4B-4001/4002/4003");
  EXPECT_EQ(tunnel->Session(), *session);
  // Start returns once the process exists, which may be before the fake ssh has logged its
  // arguments, so the test waits for the event.
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 1; }));
  // The known_hosts path was not set and is derived from the directory of the key. The destination
  // has the host without the HTTP port, as ssh gets its own port by -p.
  EXPECT_EQ(tools_.Events("ssh")[0],
            "ssh -N -p 32222 -i /usr/local/lib/zorian/system-config/support/support_rsa "
            "-o PreferredAuthentications=publickey -o StrictHostKeyChecking=yes "
            "-o UserKnownHostsFile=/usr/local/lib/zorian/system-config/support/known_hosts "
            "-o BatchMode=yes -R 4001:localhost:22 -R 4002:localhost:80 -R 4003:localhost:3306 "
            "-- payeszoe@127.0.0.1");
  auto requests = supportServer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/port/");
  ASSERT_TRUE(tunnel->Stop());
}

TEST_F(SupportTunnelTest, SupportSessionLifecycle) {
  auto tunnel = makeTunnel();
  auto stopNone = tunnel->Stop();
  ASSERT_FALSE(stopNone);
  EXPECT_EQ(stopNone.error(), ErrSupportSessionNotStarted);

  auto first = tunnel->Start();
  ASSERT_TRUE(first) << first.error().message();
  auto again = tunnel->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrSupportSessionAlreadyStarted);

  // The tunnel dies by itself: the record stays, marked inactive.
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 1; }));
  ASSERT_EQ(::kill(first->PID, SIGTERM), 0);
  // The waiter thread marks the session some time after the process ends, so this has to be
  // polled.
  ASSERT_TRUE(Eventually([&] { return !tunnel->Session().Active; }));
  auto kept = tunnel->Session();
  EXPECT_EQ(kept.PID, first->PID);
  EXPECT_EQ(kept.SessionID, first->SessionID);
  // The record is still there but inactive, and a stop goes by the active mark, not by the
  // presence of a record.
  auto stopDead = tunnel->Stop();
  ASSERT_FALSE(stopDead);
  EXPECT_EQ(stopDead.error(), ErrSupportSessionNotStarted);

  // A new start succeeds, and a stop clears the whole record.
  auto second = tunnel->Start();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->PID, first->PID);
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 2; }));
  ASSERT_TRUE(tunnel->Stop());
  EXPECT_EQ(tunnel->Session(), SupportSession{});
  // Signal 0 only tests whether the process exists. A killed child still counts until it is
  // reaped, so this also shows that the waiter did its work after the stop.
  EXPECT_TRUE(Eventually([&] { return ::kill(second->PID, 0) != 0; }));
  EXPECT_FALSE(tunnel->Stop());
}

TEST_F(SupportTunnelTest, SshExitingAtOnceLeavesTheSessionInactive) {
  tools_.Set("ssh-exit", "255");
  auto tunnel = makeTunnel();
  auto session = tunnel->Start();
  // ssh was launched, so the start succeeds; its exit with 255 shows later, through the waiter.
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(Eventually([&] { return !tunnel->Session().Active; }));
  EXPECT_EQ(tunnel->Session().SessionID, "113A4B-4001/4002/4003");
  tools_.Clear("ssh-exit");
  // A session that ended by itself must not block the next start, even without a stop in between.
  auto next = tunnel->Start();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(tunnel->Session().Active);
}

TEST_F(SupportTunnelTest, OldWaiterDoesNotClearANewSession) {
  auto tunnel = makeTunnel();
  // Each round leaves a waiter that may still be finishing when the next session is stored.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto s = tunnel->Start();
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(tunnel->Stop());
  }
  auto last = tunnel->Start();
  ASSERT_TRUE(last);
  // Gives late waiters time to reach their check. One that ignored the session number would mark
  // the last session inactive here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(tunnel->Session().Active);
  EXPECT_EQ(tunnel->Session().PID, last->PID);
}

TEST_F(SupportTunnelTest, ConcurrentStartsOpenOneTunnel) {
  // Long enough for the four starts to overlap, and below the request limit of 500 ms, so the
  // first can succeed.
  supportDelay_ = std::chrono::milliseconds(200);
  auto tunnel = makeTunnel();
  std::atomic<int> started{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto s = tunnel->Start();
      if (s)
        ++started;
      else if (s.error() == ErrSupportSessionAlreadyStarted)
        ++already;
    });
  }
  for (auto& t : threads) t.join();
  // One start gets the turn; the other three wait, then find its session active.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(already.load(), 3);
  // The waiting starts are turned away before they ask for ports, so the server sees a single
  // request.
  EXPECT_EQ(supportServer_.requests().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return tools_.Events("ssh").size() == 1; }));
}

// A start that arrives while another is still waiting for the support
// server answers with the session that start opened, never with an empty one.
TEST_F(SupportTunnelTest, StartDuringAStartUnderWaySeesItsSession) {
  // Longer than the usual 500 ms limit, so this test needs the 5 second limit set below.
  supportDelay_ = std::chrono::milliseconds(600);
  SupportTunnelSettings slowServer;
  slowServer.requestTimeout = std::chrono::seconds(5);
  auto tunnel = makeTunnel(slowServer);
  // Written by the other thread and read after join, so it needs no lock.
  std::optional<Result<SupportSession>> first;
  std::thread starter([&] { first = tunnel->Start(); });
  // After 150 ms the first start should hold the turn and still be waiting for its answer, which
  // takes 600 ms. The second start then has to wait inside Start.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto second = tunnel->Start();
  // Taken right after the second start returned and before the join, to show that the session was
  // already stored when the refusal came.
  SupportSession seen = tunnel->Session();
  starter.join();
  ASSERT_TRUE(first.has_value() && *first) << (first && !*first ? first->error().message() : "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrSupportSessionAlreadyStarted);
  EXPECT_TRUE(seen.Active);
  EXPECT_EQ(seen.PID, (*first)->PID);
  EXPECT_EQ(seen.SessionID, "113A4B-4001/4002/4003");
  ASSERT_TRUE(tunnel->Stop());
}

// When the start under way fails, the waiting one opens the tunnel itself.
TEST_F(SupportTunnelTest, StartAfterAFailedStartUnderWayOpensItsOwn) {
  supportDelay_ = std::chrono::milliseconds(600);
  // Spoils the first answer alone; the second request gets the valid ports of supportBody_.
  queuedBodies_ = {"<html>"};
  SupportTunnelSettings slowServer;
  slowServer.requestTimeout = std::chrono::seconds(5);
  auto tunnel = makeTunnel(slowServer);
  std::optional<Result<SupportSession>> first;
  std::thread starter([&] { first = tunnel->Start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto second = tunnel->Start();
  starter.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(tunnel->Session().Active);
  // Two requests: the failed start's and the one the waiting start made itself. It did not take
  // over the other's error.
  EXPECT_EQ(supportServer_.requests().size(), 2u);
  ASSERT_TRUE(tunnel->Stop());
}

TEST_F(SupportTunnelTest, SupportServerFailures) {
  struct Case {
    std::string name;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // A body that is not JSON, a port given as text, and an answer after 2000 ms against a limit of
  // 500 ms: each must fail before ssh is launched.
  const Case cases[] = {
      {"garbage", "<html>", std::chrono::milliseconds(0)},
      {"wrong types", R"({"sshPort":"4001"})", std::chrono::milliseconds(0)},
      {"slow", R"({"sshPort":1})", std::chrono::milliseconds(2000)},
  };
  // One tunnel serves all cases, which also shows that a failed start gives its turn back;
  // otherwise the second case would hang.
  auto tunnel = makeTunnel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    supportBody_ = c.body;
    supportDelay_ = c.delay;
    EXPECT_FALSE(tunnel->Start());
    EXPECT_FALSE(tunnel->Session().Active);
  }
  EXPECT_TRUE(tools_.Events("ssh").empty());
  // Without ports the tunnel forwards port 0, as the server asked.
  supportBody_ = "{}";
  supportDelay_ = std::chrono::milliseconds(0);
  auto zero = tunnel->Start();
  ASSERT_TRUE(zero) << zero.error().message();
  // The empty object names no port, so the three zeros appear in the session id.
  EXPECT_EQ(zero->SessionID, "113A4B-0/0/0");
  ASSERT_TRUE(tunnel->Stop());
}

TEST_F(SupportTunnelTest, SupportServerDown) {
  // Port 1 on the loopback address is expected to have no listener, so the connection is refused.
  settings_.supportServer = "127.0.0.1:1";
  auto tunnel = makeTunnel();
  EXPECT_FALSE(tunnel->Start());
  EXPECT_TRUE(tools_.Events("ssh").empty());
}

TEST_F(SupportTunnelTest, UncheckedUserOrHostIsRefused) {
  struct Case {
    std::string user;
    std::string server;
  };
  // The first three rows have a bad user with a good host, the others a good user with a bad host,
  // so each check is tested by itself. An option, a second "@" and an empty value appear on both
  // sides.
  const Case cases[] = {
      {"-oProxyCommand=touch /tmp/x", "support.example.com"},
      {"payeszoe@evil", "support.example.com"},
      {"", "support.example.com"},
      {"payeszoe", "-oProxyCommand=x"},
      {"payeszoe", "evil host"},
      {"payeszoe", "a@b"},
      {"payeszoe", "host:port"},
      {"payeszoe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.server);
    settings_.user = c.user;
    settings_.supportServer = c.server;
    auto tunnel = makeTunnel();
    EXPECT_FALSE(tunnel->Start());
  }
  EXPECT_TRUE(tools_.Events("ssh").empty());
  // Nothing was asked of the server: the checks come before the request.
  EXPECT_TRUE(supportServer_.requests().empty());
}

TEST_F(SupportTunnelTest, KnownHostsFileGivenOrBesideTheKey) {
  struct Case {
    std::string keyPath, knownHosts, want;
  } cases[] = {
      {"/keys/support_rsa", "", "/keys/known_hosts"},
      {"/support_rsa", "", "//known_hosts"},
      {"support_rsa", "", "./known_hosts"},
      {"/keys/support_rsa", "/etc/zorian/hosts", "/etc/zorian/hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyPath + " " + c.knownHosts);
    settings_.keyPath = c.keyPath;
    settings_.knownHostsPath = c.knownHosts;
    auto tunnel = makeTunnel();
    ASSERT_TRUE(tunnel->Start());
    ASSERT_TRUE(Eventually([&] { return !tools_.Events("ssh").empty(); }));
    // The trailing space makes the match cover the whole path and not just its beginning.
    EXPECT_NE(tools_.Events("ssh").back().find("-o UserKnownHostsFile=" + c.want + " "),
              std::string::npos)
        << tools_.Events("ssh").back();
    ASSERT_TRUE(tunnel->Stop());
    // Without this the next round's wait would be met by this round's event, before its own ssh
    // had logged anything.
    tools_.Clear("events.log");
  }
}

// A tunnel still running when its owner goes is killed, not left behind.
TEST_F(SupportTunnelTest, DestroyingKillsTheTunnel) {
  auto tunnel = makeTunnel();
  auto session = tunnel->Start();
  ASSERT_TRUE(session) << session.error().message();
  // Makes sure the process is alive first, so that its absence below is the destructor's doing.
  ASSERT_EQ(::kill(session->PID, 0), 0);
  tunnel.reset();
  EXPECT_TRUE(Eventually([&] { return ::kill(session->PID, 0) != 0; }));
}

// Checks the two functions directly. "-x" has a label starting with a hyphen, "a..b" an empty
// label and "[::1" no closing bracket; "Root" fails on its capital letter and "-l" on its first
// character.
TEST(SupportChecks, HostsAndUsers) {
  EXPECT_EQ(SupportHost("support.example.com").value(), "support.example.com");
  EXPECT_EQ(SupportHost("127.0.0.1:8080").value(), "127.0.0.1");
  EXPECT_EQ(SupportHost("[::1]:8080").value(), "::1");
  EXPECT_FALSE(SupportHost("-x"));
  EXPECT_FALSE(SupportHost("a..b"));
  EXPECT_FALSE(SupportHost("[::1"));
  EXPECT_TRUE(IsValidSupportUser("payeszoe"));
  EXPECT_TRUE(IsValidSupportUser("_svc-1"));
  EXPECT_FALSE(IsValidSupportUser("Root"));
  EXPECT_FALSE(IsValidSupportUser("-l"));
}

}  // namespace
}  // namespace zorian::service
