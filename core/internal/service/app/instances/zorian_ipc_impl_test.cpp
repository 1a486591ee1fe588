/*
 * Drives ZorianIPCImpl over real loopback HTTP against fake daemons that record their requests.
 * The fixture starts one daemon per bus kind, writes their ports into the configuration and then
 * builds the link, which copies the ports at construction. Tests choose a daemon through the
 * connector or bus type and check both the returned result and the recorded request. Commands fail
 * on a status of 300 or more, while reload notices fail just when no daemon serves the type or the
 * transport fails.
 */
#include "core/internal/service/app/instances/zorian_ipc_impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/httpstatus/status_text.h"
#include "test/support/closed_port.h"

namespace zorian::service {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;

// Three fake daemons answering with a status the test sets per daemon.
class ZorianIPCTest : public ::testing::Test {
 protected:
  // The status is atomic because the server's handler reads it while the test thread sets it
  // between calls.
  struct Daemon {
    std::atomic<int> status{204};
    std::unique_ptr<TestHttpServer> server;
  };

  void SetUp() override {
    // The handlers keep a pointer to their Daemon, which is a fixture member and so stays at one
    // address for the whole test.
    for (auto* d : {&rs485_, &tcp_, &dali_}) {
      d->server =
          std::make_unique<TestHttpServer>([d](const TestHttpRequest&, TestHttpConnection& c) {
            const int s = d->status.load();
            // A 204 answer carries no body in HTTP, so the JSON text goes out with the other
            // statuses.
            c.Respond(std::to_string(s) + " " + std::string(StatusText(s)),
                      s == 204 ? "" : "{\"status\":\"ok\"}");
          });
    }
    // The ports must be in cfg_ before the link is built; a later change to cfg_ does not reach
    // ipc_.
    cfg_.TransceiverRS485Port = rs485_.server->port();
    cfg_.TransceiverTCPPort = tcp_.server->port();
    cfg_.TransceiverDALIPort = dali_.server->port();
    client_ = loopback::NewClient();
    ipc_ = std::make_unique<ZorianIPCImpl>(*client_, cfg_, 2s);
  }

  // Requests seen by the three daemons together; zero proves that a refused call sent nothing
  // anywhere.
  size_t total() const {
    return rs485_.server->requests().size() + tcp_.server->requests().size() +
           dali_.server->requests().size();
  }

