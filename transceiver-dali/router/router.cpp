/*
 * Translates HTTP requests into dispatcher calls and the results into JSON. Each handler checks
 * path numbers and body first and answers 400 when they are malformed, then calls the dispatcher,
 * whose failures become 500. Handlers work on the caller's thread and answer when the dispatcher
 * returns, except the bus reload, which runs on in a thread of its own. The handlers keep a
 * reference to the dispatcher, so it must outlive the router and the server built around it. The
 * server is created and started by Listen, not by the constructor.
 */
#include "transceiver-dali/router/router.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/sharedtypes/json_codec.h"
#include "transceiver-common/restapi/rest_common.h"

namespace zorian::dali::router {
namespace {

using nlohmann::ordered_json;
using transceiver::ParseID;

// A path number that goes on the bus as one byte.
Result<int64_t> parseByte(std::string_view text) {
  auto n = TRY(ParseID(text));
  if (n < 0 || n > 255) return failf("number out of range 0-255: {}", n);
  return n;
}

// `value` or `command` of a request body: a whole number 0-255, 0 when
// missing.
Result<int64_t> decodeByteField(std::string_view body, const char* field) {
  auto parsed = TRY(json::Parse(body));
  if (!parsed.is_object())
    return failf("json: cannot decode {} into the request", parsed.type_name());
  auto it = parsed.find(field);
  // An explicit null counts as missing, so both {} and {"value": null} ask for level 0.
  if (it == parsed.end() || it->is_null()) return 0;
  // Refuses fractions and strings alike: 12.0 is stored as a float and "12" as text, and neither
  // is converted.
  if (!it->is_number_integer()) return failf("json: {}: not a whole number: {}", field, it->dump());
  // A negative number is not stored as unsigned, so -1 skips this block, while 300 enters it and
  // fails the comparison. Both end at the range error below.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= 255) return static_cast<int64_t>(v);
  }
  return failf("{} out of range 0-255: {}", field, it->dump());
}

// Missing params become a null value, so a command that needs none can be sent with the body {}.
// Whether a value suits the command is decided by the dispatcher, so a wrong type is answered with
// 500, not 400.
Result<Dynamic> decodeInstanceParams(std::string_view body) {
  auto parsed = TRY(json::Parse(body));
  if (!parsed.is_object())
    return failf("json: cannot decode {} into the request", parsed.type_name());
  auto it = parsed.find("params");
  if (it == parsed.end()) return Dynamic(nullptr);
  Dynamic params;
  TRY(jsoncodec::Decode(*it, params, "params"));
  return params;
}

ordered_json uint8List(const std::vector<uint8_t>& values) {
  // Starts as an array because a default JSON value is null: an empty list has to read [] in the
  // reply, not null. The lists below do the same.
  ordered_json out = ordered_json::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// Shared by the direct scan and the background scan's status, so both report the same shape. The
// scenes' levels are left out; only the member devices are listed.
ordered_json scanResult(const BusStatus& status) {
  ordered_json devices = ordered_json::array();
  for (const auto& d : status.Devices) {
    ordered_json types = ordered_json::array();
    for (auto t : d.Types) types.push_back(daliTypesToString(t));
    ordered_json device = ordered_json::object();
    device["id"] = d.ID;
    device["types"] = std::move(types);
    device["groups"] = uint8List(d.Groups);
    device["scenes"] = uint8List(d.Scenes);
    devices.push_back(std::move(device));
  }
  ordered_json groups = ordered_json::array();
  for (const auto& g : status.Groups) {
    ordered_json group = ordered_json::object();
    group["id"] = g.ID;
    group["devices"] = uint8List(g.Devices);
    groups.push_back(std::move(group));
  }
  ordered_json scenes = ordered_json::array();
  for (const auto& s : status.Scenes) {
    ordered_json scene = ordered_json::object();
    scene["id"] = s.ID;
    scene["devices"] = uint8List(s.Devices);
    scenes.push_back(std::move(scene));
  }
  ordered_json out = ordered_json::object();
  out["devices"] = std::move(devices);
  out["groups"] = std::move(groups);
  out["scenes"] = std::move(scenes);
  return out;
}

// The progress as a 32-bit float reads: 16.666666, not 16.66666603088379.
double float32Text(float value) { return std::stod(FormatV(Dynamic(value))); }

// isCompleted says only that no scan is running, so it is also true after a failed one. Clients
// have to look for "error" as well, which is present only when there is a message.
ordered_json scanAsyncStatus(const BusStatusAsync& status) {
  ordered_json out = ordered_json::object();
  out["isCompleted"] = !status.Running;
  out["progress"] = float32Text(status.Progress);
  ordered_json step = ordered_json::object();
  step["step"] = status.CurrentOperation.Operation;
  // The key stays in place with null when the step has no parameter, so clients can rely on it.
  step["param"] = status.CurrentOperation.Param ? ordered_json(*status.CurrentOperation.Param)
                                                : ordered_json(nullptr);
  out["currentStep"] = std::move(step);
  if (status.Err && !status.Err->message().empty()) out["error"] = status.Err->message();
  // Sent in each answer; until the scan has finished its lists are simply empty.
  out["result"] = scanResult(status.Status);
  return out;
}

// Every dispatcher failure becomes a 500 with its message, an unknown bus or instance included;
// there is no 404 for those.
http::JsonReply noContentOr500(const zorian::Status& st) {
  if (!st) return http::ReplyError(500, st.error());
  return http::ReplyStatus(204);
}

// The bus reloads the route starts: they run on after the answer, and are
// waited for when the routes go away (before the dispatcher does).
class ReloadTasks {
 public:
  // Blocks until each started reload has returned, so tearing down the routes can take as long as
  // the longest reload still running. The tasks do not take this lock, so joining under it cannot
  // deadlock.
  ~ReloadTasks() {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.join();
  }
  void Start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    // The handle is kept until the destructor joins it, because destroying a std::thread that is
    // still joinable ends the process.
    tasks_.emplace_back(std::move(task));
  }

 private:
  std::mutex mu_;  // guards tasks_
  std::vector<std::thread> tasks_;
};

// The targets of the direct operations.
struct Target {
  // With both flags false the number is a device's short address. With broadcast set no number is
  // read from the path.
  bool broadcast = false;
  bool group = false;
};

}  // namespace

