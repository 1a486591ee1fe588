/*
 * Runs an HTTP server inside the test process and answers as a controller would, from state held
 * in maps and JSON values. The constructor fills the default state and binds an address; from then
 * on each request passes through serve(), which records it, applies an injected fault, checks the
 * authorization and hands the rest to handle() for routing. Tests reach the same state through the
 * public methods, so mu_ protects it from both sides. Since mu_ is not recursive, code holding it
 * must not call another method that locks it. Lua code is reached through a shared pointer copied
 * under the lock and used after it is released.
 */
#include "test/fakes/hc3/fake_hc3.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/pkg/httpserver/multipart.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::testing {
namespace {

using nlohmann::json;

// Standard Base64 with padding. Bytes go through uint8_t first because char may be signed, and a
// negative value would spread sign bits over the whole group.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap round for inputs shorter
  // than two bytes. Each group of three bytes becomes four 6-bit indexes: "a:b" is 0x613A62,
  // giving 24, 19, 41, 34 and so "YTpi".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // One or two bytes are left over. The missing low bits stay zero and '=' fills the group up to
  // four characters: "ab" gives "YWI=" and "a" gives "YQ==".
  if (size_t left = in.size() - i; left > 0) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (left == 2) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void Answer(http::Response& response, int status, const json& body) {
  response.headers.Set("Content-Type", "application/json");
  response.WriteStatus(status);
  // Bodies can carry text that came from a client. With the replace handler, invalid UTF-8 turns
  // into the replacement character; the default handler would throw from inside the request.
  response.Write(body.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Refuse(http::Response& response, int status, std::string_view reason) {
  Answer(response, status, json{{"type", "ERROR"}, {"reason", reason}});
}

// A decimal ID that fills the whole text.
std::optional<int> ParseID(std::string_view text) {
  // Nine digits at most, so the largest result, 999999999, fits a 32-bit int and the
  // multiplication below cannot overflow. Signs and spaces are refused, while leading zeros pass:
  // "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Parses without exceptions: the false argument makes malformed text come back as a discarded
// value. Arrays and plain values are refused as well, so callers can use contains() and keys on
// the result straight away.
std::optional<json> ParseObject(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Global variables are stored as text. A JSON string loses its quotes, and other values keep their
// JSON spelling: 17 becomes "17" and true becomes "true".
std::string ValueText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// The defaults are set without taking mu_, because no server worker exists until Start() below.
// Throws std::runtime_error when no candidate can be bound.
FakeHC3::FakeHC3(FakeHC3Options options) : options_(std::move(options)) {
  expectedAuthorization_ = "Basic " + Base64(options_.username + ":" + options_.password);
  info_ = json{{"serialNumber", "HC3-00012345"},
               {"hcName", "HC3-00012345"},
               {"softVersion", "5.150.23"},
               {"defaultLanguage", "en"}};
  location_ = json{{"latitude", 52.2297}, {"longitude", 21.0122}, {"city", "Warsaw"}};
  sections_ = json::array({json{{"id", 219}, {"name", "Ground floor"}, {"sortOrder", 1}}});
  // The room's sectionID is the id of the section above; keep the two in step when changing the
  // defaults.
  rooms_ = json::array({json{{"id", 220},
                             {"name", "Kitchen"},
                             {"sectionID", 219},
                             {"icon", "room_kitchen"},
                             {"defaultSensors", json{{"temperature", 0}}},
                             {"defaultThermostat", 0},
                             {"sortOrder", 1},
                             {"visible", true},
                             {"isDefault", false}}});

  std::vector<std::string> candidates;
  if (!options_.address.empty()) {
    candidates.push_back(options_.address);
  } else {
    // Candidates are tried in ascending order, and a failed start moves on to the next one, so
    // processes running side by side end up on different addresses. A named address is the sole
    // candidate and has no fallback.
    for (int host = 1; host <= 254; ++host) candidates.push_back(fmt::format("127.0.3.{}", host));
  }
  std::string lastError = "no address to try";
  for (const auto& candidate : candidates) {
    auto router = std::make_shared<http::Router>();
    // Every request, whatever its path (the icon path begins with "//"),
    // reaches serve(); routing is done there.
    router->Use([this](http::Handler) -> http::Handler {
      return [this](http::Request& request, http::Response& response) { serve(request, response); };
    });
    http::ServerOptions server;
    server.address = candidate;
    server.port = options_.port;
    server.loopbackExempt = false;
    auto made = http::NewHttpServer(server, router);
    if (auto started = made->Start(); started) {
      address_ = candidate;
      server_ = std::move(made);
      return;
    } else {
      // Each failure overwrites the one before, so the exception carries the message of the last
      // candidate tried.
      lastError = started.error().message();
    }
  }
  throw std::runtime_error("fake HC3: cannot listen: " + lastError);
}

FakeHC3::~FakeHC3() {
  // The router's handler captures this, so the server is terminated before the members it uses are
  // destroyed. The result is dropped because a destructor has no one to return it to.
  if (server_) (void)server_->Terminate();
}

void FakeHC3::SetInfo(json info) {
  std::lock_guard lock(mu_);
  // Replaces the whole document; fields left out of the new value are not filled in from the
  // defaults. The other setters work the same way.
  info_ = std::move(info);
}
void FakeHC3::SetLocation(json location) {
  std::lock_guard lock(mu_);
  location_ = std::move(location);
}
void FakeHC3::SetSections(json sections) {
  std::lock_guard lock(mu_);
  sections_ = std::move(sections);
}
void FakeHC3::SetRooms(json rooms) {
  std::lock_guard lock(mu_);
  rooms_ = std::move(rooms);
}

// Faults queue up per "METHOD path" key, for example "GET /api/rooms", and are used in the order
// they were injected.
void FakeHC3::Inject(const std::string& method, const std::string& path, FakeHC3Fault fault) {
  std::lock_guard lock(mu_);
  faults_[method + " " + path].push_back(std::move(fault));
}

void FakeHC3::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns the front fault of the queue for this key and uses up one of its times.
std::optional<FakeHC3Fault> FakeHC3::takeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(method + " " + path);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  auto& fault = it->second.front();
  // Copied before the erase below, which would leave the reference dangling. With times = 2 the
  // first call lowers it to 1 and the second to 0, which removes it and brings the next fault
  // forward. A fault with times = 0 is never counted down, so it hides those queued behind it
  // until ClearFaults().
  FakeHC3Fault out = fault;
  if (fault.times > 0 && --fault.times == 0) it->second.erase(it->second.begin());
  return out;
}

std::vector<FakeHC3Request> FakeHC3::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeHC3Request> FakeHC3::Requests(const std::string& method,
                                              const std::string& path) const {
  std::vector<FakeHC3Request> out;
  // Works on the copy returned by the other overload, which does the locking; taking mu_ here as
  // well would deadlock.
  for (auto& r : Requests()) {
    // The query is cut off before comparing. Without a '?', find() returns npos and substr() keeps
    // the whole target.
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// The order matters to tests: recording comes first, so refused and faulted requests are counted
// too, and faults come before the authorization check, so they also answer requests with wrong
// credentials.
void FakeHC3::serve(http::Request& request, http::Response& response) {
  {
    // The lock ends with this block because takeFault() and handle() take mu_ themselves.
    std::lock_guard lock(mu_);
    requests_.push_back(
        {request.method, request.target, request.body, request.headers.Value("Content-Type"),
         request.headers.Value("Authorization"), request.headers.Value("X-Fibaro-Version")});
  }
  if (auto fault = takeFault(request.method, request.path)) {
    response.WriteStatus(fault->status);
    response.Write(fault->body);
    return;
  }
  if (request.headers.Value("Authorization") != expectedAuthorization_) {
    Refuse(response, 401, "Unauthorized");
    return;
  }
  handle(request, request.path, response);
}

// Tries the routes from top to bottom; a request that none of them answers ends in the 404 at the
// bottom. Branches answering from stored state hold mu_ while the body is built.
void FakeHC3::handle(const http::Request& request, const std::string& path,
                     http::Response& response) {
  const std::string& method = request.method;
  if (method == "GET" && path == "/api/settings/info") {
    std::lock_guard lock(mu_);
    return Answer(response, 200, info_);
  }
  if (method == "GET" && path == "/api/settings/location") {
    std::lock_guard lock(mu_);
    return Answer(response, 200, location_);
  }
  if (method == "GET" && path == "/api/sections") {
    std::lock_guard lock(mu_);
    return Answer(response, 200, sections_);
  }
  if (method == "GET" && path == "/api/rooms") {
    std::lock_guard lock(mu_);
    return Answer(response, 200, rooms_);
  }
  if (method == "POST" && path == "/api/quickApp") return createQuickApp(request, response);

  constexpr std::string_view devices = "/api/devices/";
  if (path.starts_with(devices)) {
    auto id = ParseID(std::string_view(path).substr(devices.size()));
    if (!id) return Refuse(response, 404, "Not found");
    // Locals are destroyed in reverse order, so this must stay declared before the lock for the
    // runtime to be released after mu_ is.
    std::shared_ptr<QuickAppRuntime> removed;  // its Lua state ends outside the lock
    std::lock_guard lock(mu_);
    auto it = quickApps_.find(*id);
    if (it == quickApps_.end()) return Refuse(response, 404, "Device not found");
    if (method == "GET") {
      // A quick app whose code did not start has no runtime and shows empty properties.
      json properties = it->second.runtime ? it->second.runtime->Properties() : json::object();
      return Answer(response, 200,
                    json{{"id", *id},
                         {"name", it->second.record.value("name", "")},
                         {"type", it->second.record.value("type", "")},
                         {"roomID", it->second.record.value("roomId", 0)},
                         {"properties", properties}});
    }
    if (method == "DELETE") {
      // The app disappears from the map at once, but a caller that got its runtime earlier keeps
      // it alive until done.
      removed = std::move(it->second.runtime);
      quickApps_.erase(it);
      response.WriteStatus(200);
      return;
    }
    return Refuse(response, 405, "Method not allowed");
  }

  constexpr std::string_view globals = "/api/globalVariables";
  if (method == "POST" && path == globals) {
    auto body = ParseObject(request.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string())
      return Refuse(response, 400, "Bad request");
    std::string name = (*body)["name"].get<std::string>();
    std::lock_guard lock(mu_);
    // POST creates and never overwrites: an existing name gives 409. PUT below is the reverse,
    // changing existing variables and giving 404 for others.
    if (globals_.contains(name)) return Refuse(response, 409, "Global variable already exists");
    globals_[name] = body->contains("value") ? ValueText((*body)["value"]) : "";
    return Answer(response, 201, json{{"name", name}, {"value", globals_[name]}});
  }
  if (path.starts_with(std::string(globals) + "/")) {
    // The rest of the path is the name in percent encoding, so "a%20b" addresses the variable "a
    // b".
    auto name = http::PercentDecode(std::string_view(path).substr(globals.size() + 1));
    if (!name) return Refuse(response, 400, "Bad request");
    std::optional<json> body;
    // The body is checked before the variable is looked up, so a bad PUT gets 400 even when the
    // name is unknown.
    if (method == "PUT") {
      body = ParseObject(request.body);
      if (!body || !body->contains("value")) return Refuse(response, 400, "Bad request");
    }
    std::lock_guard lock(mu_);
    auto it = globals_.find(*name);
    if (it == globals_.end()) return Refuse(response, 404, "Global variable not found");
    if (method == "PUT") {
      it->second = ValueText((*body)["value"]);
      return Answer(response, 200, json{{"name", *name}, {"value", it->second}});
    }
    if (method == "DELETE") {
      globals_.erase(it);
      response.WriteStatus(200);
      return;
    }
    return Refuse(response, 405, "Method not allowed");
  }

  if (method == "POST" &&
      (path == "/api/plugins/updateProperty" || path == "/api/plugins/updateView")) {
    auto body = ParseObject(request.body);
    if (!body || !body->contains("deviceId") || !(*body)["deviceId"].is_number_integer())
      return Refuse(response, 400, "Bad request");
    // runtime() locks and unlocks mu_ itself, so the setters below run without it. An unknown
    // device and one whose code did not start both give 404.
    auto rt = runtime((*body)["deviceId"].get<int>());
    if (!rt) return Refuse(response, 404, "Device not found");
    if (path == "/api/plugins/updateProperty") {
      if (!body->contains("propertyName") || !(*body)["propertyName"].is_string())
        return Refuse(response, 400, "Bad request");
      // A missing "value" is stored as JSON null and not refused.
      rt->SetProperty((*body)["propertyName"].get<std::string>(), body->value("value", json()));
    } else {
      if (!body->contains("componentName") || !(*body)["componentName"].is_string() ||
          !body->contains("propertyName") || !(*body)["propertyName"].is_string())
        return Refuse(response, 400, "Bad request");
      rt->SetViewValue((*body)["componentName"].get<std::string>(),
                       (*body)["propertyName"].get<std::string>(), body->value("newValue", json()));
    }
    response.WriteStatus(204);
    return;
  }

  if (path == "/api/icons") {
    if (method == "POST") return uploadIcon(request, response);
    if (method == "GET") {
      json device = json::array();
      std::lock_guard lock(mu_);
      for (const auto& [id, content] : icons_) {
        device.push_back(json{{"id", id},
                              {"iconSetName", fmt::format("User{}", id)},
                              {"deviceType", "com.fibaro.deviceController"},
                              {"fileExtension", "png"}});
      }
      return Answer(response, 200,
                    json{{"device", device}, {"room", json::array()}, {"scene", json::array()}});
    }
  }

  constexpr std::string_view iconPath = "//assets/userIcons/devices/User";
  if (method == "GET" && path.starts_with(iconPath) && path.ends_with(".png")) {
    // For "//assets/userIcons/devices/User1000/User1000.png" the rest is "1000/User1000.png": the
    // ID is 1000, and what follows it must be "/User1000.png". Differing numbers or extra path
    // segments fall through to the 404.
    std::string_view rest = std::string_view(path).substr(iconPath.size());
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      auto id = ParseID(rest.substr(0, slash));
      if (id && rest.substr(slash) == fmt::format("/User{}.png", *id)) {
        std::lock_guard lock(mu_);
        auto it = icons_.find(*id);
        if (it != icons_.end()) {
          response.headers.Set("Content-Type", "image/png");
          response.WriteStatus(200);
          response.Write(it->second);
          return;
        }
      }
    }
  }
  Refuse(response, 404, "Not found");
}

void FakeHC3::createQuickApp(const http::Request& request, http::Response& response) {
  auto record = ParseObject(request.body);
  if (!record || !record->contains("name") || !(*record)["name"].is_string() ||
      !record->contains("type") || !(*record)["type"].is_string())
    return Refuse(response, 400, "Bad request");
  int id = 0;
  {
    std::lock_guard lock(mu_);
    // Taken after validation, so refused bodies use up no ID. The counter only grows, so the ID of
    // a deleted app is not given out again.
    id = nextDeviceId_++;
  }
  QuickAppState state;
  state.record = *record;
  // Starts without mu_ held. Until the app is stored below, requests that name its ID get 404.
  auto started = QuickAppRuntime::Start(id, *record, address_);
  if (started) {
    state.runtime = std::move(*started);
  } else {
    // A failed start is kept with the record instead of failing the request: the answer is still
    // 201, and StartError() tells the test what went wrong.
    state.startError = started.error().message();
  }
  {
    std::lock_guard lock(mu_);
    quickApps_[id] = std::move(state);
  }
  Answer(response, 201,
         json{{"id", id},
              {"name", (*record)["name"]},
              {"type", (*record)["type"]},
              {"roomID", record->value("roomId", 0)},
              {"enabled", true},
              {"visible", true}});
}

void FakeHC3::uploadIcon(const http::Request& request, http::Response& response) {
  auto parts = http::ParseMultipart(request);
  if (!parts) return Refuse(response, 400, parts.error().message());
  const auto* type = http::FindPart(*parts, "type");
  const auto* icon = http::FindPart(*parts, "icon");
  if (type == nullptr || type->data != "device" || icon == nullptr)
    return Refuse(response, 400, "Bad request");
  // The limit is 1 << 20, that is 1,048,576. An error from Content() is answered with 413.
  auto content = icon->Content(1 << 20);
  if (!content) return Refuse(response, 413, content.error().message());
  int id = AddIcon(std::move(*content));
  Answer(response, 201, json{{"id", id}});
}

std::vector<int> FakeHC3::QuickAppIDs() const {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  // Map order makes the IDs ascending. Apps whose code did not start are included.
  for (const auto& [id, state] : quickApps_) ids.push_back(id);
  return ids;
}

json FakeHC3::QuickApp(int id) const {
  std::lock_guard lock(mu_);
  auto it = quickApps_.find(id);
  return it == quickApps_.end() ? json(nullptr) : it->second.record;
}

std::string FakeHC3::StartError(int id) const {
  std::lock_guard lock(mu_);
  auto it = quickApps_.find(id);
  // An unknown ID gives a message too, so "" means that the app exists and started.
  return it == quickApps_.end() ? "no such quick app" : it->second.startError;
}

// Returns a shared copy, so the runtime outlives a DELETE arriving while the caller uses it. Null
// covers both an unknown ID and code that did not start.
std::shared_ptr<QuickAppRuntime> FakeHC3::runtime(int id) const {
  std::lock_guard lock(mu_);
  auto it = quickApps_.find(id);
  return it == quickApps_.end() ? nullptr : it->second.runtime;
}

json FakeHC3::Property(int id, const std::string& name) const {
  auto rt = runtime(id);
  return rt ? rt->Property(name) : json(nullptr);
}

json FakeHC3::ViewValue(int id, const std::string& component, const std::string& property) const {
  auto rt = runtime(id);
  return rt ? rt->ViewValue(component, property) : json(nullptr);
}

std::vector<std::string> FakeHC3::DebugLines(int id) const {
  auto rt = runtime(id);
  return rt ? rt->DebugLines() : std::vector<std::string>{};
}

// Finds the callback bound to the control and event, then runs it in the app's Lua code. An
// unknown app, a missing binding and code that did not start each fail with a message of their
// own, checked in that order.
Status FakeHC3::fire(int id, const std::string& control, const std::string& eventType,
                     json values) {
  std::string callback;
  {
    std::lock_guard lock(mu_);
    auto it = quickApps_.find(id);
    if (it == quickApps_.end()) return fail(fmt::format("fake HC3: no quick app {}", id));
    const json& record = it->second.record;
    const json* callbacks = nullptr;
    // The contains() checks come first because operator[] on a const json must not be given a
    // missing key.
    if (record.contains("initialProperties") && record["initialProperties"].is_object() &&
        record["initialProperties"].contains("uiCallbacks"))
      callbacks = &record["initialProperties"]["uiCallbacks"];
    if (callbacks != nullptr && callbacks->is_array()) {
      for (const auto& c : *callbacks) {
        if (c.is_object() && c.value("name", "") == control &&
            c.value("eventType", "") == eventType)
          callback = c.value("callback", "");
      }
    }
  }
  if (callback.empty())
    return fail(
        fmt::format("fake HC3: no {} callback for {} of quick app {}", eventType, control, id));
  // The name was copied out above so that mu_ is free by now: runtime() takes it again, and Call()
  // runs Lua.
  auto rt = runtime(id);
  if (!rt) return fail(fmt::format("fake HC3: the code of quick app {} did not start", id));
  json event = {{"deviceId", id},
                {"elementName", control},
                {"eventType", eventType},
                {"values", std::move(values)}};
  return rt->Call(callback, event);
}

Status FakeHC3::Press(int id, const std::string& button) {
  return fire(id, button, "onReleased", json::array());
}

Status FakeHC3::MoveSlider(int id, const std::string& slider, double value) {
  // The view value changes before the callback runs, so the Lua code already finds the slider in
  // its new position. It changes even when no callback is bound and fire() then fails.
  if (auto rt = runtime(id)) rt->SetViewValue(slider, "value", value);
  return fire(id, slider, "onChanged", json::array({value}));
}

std::optional<std::string> FakeHC3::GlobalVariable(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = globals_.find(name);
  if (it == globals_.end()) return std::nullopt;
  return it->second;
}

void FakeHC3::SetGlobalVariable(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  // Creates or overwrites, unlike the POST and PUT routes, which each do one of the two.
  globals_[name] = value;
}

int FakeHC3::AddIcon(std::string content) {
  std::lock_guard lock(mu_);
  // IDs start at 1000 and are not reused, since icons are never removed.
  int id = nextIconId_++;
  icons_[id] = std::move(content);
  return id;
}

std::vector<int> FakeHC3::IconIDs() const {
  std::lock_guard lock(mu_);
  std::vector<int> ids;
  for (const auto& [id, content] : icons_) ids.push_back(id);
  return ids;
}

std::optional<std::string> FakeHC3::IconContent(int id) const {
  std::lock_guard lock(mu_);
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorian::testing
