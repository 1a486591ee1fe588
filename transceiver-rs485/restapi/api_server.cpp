/*
 * Maps HTTP requests to calls on the dispatcher and the USB service, and runs the server that
 * carries them. NewRouter builds the routes once, when the APIServer is constructed; Listen hands
 * that router to a new HttpServer. A handler that takes input parses it first and answers 400
 * before the dispatcher is touched, while a failure of the call itself becomes 500. listening_ is
 * true only between a successful Start and Terminate, and guards the stop.
 */
#include "transceiver-rs485/restapi/api_server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/logger/logger.h"
#include "transceiver-common/restapi/rest_common.h"

namespace zorian::rs485 {
namespace {

// ordered_json writes the keys in the order they are set here, where plain json would sort them.
// Clients see that order, and the tests compare the body byte for byte.
nlohmann::ordered_json UsbPortJson(const UsbPort& port) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["portPath"] = port.PortPath;
  out["systemPath"] = port.SystemPath;
  out["vendorName"] = port.VendorName;
  out["deviceName"] = port.DeviceName;
  out["vendorId"] = port.VendorID;
  out["productId"] = port.ProductID;
  out["vendorDbName"] = port.VendorDBName;
  out["deviceDbName"] = port.DeviceDBName;
  return out;
}

}  // namespace

// The handlers hold references to both services, so these must outlive the returned router and
// everything that shares it.
std::shared_ptr<http::Router> NewRouter(Dispatcher& dispatcher, USBSerialService& usbSerial) {
  auto router = std::make_shared<http::Router>();
  transceiver::UseTransceiverMiddleware(*router, "API router: ");
  auto& api = router->Route("/api/v1");

  api.Get("/status", http::ResponseHandler([](http::Request&) {
            return http::Reply({{"status", "WIP"}});
          }));

  api.Get("/usbPorts", http::ResponseHandler([&usbSerial](http::Request&) {
            auto ports = usbSerial.GetAllPorts();
            if (!ports) return http::ReplyError(500, ports.error());
            // Made an array explicitly, so that a host without adapters answers [] and not null.
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& port : *ports) list.push_back(UsbPortJson(port));
            return http::Reply(std::move(list));
          }));

  api.Put("/bus/{busId}/reload", http::ResponseHandler([&dispatcher](http::Request& request) {
            auto id = transceiver::ParseID(request.PathParam("busId"));
            if (!id) return http::ReplyError(400, id.error());
            if (auto st = dispatcher.ReloadBus(*id); !st) return http::ReplyError(500, st.error());
            return http::ReplyStatus(204);
          }));

  api.Put("/instance/{instanceId}/reload",
          http::ResponseHandler([&dispatcher](http::Request& request) {
            auto id = transceiver::ParseID(request.PathParam("instanceId"));
            if (!id) return http::ReplyError(400, id.error());
            if (auto st = dispatcher.ReloadInstance(*id); !st)
              return http::ReplyError(500, st.error());
            return http::ReplyStatus(204);
          }));

  api.Post("/instance/{instanceId}/command/{commandName}",
           http::ResponseHandler([&dispatcher](http::Request& request) {
             auto id = transceiver::ParseID(request.PathParam("instanceId"));
             if (!id) return http::ReplyError(400, id.error());
             auto params = transceiver::DecodeCommandParams(request.body);
             if (!params) return http::ReplyError(400, params.error());
             // The name is passed on unchecked; a command the dispatcher does not know comes back
             // as its error, hence as 500.
             std::string command = request.PathParam("commandName");
             log::Debugf("performing command: instance: {} query: {} params: {}", *id, command,
                         FormatV(*params));
             auto values = dispatcher.PerformInstanceCommand(*id, command, *params);
             if (!values) return http::ReplyError(500, values.error());
             nlohmann::ordered_json body = nlohmann::ordered_json::object();
             body["status"] = "ok";
             body["result"] = transceiver::ToJson(*values);
             return http::Reply(std::move(body));
           }));
  return router;
}

APIServer::APIServer(uint16_t port, Dispatcher& dispatcher, USBSerialService& usbSerial)
    : port_(port), router_(NewRouter(dispatcher, usbSerial)) {}

APIServer::~APIServer() {
  // listening_ also guards the pointer: server_ is null until Listen is called. The status is
  // dropped because a destructor has no way to return it.
  if (listening_) (void)server_->Terminate();
}

Status APIServer::Listen() {
  server_ = http::NewHttpServer(transceiver::APIServerOptions(port_), router_);
  if (auto st = server_->Start(); !st) {
    log::Errorf("API Server listen: {}", st.error().message());
    return st;
  }
  listening_ = true;
  log::Debugf("started API server at 127.0.0.1:{}", server_->Port());
  return ok();
}

Status APIServer::Terminate() {
  log::Debug("terminating API server");
  if (!listening_) return ok();
  // Cleared before the stop, so a later Terminate or the destructor does not stop the server a
  // second time, even if this stop fails.
  listening_ = false;
  return server_->Terminate();
}

// Before Listen this is the configured port, which may be 0; afterwards it is the one the server
// reports.
uint16_t APIServer::Port() const { return server_ ? server_->Port() : port_; }

}  // namespace zorian::rs485