// Clients see these names in the scan replies, so renaming one changes the API. Codes without a
// name here, 7 and above, read "unknown".
std::string daliTypesToString(uint8_t type) {
  switch (type) {
    case 0: return "fluorescentLamp";
    case 1: return "emergencyLighting";
    case 2: return "HIDLamp";
    case 3: return "lowVoltageHalogen";
    case 4: return "incandescentLamp";
    case 5: return "DCControlledDimmer";
    case 6: return "LEDLamp";
    default: return "unknown";
  }
}

// Builds the route table once. It starts no thread and calls the dispatcher only when a request
// arrives.
std::shared_ptr<http::Router> NewRouter(DispatcherService& dispatcher) {
  auto router = std::make_shared<http::Router>();
  transceiver::UseTransceiverMiddleware(*router, "router: ");
  auto& api = router->Route("/api/v1");
  // Capturing this reference by reference binds the handlers to the caller's object, not to a
  // local, so they stay valid after this function has returned.
  auto& d = dispatcher;

  api.Get("/status", http::ResponseHandler([&d](http::Request&) {
            auto status = d.GetStatus();
            ordered_json body = ordered_json::object();
            body["isRunning"] = status.isRunning;
            body["isReloading"] = status.isReloading;
            return http::Reply(std::move(body));
          }));

  api.Get("/modules", http::ResponseHandler([&d](http::Request&) {
            auto modules = d.FindModules();
            if (!modules) return http::ReplyError(500, modules.error());
            ordered_json list = ordered_json::array();
            // Addresses go out as plain numbers, so modules 0x20 and 0x22 are listed as [32, 34].
            for (auto m : *modules) list.push_back(m);
            ordered_json body = ordered_json::object();
            body["modules"] = std::move(list);
            return http::Reply(std::move(body));
          }));

  api.Put("/reload",
          http::ResponseHandler([&d](http::Request&) { return noContentOr500(d.Reload()); }));

  api.Post("/instance/{instanceID}/command/{commandName}",
           http::ResponseHandler([&d](http::Request& request) {
             auto id = ParseID(request.PathParam("instanceID"));
             if (!id) return http::ReplyError(400, id.error());
             auto params = decodeInstanceParams(request.body);
             // Refused before the dispatcher is called, so a malformed body never reaches the bus.
             if (!params) return http::ReplyError(400, params.error());
             std::string command = request.PathParam("commandName");
             log::Debugf("performing command: instance: {} query: {} params: {}", *id, command,
                         FormatV(*params));
             return noContentOr500(d.PerformInstanceCommand(*id, command, *params));
           }));

  api.Put("/instance/{instanceID}/reload", http::ResponseHandler([&d](http::Request& request) {
            auto id = ParseID(request.PathParam("instanceID"));
            if (!id) return http::ReplyError(400, id.error());
            return noContentOr500(d.ReloadInstance(*id));
          }));

  api.Put("/bus/{busID}/scan", http::ResponseHandler([&d](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            // The answer waits for the whole scan. The async-scan routes below serve clients that
            // want progress instead.
            auto scan = d.ScanBus(*bus);
            if (!scan) return http::ReplyError(500, scan.error());
            return http::Reply(scanResult(*scan));
          }));

  // Owned by the handler that captures it, as this local copy ends with the function. The reloads
  // are therefore waited for when the last copy of that handler is destroyed.
  auto reloads = std::make_shared<ReloadTasks>();
  api.Put("/bus/{busID}/reload", http::ResponseHandler([&d, reloads](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            // The core does not wait for the bus's scan: the reload runs on.
            reloads->Start([&d, id = *bus] {
              if (auto st = d.ReloadBus(id); !st)
                log::Errorf("reload bus: {}", st.error().message());
            });
            return http::ReplyStatus(204);
          }));

  api.Get("/bus/{busID}/busy", http::ResponseHandler([&d](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            auto busy = d.IsBusBusy(*bus);
            // Unlike the other routes, this failure carries no message, only the code.
            if (!busy) return http::ReplyStatus(500);
            ordered_json body = ordered_json::object();
            body["busy"] = *busy;
            return http::Reply(std::move(body));
          }));

  api.Put("/bus/{busID}/async-scan/start", http::ResponseHandler([&d](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            if (auto st = d.ScanBusAsync(*bus); !st) return http::ReplyError(500, st.error());
            // 201 means only that the scan was started. Its outcome, errors during the scan
            // included, comes from the status route.
            return http::ReplyStatus(201);
          }));

  api.Get("/bus/{busID}/async-scan/status", http::ResponseHandler([&d](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            auto status = d.ScanBusAsyncStatus(*bus);
            if (!status) return http::ReplyError(500, status.error());
            return http::Reply(scanAsyncStatus(*status));
          }));

  api.Get("/bus/{busID}/device/{deviceID}/status",
          http::ResponseHandler([](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            auto device = parseByte(request.PathParam("deviceID"));
            if (!device) return http::ReplyStatus(400);
            log::Errorf("get device status: {}, {}", *bus, *device);
            return http::ReplyStatus(501);
          }));

  // The direct DAPC and command routes of one target kind.
  auto direct = [&api, &d](const std::string& prefix, const char* numberParam, Target target) {
    // Reads the bus and, where the route has one, the target number. The return type is spelled
    // out because TRY returns an error from the lambda while the last line returns a pair. Copying
    // the numberParam pointer is enough, as the callers pass string literals or null.
    auto parseTarget = [numberParam](http::Request& request) -> Result<std::pair<int, int64_t>> {
      auto bus = TRY(ParseID(request.PathParam("busID")));
      // Stays 0 for a broadcast, where the flag and not the address picks the target.
      int64_t address = 0;
      if (numberParam) address = TRY(parseByte(request.PathParam(numberParam)));
      return std::pair{bus, address};
    };
    // PUT /api/v1/bus/1/device/4/dapc with {"value": 127} becomes PerformDAPC(1, 4, false, false,
    // 127). The lambda holds parseTarget and target by value, because both are gone once `direct`
    // returns.
    api.Put(prefix + "/dapc", http::ResponseHandler([&d, parseTarget, target](http::Request& r) {
              auto where = parseTarget(r);
              if (!where) return http::ReplyError(400, where.error());
              auto level = decodeByteField(r.body, "value");
              if (!level) return http::ReplyError(400, level.error());
              return noContentOr500(d.PerformDAPC(where->first, where->second, target.broadcast,
                                                  target.group, *level));
            }));
    api.Put(prefix + "/command", http::ResponseHandler([&d, parseTarget, target](http::Request& r) {
              auto where = parseTarget(r);
              if (!where) return http::ReplyError(400, where.error());
              auto command = decodeByteField(r.body, "command");
              if (!command) return http::ReplyError(400, command.error());
              return noContentOr500(d.PerformDALICommand(where->first, where->second,
                                                         target.broadcast, target.group, *command));
            }));
  };
  direct("/bus/{busID}/device/{deviceID}", "deviceID", Target{false, false});
  // The group number is held to one byte here, nothing narrower: group 200 passes this check and
  // goes on to the dispatcher.
  direct("/bus/{busID}/group/{groupID}", "groupID", Target{false, true});
  direct("/bus/{busID}/broadcast", nullptr, Target{true, false});

  api.Put("/bus/{busID}/scene/{sceneID}", http::ResponseHandler([&d](http::Request& request) {
            auto bus = ParseID(request.PathParam("busID"));
            if (!bus) return http::ReplyStatus(400);
            auto scene = parseByte(request.PathParam("sceneID"));
            if (!scene) return http::ReplyStatus(400);
            return noContentOr500(d.PerformSetScene(*bus, *scene));
          }));

  api.Get("/module/{moduleAddress}/status", http::ResponseHandler([&d](http::Request& request) {
            auto address = parseByte(request.PathParam("moduleAddress"));
            if (!address) return http::ReplyStatus(400);
            auto present = d.CheckBusModuleStatus(*address);
            // An absent module is a normal answer, 200 with isPresent false. The 500 is for a
            // check that could not be made, for example while the dispatcher is stopped.
            if (!present) return http::ReplyError(500, present.error());
            ordered_json body = ordered_json::object();
            body["isPresent"] = *present;
            return http::Reply(std::move(body));
          }));
  return router;
}

// Builds the routes at once but opens no port; until Listen runs there is no server object.
Service::Service(uint16_t port, DispatcherService& dispatcher)
    : port_(port), router_(NewRouter(dispatcher)) {}

Service::~Service() {
  // Terminates only a server that did start. The result is dropped because a destructor has no
  // caller to report to.
  if (listening_) (void)server_->Terminate();
}

Status Service::Listen() {
  server_ = http::NewHttpServer(transceiver::APIServerOptions(port_), router_);
  if (auto st = server_->Start(); !st) {
    log::Errorf("webhookservice: listen: {}", st.error().message());
    return st;
  }
  // Set only after Start has succeeded, so the destructor leaves a server that failed to start
  // alone.
  listening_ = true;
  log::Debugf("webhookservice: started server at 127.0.0.1:{}", server_->Port());
  return ok();
}

// Before Listen this is the configured port, afterwards the one the server itself reports.
uint16_t Service::Port() const { return server_ ? server_->Port() : port_; }

}  // namespace zorian::dali::router
