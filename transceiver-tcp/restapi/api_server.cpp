/*
 * Turns HTTP requests under /api/v1 into dispatcher calls and their results into JSON. Each route
 * handler returns an Answer and ResponseHandler alone writes the response, so error logging, the
 * choice of status and the encoding happen in one place. Ids and bodies are checked before the
 * dispatcher is called, so a malformed request never reaches it. The router is built in the
 * constructor, and Listen later puts a server around it.
 */
#include "transceiver-tcp/restapi/api_server.h"

#include <fmt/format.h>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/json_codec.h"
#include "transceiver-common/restapi/rest_common.h"

namespace zorian::tcp {

http::Handler ResponseHandler(std::function<Answer(http::Request&)> handler) {
  return [handler = std::move(handler)](http::Request& request, http::Response& response) {
    Answer answer = handler(request);
    if (answer.error) {
      log::Error("responsehandler: error handling http request: " + answer.error->message());
      answer.body = nlohmann::ordered_json{{"error", answer.error->message()}};
      // An error answer left at the default 200 would read as success, so it is raised to 500; a
      // handler that chose 400 keeps it.
      if (answer.status < 300) answer.status = 500;
    }
    // The status goes out before the body is encoded. A dump that throws, as nlohmann's does on
    // invalid UTF-8, is therefore only logged.
    response.WriteStatus(answer.status);
    if (!answer.body) return;
    try {
      response.Write(answer.body->dump() + "\n");
    } catch (const std::exception& e) {
      log::Error(std::string("responsehandler: error encoding response to output: ") + e.what());
    }
  };
}

Result<Dynamic> DecodeParams(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid command body: not a JSON object");
  auto it = parsed->find("params");
  if (it == parsed->end()) return Dynamic(nullptr);
  Dynamic params;
  if (auto decoded = jsoncodec::Decode(*it, params, "params"); !decoded) {
    return fail(decoded.error());
  }
  return params;
}

std::shared_ptr<http::Router> NewRouter(transceiver::DispatcherService& dispatcher) {
  auto router = std::make_shared<http::Router>();
  transceiver::UseTransceiverMiddleware(*router, "router: ");
  auto& api = router->Route("/api/v1");
  // Captures nothing, so the handlers can hold copies of it after this function has returned.
  auto failed = [](int status, Error error) { return Answer{std::nullopt, status, error}; };

  api.Get("/status", ResponseHandler([](http::Request&) {
            return Answer{nlohmann::ordered_json{{"status", "ok"}}};
          }));

  // Capturing the reference parameter by reference binds to the dispatcher itself, not to this
  // call's frame, so the handler stays valid for as long as the dispatcher lives.
  api.Put("/instance/{instanceId}/reload",
          ResponseHandler([&dispatcher, failed](http::Request& request) {
            auto id = transceiver::ParseID(request.PathParam("instanceId"));
            if (!id) return failed(400, id.error());
            if (auto st = dispatcher.ReloadInstance(*id); !st) return failed(500, st.error());
            return Answer{nlohmann::ordered_json{{"status", "ok"}}};
          }));

  api.Post("/instance/{instanceId}/command/{command}",
           ResponseHandler([&dispatcher, failed](http::Request& request) {
             auto id = transceiver::ParseID(request.PathParam("instanceId"));
             if (!id) return failed(400, id.error());
             auto params = DecodeParams(request.body);
             if (!params) return failed(400, params.error());
             std::string command = request.PathParam("command");
             log::Debugf("performing command: instance: {} command: {} params: {}", *id, command,
                         FormatV(*params));
             auto values = dispatcher.PerformCommand(*id, command, *params);
             if (!values) return failed(500, values.error());
             nlohmann::ordered_json body = nlohmann::ordered_json::object();
             // An empty list becomes null here, not [], and the tests hold callers to that.
             body["inputValues"] = transceiver::ToJson(*values);
             return Answer{std::move(body)};
           }));
  return router;
}

APIServer::APIServer(uint16_t port, transceiver::DispatcherService& dispatcher)
    : port_(port), router_(NewRouter(dispatcher)) {}

APIServer::~APIServer() {
  // server_ also exists after a failed Start, so the flag, not the pointer, tells whether there is
  // something to terminate.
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

// Before Listen this is the requested port, which may be 0; afterwards it is the one the server
// reports.
uint16_t APIServer::Port() const { return server_ ? server_->Port() : port_; }

}  // namespace zorian::tcp
