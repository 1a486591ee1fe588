// Fuzzes HTTP request handling in-process: the input is the byte stream a
// client sends on one connection. It goes through what the server does with
// a connection, without a socket: Beast's parser with the server's header
// and body limits (the body cap taken from the route, as after the head),
// the translation into a Request, the core's router with its whole
// middleware chain and real handlers (services are mocks that answer with
// empty values), and the translation and serialisation of the answer.
// Kept-alive requests follow one another until the stream ends. The first
// byte chooses the peer: a loopback daemon or a host of the LAN.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "core/internal/webserver/route_map.h"
#include "core/pkg/loopbackclient/client.h"
#include "core/pkg/httpserver/server.h"
#include "core/pkg/httpserver/wire_messages.h"
#include "test/fuzz/fuzz_support.h"
#include "test/mocks/mock_auth_service.h"
#include "test/mocks/mock_category_service.h"
#include "test/mocks/mock_configuration_service.h"
#include "test/mocks/mock_device_service.h"
#include "test/mocks/mock_hardware_bus_service.h"
#include "test/mocks/mock_icon_service.h"
#include "test/mocks/mock_instance_service.h"
#include "test/mocks/mock_log_service.h"
#include "test/mocks/mock_network_service.h"
#include "test/mocks/mock_room_service.h"
#include "test/mocks/mock_system_service.h"
#include "test/mocks/mock_template_archive_service.h"
#include "test/mocks/mock_vendor_service.h"

namespace {

using namespace zorian;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ::testing::NiceMock;

// "Bearer admin" names an admin, "Bearer user" a plain user.
class Tokens : public http::TokenVerifier, public http::AdminChecker {
 public:
  http::TokenCheck VerifyToken(std::string_view token) override {
    if (token == "admin") return {true, "anna"};
    if (token == "user") return {true, "bob"};
    return {false, ""};
  }
  Result<bool> IsAdmin(std::string_view user) override { return user == "anna"; }
};

// The transceiver daemons behind the pass-through: every call answers.
class AnsweringTransceivers : public loopback::Client {
 public:
  Result<loopback::Response> Do(const loopback::Request&, loopback::CancelToken*) override {
    loopback::Response answer;
    answer.status = 200;
    answer.headers.Add("Content-Type", "application/json");
    answer.headers.Add("Connection", "X-Hop");
    answer.headers.Add("X-Hop", "dropped");
    answer.body = "{}";
    return answer;
  }
};

const http::Router& CoreRouter() {
  static const std::shared_ptr<http::Router>* router = [] {
    auto tokens = std::make_shared<Tokens>();
    // The services live as long as the router: for the whole run.
    webserver::RouterDeps deps;
    deps.tokens = tokens;
    deps.admins = tokens;
    deps.transceiverClient = std::make_shared<AnsweringTransceivers>();
    deps.auth = new NiceMock<zorian::testing::MockAuthService>();
    deps.system = new NiceMock<zorian::testing::MockSystemService>();
    deps.instances = new NiceMock<zorian::testing::MockInstanceService>();
    deps.hardwareBuses = new NiceMock<zorian::testing::MockHardwareBusService>();
    deps.logs = new NiceMock<zorian::testing::MockLogService>();
    deps.rooms = new NiceMock<zorian::testing::MockRoomService>();
    deps.configuration = new NiceMock<zorian::testing::MockConfigurationService>();
    deps.network = new NiceMock<zorian::testing::MockNetworkService>();
    deps.catalogue.devices = new NiceMock<zorian::testing::MockDeviceService>();
    deps.catalogue.categories = new NiceMock<zorian::testing::MockCategoryService>();
    deps.catalogue.vendors = new NiceMock<zorian::testing::MockVendorService>();
    deps.catalogue.icons = new NiceMock<zorian::testing::MockIconService>();
    deps.catalogue.archives = new NiceMock<zorian::testing::MockTemplateArchiveService>();
    auto built = webserver::NewRouter(deps);
    if (!built) std::abort();
    return new std::shared_ptr<http::Router>(*built);
  }();
  return **router;
}

const http::ServerOptions& Options() {
  static const http::ServerOptions options;
  return options;
}

// One request from the front of `stream`; false when the connection ends
// with it (an error, an incomplete request, no keep-alive).
bool ServeOne(std::string_view& stream, const std::string& peer) {
  const auto& options = Options();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
  parser.body_limit(options.defaultBodyLimit);
  parser.eager(false);
  beast::error_code ec;
  auto feed = [&] {
    while (!stream.empty() && !ec) {
      size_t used = parser.put(boost::asio::buffer(stream.data(), stream.size()), ec);
      stream.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        // The parser wants the bytes of the next read with what it left.
        ec = {};
        if (used == 0) return false;
      }
      if (used == 0) break;
      if (parser.is_done() || (parser.is_header_done() && !parser.eager())) break;
    }
    return !ec;
  };
  if (!feed() || !parser.is_header_done()) return false;
  auto& head = parser.get();
  size_t limit = http::BodyLimitOf(CoreRouter(), options, head.method_string(),
                                   std::string_view(head.target().data(), head.target().size()));
  parser.body_limit(limit);
  if (auto length = parser.content_length(); length && *length > limit) return false;
  parser.eager(true);
  if (!parser.is_done() && (!feed() || !parser.is_done())) {
    // The stream ended: a body that runs to the end of the connection ends
    // here, any other is cut off.
    if (ec || !parser.need_eof()) return false;
    parser.put_eof(ec);
    if (ec) return false;
  }

  auto message = parser.release();
  http::Request request = http::ToRequest(message, nullptr, peer, 40000);
  http::Response response;
  try {
    CoreRouter().Serve(request, response);
  } catch (const std::exception&) {
    // The server answers 500 and serves on.
    response = http::Response{};
    response.status = 500;
  }
  if (response.upgrade) return false;
  auto answer = http::ToAnswer(response, message.version(), message.method() == bhttp::verb::head,
                               message.keep_alive());
  std::ostringstream wire;
  wire << answer;
  return message.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::string peer = input.Byte() % 2 ? "192.168.1.20" : "127.0.0.1";
  std::string_view stream = input.Rest();
  fuzz::OnWorkerStack([&] {
    for (int requests = 0; requests < 8 && !stream.empty(); ++requests)
      if (!ServeOne(stream, peer)) break;
  });
  return 0;
}
