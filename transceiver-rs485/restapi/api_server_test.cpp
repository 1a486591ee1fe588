/*
 * Runs a real APIServer on a loopback port and talks HTTP to it, with mocks in place of the
 * dispatcher and the USB service. Both mocks are strict, so a call that no test announced is a
 * failure; that is how the tests show that a refused request never got past the handler. Bodies
 * are mostly compared as exact text, which pins key order and the closing newline as well as the
 * values.
 */
#include "transceiver-rs485/restapi/api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/pkg/httpserver/test_client.h"
#include "core/pkg/loopbackclient/client.h"
#include "test/mocks/mock_rs485_dispatcher.h"
#include "test/mocks/mock_usb_serial_service.h"
#include "test/support/captured_log.h"

namespace zorian::rs485 {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

class APIServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so Send has to ask the server for it. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(server_.Listen().has_value()); }

  loopback::Response Send(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    loopback::Request request{.method = method,
                              .host = "127.0.0.1",
                              .port = server_.Port(),
                              .target = target,
                              .body = body};
    if (!body.empty()) request.headers.Set("Content-Type", "application/json");
    auto response = client_->Do(request);
    EXPECT_TRUE(response.has_value()) << response.error().message();
    // A request that got no answer is recorded as a failure above and yields an empty response, so
    // the caller's own checks still run without reading a missing value.
    return response.value_or(loopback::Response{});
  }

  // The order of these members matters. They are destroyed in reverse: the client goes first, then
  // the server stops, and only then do the mocks it refers to and the log capture go away.
  zorian::testing::CapturedLog log_;
  StrictMock<zorian::testing::MockRS485Dispatcher> dispatcher_;
  StrictMock<zorian::testing::MockUSBSerialService> usb_;
  APIServer server_{0, dispatcher_, usb_};
  std::unique_ptr<loopback::Client> client_ = loopback::NewClient();
};

// Both spellings must reach the same route and give the same bytes.
TEST_F(APIServerTest, StatusWithOrWithoutTrailingSlash) {
  for (std::string target : {"/api/v1/status", "/api/v1/status/"}) {
    SCOPED_TRACE(target);
    auto response = Send("GET", target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"status\":\"WIP\"}\n");
    EXPECT_EQ(response.headers.Value("Content-Type"), "application/json");
  }
}

TEST_F(APIServerTest, MalformedIdsAre400WithAnErrorDTO) {
  // Text, a lone sign, a fraction, and a 20-digit number that is too large for 64 bits.
  for (std::string id : {"abc", "+", "99999999999999999999", "1.5", "-"}) {
    for (std::string target :
         {"/api/v1/instance/" + id + "/reload", "/api/v1/bus/" + id + "/reload"}) {
      SCOPED_TRACE(target);
      auto response = Send("PUT", target);
      EXPECT_EQ(response.status, 400);
      // rfind with position 0 is a starts-with test; the error text after the prefix is left open.
      EXPECT_EQ(
          response.body.rfind("{\"statusCode\":400,\"status\":\"Bad Request\",\"error\":\"", 0), 0u)
          << response.body;
      EXPECT_EQ(response.body.back(), '\n');
    }
    // The body is valid here, so the 400 can only come from the id.
    auto command = Send("POST", "/api/v1/instance/" + id + "/command/on", "{}");
    EXPECT_EQ(command.status, 400);
  }
}

TEST_F(APIServerTest, ReloadsAnswer204WithNoBody) {
  EXPECT_CALL(dispatcher_, ReloadBus(3)).WillOnce(Return(Status()));
  // Negative ids are well formed and reach the dispatcher with their sign; only the parse decides
  // on 400.
  EXPECT_CALL(dispatcher_, ReloadInstance(-7)).WillOnce(Return(Status()));
  EXPECT_CALL(dispatcher_, ReloadInstance(8))
      .WillOnce(Return(Status(fail("no bus for given path"))));
  auto bus = Send("PUT", "/api/v1/bus/3/reload");
  EXPECT_EQ(bus.status, 204);
  EXPECT_EQ(bus.body, "");
  auto instance = Send("PUT", "/api/v1/instance/-7/reload/");
  EXPECT_EQ(instance.status, 204);
  EXPECT_EQ(instance.body, "");
  auto failed = Send("PUT", "/api/v1/instance/8/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"no bus for given "
            "path\"}\n");
}

