// The streams as the core daemon serves them: through the route map's whole
// middleware chain, open to callers without a token.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/internal/webserver/api_server.h"
#include "core/internal/webserver/route_map.h"
#include "test/support/fake_instance_service.h"
#include "test/support/fake_log_service.h"
#include "test/support/fake_tokens.h"
#include "test/support/websocket_client.h"

namespace zorian::webserver::stream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Runs a real server over fake services that hold one instance and one log entry, so each stream
// has something to send as soon as a client connects. The router gets raw pointers to the fakes;
// the fixture owns them and declares api_ last, so the server is destroyed before the services it
// uses.
class StreamRouteMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::Instance instance;
    instance.ID = 4;
    instance.StateID = 1;
    instances_->instances = {instance};
    model::Log entry;
    entry.ID = 9;
    entry.MessageKey = "stored";
    logs_->entries = {entry};

    RouterDeps deps;
    // No token is accepted.
    deps.tokens = std::make_shared<zorian::testing::FakeTokens>();
    deps.transceiverClient = std::shared_ptr<loopback::Client>(loopback::NewClient());
    deps.instances = instances_.get();
    deps.logs = logs_.get();
    auto router = NewRouter(deps);
    ASSERT_TRUE(router) << router.error().message();
    // Port 0 lets the system pick a free port; the helpers below ask api_->Port() for the real
    // one.
    api_ = std::make_unique<APIServer>(0, *router);
    ASSERT_TRUE(api_->Listen());
  }
  void TearDown() override { (void)api_->Terminate(); }

  // The first message of a websocket opened without any token.
  std::string FirstMessage(const std::string& path) {
    zorian::testing::WebsocketClient ws(api_->Port());
    auto refused = ws.Connect(path);
    // Failures come back as text, since ASSERT macros cannot be used in a function that returns a
    // value. The caller's comparison then fails and shows the reason.
    if (refused) return "not connected: " + refused.message();
    auto message = ws.Read();
    ws.CloseGracefully();
    return message.value_or("nothing read: " + ws.lastError.message());
  }

  int PlainGetStatus(const std::string& path) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), api_->Port()));
    // 11 is Beast's notation for HTTP/1.1. No Connection or Upgrade header is set, so this is an
    // ordinary GET and not a websocket handshake.
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, path, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    return static_cast<int>(response.result_int());
  }

  std::shared_ptr<zorian::testing::FakeInstanceService> instances_ =
      std::make_shared<zorian::testing::FakeInstanceService>();
  std::shared_ptr<zorian::testing::FakeLogService> logs_ =
      std::make_shared<zorian::testing::FakeLogService>();
  std::unique_ptr<APIServer> api_;
};

TEST_F(StreamRouteMapTest, BothStreamsAreOpenWebsocketRoutes) {
  // No token is sent, so receiving any message shows that the route is open. The values are those
  // of the instance from SetUp.
  EXPECT_EQ(FirstMessage("/api/v1/stream/instance-values"),
            R"({"messageType":"stateChange","instanceId":4,"stateId":1})");
  // The trailing slash must reach the same route as /logs. SetUp leaves the entry's time unset,
  // which is why the date is in year 1.
  EXPECT_EQ(
      FirstMessage("/api/v1/stream/logs/"),
      R"({"messageType":"newLog","log":{"id":9,"date":"0001-01-01T00:00:00Z","category":"","severity":0,"messageKey":"stored","params":null}})");
  // Read after both connections, so callbacks added while connecting would be counted too.
  EXPECT_EQ(instances_->Registered(), 3u);
}

TEST_F(StreamRouteMapTest, PlainRequestsGet400) {
  // The status must come from the handshake check. A 401 would mean that authentication stopped
  // the request first, a 404 that the route is absent.
  EXPECT_EQ(PlainGetStatus("/api/v1/stream/instance-values"), 400);
  EXPECT_EQ(PlainGetStatus("/api/v1/stream/logs"), 400);
}

}  // namespace
}  // namespace zorian::webserver::stream