  // Members are destroyed in reverse order, so the link goes before the client it refers to, and
  // both go before the servers.
  Daemon rs485_, tcp_, dali_;
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> client_;
  std::unique_ptr<ZorianIPCImpl> ipc_;
};

TEST_F(ZorianIPCTest, CommandsGoToTheDaemonOfTheConnector) {
  struct Case {
    ConnectorType connector;
    Daemon* daemon;
  };
  const Case cases[] = {
      {"rs485ModbusRTU", &rs485_}, {"tcpModbusTCP", &tcp_}, {"tcpHTTP", &tcp_},
      {"tcpRaw", &tcp_},           {"dali", &dali_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector);
    // Recorded requests pile up, and three of the connectors share the TCP daemon, so the count is
    // compared with the one before the call: 0, 1 and 2 for those cases.
    const size_t before = c.daemon->server->requests().size();
    auto got = ipc_->SendCommandToTransceiverInstance(7, c.connector, "turnOn",
                                                      std::vector<Dynamic>{Dynamic(1.0)});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
    auto reqs = c.daemon->server->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/instance/7/command/turnOn");
    // A whole-numbered double is written without a fraction, 1.0 as 1.
    EXPECT_EQ(r.body, "{\"params\":[1]}");
    // The link sets no content type, although the body is JSON.
    EXPECT_EQ(r.Header("Content-Type"), "");
  }
}

TEST_F(ZorianIPCTest, CommandBodies) {
  struct Case {
    const char* name;
    std::optional<std::vector<Dynamic>> params;
    std::string body;
  };
  const Case cases[] = {
      {"no list is null", std::nullopt, "{\"params\":null}"},
      {"empty list", std::vector<Dynamic>{}, "{\"params\":[]}"},
      {"scene parameter", std::vector<Dynamic>{Dynamic(4.0)}, "{\"params\":[4]}"},
      {"mixed kinds", std::vector<Dynamic>{Dynamic(127.0f), Dynamic("a<b"), Dynamic(true)},
       "{\"params\":[127,\"a\\u003cb\",true]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ipc_->SendCommandToTransceiverInstance(1, "dali", "x", c.params));
    EXPECT_EQ(dali_.server->requests().back().body, c.body);
  }
}

TEST_F(ZorianIPCTest, CommandNameIsOnePathSegment) {
  struct Case {
    std::string name;
    std::string target;
  };
  // The slashes of "../../bus/1/reload" become %2F, so the name stays one segment under /command/
  // instead of climbing to the bus route. A space becomes %20 rather than a plus sign, and dots
  // are left alone.
  const Case cases[] = {
      {"set level", "/api/v1/instance/3/command/set%20level"},
      {"../../bus/1/reload", "/api/v1/instance/3/command/..%2F..%2Fbus%2F1%2Freload"},
      {"a?b#c", "/api/v1/instance/3/command/a%3Fb%23c"},
      {"setScene16", "/api/v1/instance/3/command/setScene16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ipc_->SendCommandToTransceiverInstance(3, "rs485ModbusRTU", c.name, std::nullopt));
    EXPECT_EQ(rs485_.server->requests().back().target, c.target);
  }
}

TEST_F(ZorianIPCTest, CommandStatusTable) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  // 299 and 300 sit on either side of the limit. The code appears twice in the message because it
  // is printed once by itself and once more as part of the status line.
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {300, "transceiver response: 300 300 Multiple Choices"},
      {404, "transceiver response: 404 404 Not Found"},
      {500, "transceiver response: 500 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Takes effect with the next request, as the handler loads the status for each answer.
    rs485_.status = c.status;
    auto got = ipc_->SendCommandToTransceiverInstance(1, "rs485ModbusRTU", "x", std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The status text is the daemon's own reason phrase, or the standard one
// when its status line has none.
TEST(ZorianIPCStatusTextTest, Table) {
  struct Case {
    std::string statusLine;
    std::string error;
  };
  // The last two status lines end after the space, with an empty reason. 503 then gets its
  // standard phrase, while 599 has none and leaves just the repeated number.
  const Case cases[] = {
      {"404 Not Found", "transceiver response: 404 404 Not Found"},
      {"404 Gone Fishing", "transceiver response: 404 404 Gone Fishing"},
      {"503 ", "transceiver response: 503 503 Service Unavailable"},
      {"599 ", "transceiver response: 599 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // The handler refers to the loop's current case, so each case gets a daemon, configuration and
    // link of its own.
    TestHttpServer daemon(
        [&](const TestHttpRequest&, TestHttpConnection& conn) { conn.Respond(c.statusLine); });
    config::Configuration cfg;
    cfg.TransceiverTCPPort = daemon.port();
    auto client = loopback::NewClient();
    ZorianIPCImpl ipc(*client, cfg, 2s);
    auto got = ipc.SendCommandToTransceiverInstance(1, "tcpRaw", "x", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(ZorianIPCTest, ReloadNoticesIgnoreTheStatus) {
  // Both statuses would make a command fail; a notice counts as delivered once the daemon has
  // answered.
  tcp_.status = 404;  // the TCP daemon has no bus reload route
  dali_.status = 500;
  EXPECT_TRUE(ipc_->NotifyTransceiverBusChange(4, "tcp"));
  EXPECT_TRUE(ipc_->NotifyTransceiverBusChange(5, "dali"));
  EXPECT_TRUE(ipc_->NotifyTransceiverBusChange(6, "rs485"));
  EXPECT_TRUE(ipc_->NotifyTransceiverInstanceChange(9, "tcpHTTP"));
  EXPECT_TRUE(ipc_->NotifyTransceiverInstanceChange(10, "dali"));
  EXPECT_TRUE(ipc_->NotifyTransceiverInstanceChange(11, "rs485ModbusRTU"));

  // Each daemon saw its bus notice first and its instance notice second, in the order of the calls
  // above.
  auto tcp = tcp_.server->requests();
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].method, "PUT");
  EXPECT_EQ(tcp[0].target, "/api/v1/bus/4/reload");
  EXPECT_EQ(tcp[0].body, "");
  EXPECT_EQ(tcp[1].target, "/api/v1/instance/9/reload");
  auto dali = dali_.server->requests();
  ASSERT_EQ(dali.size(), 2u);
  EXPECT_EQ(dali[0].target, "/api/v1/bus/5/reload");
  EXPECT_EQ(dali[1].target, "/api/v1/instance/10/reload");
  auto rs485 = rs485_.server->requests();
  ASSERT_EQ(rs485.size(), 2u);
  EXPECT_EQ(rs485[0].target, "/api/v1/bus/6/reload");
  EXPECT_EQ(rs485[1].target, "/api/v1/instance/11/reload");
}

// Types without a daemon map to port 0, which is refused before a request is built.
TEST_F(ZorianIPCTest, TypesWithoutADaemonFailAndSendNothing) {
  EXPECT_FALSE(ipc_->SendCommandToTransceiverInstance(1, "rs485Raw", "x", std::nullopt));
  EXPECT_FALSE(ipc_->SendCommandToTransceiverInstance(1, "", "x", std::nullopt));
  auto reload = ipc_->NotifyTransceiverInstanceChange(1, "rs485Raw");
  ASSERT_FALSE(reload);
  // The message names the kind of type as well as its value; a bus notice would say "bus type"
  // here.
  EXPECT_EQ(reload.error().message(), "no transceiver daemon for connector type \"rs485Raw\"");
  EXPECT_FALSE(ipc_->NotifyTransceiverBusChange(1, "usb"));
  EXPECT_EQ(total(), 0u);
  EXPECT_EQ(ipc_->PortForConnector("rs485Raw"), 0);
  EXPECT_EQ(ipc_->PortForBus(""), 0);
}

// A configured port beyond the port range names no daemon; it must not
// reach the daemon whose port it is modulo 65536.
TEST_F(ZorianIPCTest, PortBeyondTheRangeSendsNothing) {
  // With a daemon on port 40000 this gives 105536, which cut down to 16 bits would be 40000 again.
  // A new link is needed because ipc_ already holds the old port.
  cfg_.TransceiverDALIPort = 65536 + dali_.server->port();
  ZorianIPCImpl ipc(*client_, cfg_, 2s);
  EXPECT_FALSE(ipc.SendCommandToTransceiverInstance(1, "dali", "x", std::nullopt));
  EXPECT_FALSE(ipc.NotifyTransceiverInstanceChange(1, "dali"));
  EXPECT_FALSE(ipc.NotifyTransceiverBusChange(1, "dali"));
  EXPECT_EQ(total(), 0u);
}

TEST(ZorianIPCTransportTest, StoppedDaemonIsATransportError) {
  config::Configuration cfg;
  // Nothing listens on this port, so there is no answer at all, and unlike a 404 that fails the
  // notices too.
  cfg.TransceiverRS485Port = zorian::testing::ClosedPort();
  auto client = loopback::NewClient();
  ZorianIPCImpl ipc(*client, cfg, 2s);
  EXPECT_FALSE(ipc.SendCommandToTransceiverInstance(1, "rs485ModbusRTU", "x", std::nullopt));
  EXPECT_FALSE(ipc.NotifyTransceiverInstanceChange(1, "rs485ModbusRTU"));
  EXPECT_FALSE(ipc.NotifyTransceiverBusChange(1, "rs485"));
}

TEST(ZorianIPCTransportTest, SilentDaemonRunsIntoTheTimeLimit) {
  // The daemon accepts the request but stays silent for 10 s, far beyond the link's 300 ms limit.
  TestHttpServer silent([](const TestHttpRequest&, TestHttpConnection& c) { c.Sleep(10s); });
  config::Configuration cfg;
  cfg.TransceiverDALIPort = silent.port();
  auto client = loopback::NewClient();
  ZorianIPCImpl ipc(*client, cfg, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = ipc.SendCommandToTransceiverInstance(1, "dali", "x", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), loopback::ErrTimeout)) << got.error().message();
  // The bound lies between the 300 ms limit and the 10 s silence, so it holds just when the link
  // gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ipc.NotifyTransceiverInstanceChange(1, "dali"));
}

}  // namespace
}  // namespace zorian::service