TEST_F(APIServerTest, CommandTable) {
  struct Case {
    std::string name;
    std::string body;
    // False for rows that fail while the body is decoded. They set no expectation, so a call to
    // the strict mock would fail the row.
    bool reachesDispatcher;
    std::string wantParams;  // %v of what the dispatcher gets
    // A default-constructed List and List::Empty() are different results: the first is written as
    // null, the second as [].
    Result<List<transceiver::InputValue>> result;
    int wantStatus;
    std::string wantBody;  // "" : not compared
  } cases[] = {
      {"empty object", "{}", true, "[]", List<transceiver::InputValue>::Empty(), 200,
       "{\"status\":\"ok\",\"result\":[]}\n"},
      {"no list from the dispatcher", "{\"params\":[1]}", true, "[1]",
       List<transceiver::InputValue>(), 200, "{\"status\":\"ok\",\"result\":null}\n"},
      {"input values", "{\"params\":[2,\"x\"]}", true, "[2 x]",
       List<transceiver::InputValue>{
           transceiver::InputValue{.InstanceID = 5,
                                   .Name = "relay",
                                   .Timestamp = Time::FromUnix(1700000000),
                                   .Value = {Dynamic(true), "bool"}}},
       200,
       "{\"status\":\"ok\",\"result\":[{\"InstanceID\":5,\"Name\":\"relay\",\"Timestamp\":"
       "\"2023-11-14T22:13:20Z\",\"Value\":{\"Value\":true,\"ValueType\":\"bool\"}}]}\n"},
      {"dispatcher error", "{}", true, "[]", tl::unexpected(Error("error: command not found")), 500,
       "{\"statusCode\":500,\"status\":\"Internal Server Error\",\"error\":\"error: command not "
       "found\"}\n"},
      {"not JSON", "params=1", false, "", List<transceiver::InputValue>(), 400, ""},
      {"truncated JSON", "{\"params\":[1,", false, "", List<transceiver::InputValue>(), 400, ""},
      {"params not a list", "{\"params\":\"on\"}", false, "", List<transceiver::InputValue>(), 400,
       ""},
      {"a list body", "[1,2]", false, "", List<transceiver::InputValue>(), 400, ""},
      {"too deep", std::string(200, '[') + std::string(200, ']'), false, "",
       List<transceiver::InputValue>(), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectation is set for each row and verified at the end of the same pass, so a call that
    // never came is reported under its own row's name.
    if (c.reachesDispatcher) {
      EXPECT_CALL(dispatcher_, PerformInstanceCommand(5, "toggle", _))
          .WillOnce([&](int, const std::string&, const Dynamic& params) {
            EXPECT_EQ(FormatV(params), c.wantParams);
            return c.result;
          });
    }
    auto response = Send("POST", "/api/v1/instance/5/command/toggle", c.body);
    EXPECT_EQ(response.status, c.wantStatus) << response.body;
    if (!c.wantBody.empty()) {
      EXPECT_EQ(response.body, c.wantBody);
    }
    ::testing::Mock::VerifyAndClearExpectations(&dispatcher_);
  }
  EXPECT_TRUE(log_.Count("performing command: instance: 5 query: toggle params: [2 x]") > 0)
      << log_.Text();
}

TEST_F(APIServerTest, AnOversizeBodyIsRefusedBeforeTheDispatcher) {
  // 70 * 1024 = 71680 characters plus 15 of JSON around them. The text is valid JSON with a proper
  // params list, so its size is the only ground for refusal, and the status is 413 instead of 400.
  std::string body = "{\"params\":[\"" + std::string(70 * 1024, 'x') + "\"]}";
  auto response = Send("POST", "/api/v1/instance/5/command/toggle", body);
  EXPECT_EQ(response.status, 413);
}

TEST_F(APIServerTest, UsbPorts) {
  // The three results are used up in order, one for each GET below: no ports, one port, a failure.
  EXPECT_CALL(usb_, GetAllPorts())
      .WillOnce(Return(std::vector<UsbPort>{}))
      .WillOnce(Return(std::vector<UsbPort>{{.PortPath = "1-1.2:1.0",
                                             .SystemPath = "/dev/ttyUSB0",
                                             .DeviceName = "FT232R USB UART",
                                             .VendorName = "FTDI",
                                             .DeviceDBName = "FT232 Serial (UART) IC",
                                             .VendorDBName = "Future Technology Devices",
                                             .VendorID = 0x0403,
                                             .ProductID = 0x6001}}))
      .WillOnce(Return(Result<std::vector<UsbPort>>(tl::unexpected(Error("exit status 1")))));
  EXPECT_EQ(Send("GET", "/api/v1/usbPorts").body, "[]\n");
  // The ids are written as decimal numbers: 0x0403 is 1027 and 0x6001 is 24577. The key order is
  // that of UsbPortJson, not that of the initialiser above.
  EXPECT_EQ(Send("GET", "/api/v1/usbPorts").body,
            "[{\"portPath\":\"1-1.2:1.0\",\"systemPath\":\"/dev/ttyUSB0\",\"vendorName\":\"FTDI\","
            "\"deviceName\":\"FT232R USB UART\",\"vendorId\":1027,\"productId\":24577,"
            "\"vendorDbName\":\"Future Technology Devices\",\"deviceDbName\":\"FT232 Serial "
            "(UART) IC\"}]\n");
  auto failed = Send("GET", "/api/v1/usbPorts");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("exit status 1"), std::string::npos);
}

TEST_F(APIServerTest, AHandlerFaultIs500AndTheServerServesOn) {
  // The exception leaves the handler itself, so this answer does not come from ReplyError: its
  // body has only the error key, and the exception's own text is not in it.
  EXPECT_CALL(dispatcher_, ReloadBus(1)).WillOnce([](int) -> Status {
    throw std::runtime_error("nil pointer");
  });
  auto response = Send("PUT", "/api/v1/bus/1/reload");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "{\"error\":\"Internal Server Error\"}\n");
  // A second request shows that the exception did not take the server down.
  EXPECT_EQ(Send("GET", "/api/v1/status").status, 200);
}

// A path without a route gives 404; a known path asked with another method gives 405. Neither
// reaches a mock.
TEST_F(APIServerTest, UnknownPathsAndMethods) {
  EXPECT_EQ(Send("GET", "/api/v1/nothing").status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/bus/1/reload").status, 405);
  EXPECT_EQ(Send("PUT", "/api/v1/instance/1/command/on").status, 405);
}

TEST_F(APIServerTest, EveryRequestIsLogged) {
  Send("GET", "/api/v1/status");
  // Waits, because the line is written on a server thread and may not be there yet when Send
  // returns.
  EXPECT_TRUE(log_.WaitFor("API router: [")) << log_.Text();
  EXPECT_TRUE(log_.Count("GET http://127.0.0.1:") > 0) << log_.Text();
}

TEST(APIServerListenTest, ATakenPortIsAnError) {
  zorian::testing::CapturedLog log;
  StrictMock<zorian::testing::MockRS485Dispatcher> dispatcher;
  StrictMock<zorian::testing::MockUSBSerialService> usb;
  APIServer first(0, dispatcher, usb);
  ASSERT_TRUE(first.Listen().has_value());
  // The first server was given port 0, so Port() supplies the number it really bound. It is still
  // listening when the second one tries the same port.
  APIServer second(first.Port(), dispatcher, usb);
  EXPECT_FALSE(second.Listen().has_value());
  EXPECT_TRUE(log.Count("API Server listen: ") > 0) << log.Text();
}

TEST(APIServerListenTest, OnlyTheLoopbackInterfaceIsServed) {
  std::string address = http::testing::NonLoopbackAddress();
  // Without a second address there is nothing to connect to, so the test is skipped and not
  // counted as passed.
  if (address.empty()) GTEST_SKIP() << "this host has no other address";
  StrictMock<zorian::testing::MockRS485Dispatcher> dispatcher;
  StrictMock<zorian::testing::MockUSBSerialService> usb;
  APIServer server(0, dispatcher, usb);
  ASSERT_TRUE(server.Listen().has_value());
  // The server is known to be listening at this point, so a failed connection to the same port
  // means that this address is not served.
  EXPECT_FALSE(http::testing::RawConnection::Open(server.Port(), address).has_value());
}

}  // namespace
}  // namespace zorian::rs485
