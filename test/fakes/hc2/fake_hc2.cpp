/*
 * Runs an HTTP server that imitates the controller from state held in memory, and plays its user
 * by opening TCP connections to the gateway. Each request passes one middleware that records it,
 * applies a matching fault and checks the login, and then reaches a route that reads or changes
 * the maps in Impl. The test-side methods work on the same maps, so both sides take Impl's mutex.
 * That mutex is not recursive, and it must not be held while waiting for the network or the
 * server, since the workers need it to finish their requests.
 */
#include "test/fakes/hc2/fake_hc2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/httpserver/multipart.h"
#include "core/pkg/utils/files.h"

namespace zorian::testing {

using nlohmann::json;

struct FakeHC2::Impl {
  explicit Impl(FakeHC2& o) : owner(o), options(o.options_) {}

  FakeHC2& owner;
  // Refers to the owner's options, so an address filled in by the FakeHC2 constructor after Impl
  // is built is seen here too. The handlers read it without the mutex because nothing changes the
  // options after construction.
  const FakeHC2Options& options;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable released;
  bool isReleased = false;
  std::vector<FakeHC2Request> requests;
  std::map<std::string, FakeHC2Fault> faults;  // "METHOD path"
  json info = {{"serialNumber", "HC2-000001"},
               {"softVersion", "4.600"},
               {"defaultLanguage", "en"},
               {"zwaveVersion", "3.67"}};
  json location = {{"latitude", 52.2297}, {"longitude", 21.0122}, {"city", "Warsaw"}};
  json sections = json::array();
  json rooms = json::array();
  std::map<int32_t, json> devices;
  // The next ID handed out on creation. PutDevice moves it past the IDs it inserts, so a created
  // device does not overwrite one put there by a test.
  int32_t nextDeviceID = 100;
  std::map<std::string, std::string> variables;
  std::map<int32_t, std::string> icons;
  int32_t nextIconID = 1;
  std::unique_ptr<http::HttpServer> server;

  // Takes no lock itself, so it can be called with or without the mutex held. Handlers that pass a
  // reference to shared state must hold it until the body is dumped.
  void answerJson(http::Response& r, int status, const json& body) {
    r.headers.Set("Content-Type", "application/json");
    r.WriteStatus(status);
    r.Write(body.dump());
  }

  void routes(http::Router& router);
};

std::string FakeHC2::LoopbackAddress(int index) {
  const auto pid = static_cast<unsigned>(::getpid());
  return fmt::format("127.{}.{}.{}", 64 + ((pid >> 16) & 63) + 64 * (index % 3), (pid >> 8) & 255,
                     pid & 255);
}

// Impl binds a reference to options_, which the class declares before impl_ and which is therefore
// initialized first. Keep that order of declaration.
FakeHC2::FakeHC2(FakeHC2Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (options_.address.empty()) options_.address = LoopbackAddress(0);
}

// The route handlers hold a pointer to Impl, so the server has to end before the members are
// destroyed.
FakeHC2::~FakeHC2() { Stop(); }

namespace {

// The whole text has to be a number: "12x" converts only two of its three characters and gives
// nullopt. Empty or overflowing text makes stol throw, which gives nullopt as well, and the
// handlers answer that like an unknown ID.
std::optional<int32_t> idParam(const http::Request& r) {
  try {
    size_t used = 0;
    auto text = r.PathParam("id");
    long v = std::stol(text, &used);
    if (used != text.size()) return std::nullopt;
    return static_cast<int32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// Turns a syntax error into nullopt instead of an exception. Any valid JSON passes, including
// scalars and null, so callers still check for the shape they need.
std::optional<json> parse(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

void FakeHC2::Impl::routes(http::Router& router) {
  // Record, faults and the login come first, for every path.
  router.Use([this](http::Handler next) -> http::Handler {
    return [this, next](http::Request& req, http::Response& res) {
      std::optional<FakeHC2Fault> fault;
      {
        // Recording comes before the fault and login checks, so refused and silenced requests are
        // in the record too. The fault is copied out and the lock dropped, which leaves the other
        // workers free while this request is being answered.
        std::lock_guard lock(mu);
        requests.push_back({req.method, req.target, req.headers.Value("Authorization"),
                            req.headers.Value("Content-Type"), req.body});
        // Faults match on the path without the query, while the record keeps the full target.
        if (auto it = faults.find(req.method + " " + req.path); it != faults.end()) {
          fault = it->second;
        }
      }
      // Faults are answered before the login check, so they also reach requests with missing or
      // wrong credentials.
      if (fault) {
        switch (fault->kind) {
          case FakeHC2Fault::Kind::Status:
            res.WriteStatus(fault->status);
            res.Write(fault->body);
            return;
          case FakeHC2Fault::Kind::Garbage:
            res.headers.Set("Content-Type", "application/json");
            res.WriteStatus(200);
            // The explicit length covers the control byte and the unfinished JSON after it. The
            // body fails to parse although the status and content type announce success.
            res.Write(std::string("\x01{\"id\":[garbage", 15));
            return;
          case FakeHC2Fault::Kind::Silence: {
            // The wait gives up the mutex while it sleeps, so other requests and the test can go
            // on. Release() ends it, and the request then gets a 503. Once released, later
            // silences pass straight through to that answer.
            std::unique_lock lock(mu);
            released.wait(lock, [this] { return isReleased; });
            res.WriteStatus(503);
            return;
          }
        }
      }
      const std::string want =
          "Basic " + crypto::Base64Encode(options.username + ":" + options.password);
      if (req.headers.Value("Authorization") != want) {
        res.headers.Set("Content-Type", "text/html");
        res.WriteStatus(401);
        res.Write("<html><body><h1>401 Unauthorized</h1></body></html>");
        return;
      }
      next(req, res);
    };
  });

  auto& api = router.Root();
  api.Get("/api/settings/info", [this](http::Request&, http::Response& r) {
    std::lock_guard lock(mu);
    answerJson(r, 200, info);
  });
  api.Get("/api/settings/location", [this](http::Request&, http::Response& r) {
    std::lock_guard lock(mu);
    answerJson(r, 200, location);
  });
  api.Get("/api/sections", [this](http::Request&, http::Response& r) {
    std::lock_guard lock(mu);
    answerJson(r, 200, sections);
  });
  api.Get("/api/rooms", [this](http::Request&, http::Response& r) {
    std::lock_guard lock(mu);
    answerJson(r, 200, rooms);
  });

  // Of the body, just the name and type are used; the rest is a blank record that a later PUT
  // fills in. The first device created gets ID 100 unless PutDevice has raised the counter.
  api.Post("/api/virtualDevices", [this](http::Request& req, http::Response& r) {
    auto body = parse(req.body);
    if (!body || !body->is_object()) return answerJson(r, 400, {{"reason", "bad body"}});
    std::lock_guard lock(mu);
    int32_t id = nextDeviceID++;
    json record = {{"id", id},
                   {"name", body->value("name", "")},
                   {"roomID", 0},
                   {"type", body->value("type", "virtual_device")},
                   {"visible", true},
                   {"enabled", true},
                   {"properties",
                    {{"ip", ""},
                     {"port", 0},
                     {"currentIcon", "0"},
                     {"visible", "true"},
                     {"rows", json::array()}}}};
    devices[id] = record;
    answerJson(r, 201, record);
  });
  // The body replaces the stored record whole, so properties it leaves out are gone. The ID of the
  // path wins over one in the body. An unknown ID is checked first, so it answers 404 even when
  // the body is bad too.
  api.Put("/api/virtualDevices/{id}", [this](http::Request& req, http::Response& r) {
    auto id = idParam(req);
    auto body = parse(req.body);
    std::lock_guard lock(mu);
    if (!id || !devices.contains(*id)) return answerJson(r, 404, {{"reason", "not found"}});
    if (!body || !body->is_object()) return answerJson(r, 400, {{"reason", "bad body"}});
    (*body)["id"] = *id;
    devices[*id] = *body;
    answerJson(r, 200, *body);
  });
  api.Delete("/api/virtualDevices/{id}", [this](http::Request& req, http::Response& r) {
    auto id = idParam(req);
    std::lock_guard lock(mu);
    // erase returns the number of entries removed, so one call both tests for the device and
    // deletes it.
    if (!id || devices.erase(*id) == 0) return answerJson(r, 404, {{"reason", "not found"}});
    r.WriteStatus(204);
  });
  api.Get("/api/devices/{id}", [this](http::Request& req, http::Response& r) {
    auto id = idParam(req);
    std::lock_guard lock(mu);
    if (!id || !devices.contains(*id)) return answerJson(r, 404, {{"reason", "not found"}});
    answerJson(r, 200, devices[*id]);
  });
  api.Post("/api/devices/{id}/action/setProperty", [this](http::Request& req, http::Response& r) {
    auto id = idParam(req);
    auto body = parse(req.body);
    std::lock_guard lock(mu);
    if (!id || !devices.contains(*id)) return answerJson(r, 404, {{"reason", "not found"}});
    // "args" has to be exactly a name and a value, such as ["ui.dim.value", 40]. The checks run
    // from left to right, so the elements are not read before the array and its size are known to
    // be right.
    if (!body || !body->contains("args") || !(*body)["args"].is_array() ||
        (*body)["args"].size() != 2 || !(*body)["args"][0].is_string()) {
      return answerJson(r, 400, {{"reason", "bad args"}});
    }
    auto& props = devices[*id]["properties"];
    const auto& args = (*body)["args"];
    // The HC2 keeps the current icon as text, whatever it was sent as.
    if (args[0] == "currentIcon" && args[1].is_number()) {
      // The number 1005 is stored as "1005". A value that is not a number takes the other branch
      // and is stored as it came.
      props["currentIcon"] = std::to_string(args[1].get<int64_t>());
    } else {
      props[args[0].get<std::string>()] = args[1];
    }
    answerJson(r, 202, json::object());
  });

  // A new variable starts empty whatever value the body carries; the value is set by the PUT
  // route. Creating an existing name answers 409 and leaves its value alone.
  api.Post("/api/globalVariables", [this](http::Request& req, http::Response& r) {
    auto body = parse(req.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string()) {
      return answerJson(r, 400, {{"reason", "bad body"}});
    }
    std::lock_guard lock(mu);
    auto name = (*body)["name"].get<std::string>();
    if (variables.contains(name)) return answerJson(r, 409, {{"reason", "exists"}});
    variables[name] = "";
    answerJson(r, 201, {{"name", name}, {"value", ""}});
  });
  api.Put("/api/globalVariables/{name}", [this](http::Request& req, http::Response& r) {
    auto body = parse(req.body);
    std::lock_guard lock(mu);
    auto name = req.PathParam("name");
    if (!variables.contains(name)) return answerJson(r, 404, {{"reason", "not found"}});
    // Values have to be JSON strings: the number 5 is refused with 400, the text "5" is stored.
    if (!body || !body->contains("value") || !(*body)["value"].is_string()) {
      return answerJson(r, 400, {{"reason", "bad body"}});
    }
    variables[name] = (*body)["value"].get<std::string>();
    answerJson(r, 200, {{"name", name}, {"value", variables[name]}});
  });
  api.Delete("/api/globalVariables/{name}", [this](http::Request& req, http::Response& r) {
    std::lock_guard lock(mu);
    if (variables.erase(req.PathParam("name")) == 0) {
      return answerJson(r, 404, {{"reason", "not found"}});
    }
    r.WriteStatus(204);
  });

  // The map keeps the icons in ascending ID order, which the flag reverses. Icon 7 is listed as
  // "User7" with the extension "png", and the file route below serves it under the name User7.png,
  // so the two formats have to agree.
  api.Get("/api/icons", [this](http::Request&, http::Response& r) {
    std::lock_guard lock(mu);
    json list = json::array();
    for (const auto& [id, png] : icons) {
      list.push_back(
          {{"id", id}, {"iconName", fmt::format("User{}", id)}, {"fileExtension", "png"}});
    }
    if (owner.listIconsDescending) std::reverse(list.begin(), list.end());
    answerJson(r, 200,
               {{"device", json::array()},
                {"room", json::array()},
                {"scene", json::array()},
                {"virtualDevice", list}});
  });
  api.Post(
      "/api/icons",
      [this](http::Request& req, http::Response& r) {
        auto parts = http::ParseMultipart(req);
        if (!parts) return answerJson(r, 400, {{"reason", parts.error().message()}});
        const auto* type = http::FindPart(*parts, "type");
        const auto* icon = http::FindPart(*parts, "icon0");
        // Both parts are needed: "type" with the exact text virtualDevice, and "icon0" declared as
        // image/png. Just the declared type is checked, not the image bytes.
        if (type == nullptr || type->data != "virtualDevice" || icon == nullptr ||
            icon->contentType != "image/png") {
          return answerJson(r, 400, {{"reason", "bad form"}});
        }
        std::lock_guard lock(mu);
        // The ID is used up even when forgetUploads drops the icon, so the client gets a normal
        // 201 with an ID that the list never shows. If SetNextIconID pointed the counter at an
        // existing icon, the upload replaces it.
        int32_t id = nextIconID++;
        if (!owner.forgetUploads) icons[id] = std::string(icon->data);
        answerJson(r, 201, {{"id", id}});
      },
      http::RouteOptions{.bodyLimit = 1024 * 1024});
  api.Get("/fibaro/n_vicons/{file}", [this](http::Request& req, http::Response& r) {
    auto file = req.PathParam("file");
    std::lock_guard lock(mu);
    // Comparing complete names accepts just the exact form: with icon 7 stored, "User7.png"
    // matches while "User07.png" does not.
    for (const auto& [id, png] : icons) {
      if (file == fmt::format("User{}.png", id)) {
        r.headers.Set("Content-Type", "image/png");
        r.WriteStatus(200);
        r.Write(png);
        return;
      }
    }
    r.WriteStatus(404);
    r.Write("<html>404</html>");
  });
}

// The routes are in place before the server starts, so the first request already finds them. If
// the start fails, the new server is dropped and the error names the address. Handlers do not use
// the stored server pointer, so requests may arrive before it is set.
Status FakeHC2::Start() {
  auto router = std::make_shared<http::Router>();
  impl_->routes(*router);
  http::ServerOptions o;
  o.address = options_.address;
  o.port = 80;
  o.loopbackExempt = false;
  auto server = http::NewHttpServer(o, router);
  if (auto st = server->Start(); !st) {
    return fail(wrap(st.error(), fmt::format("fake HC2 on {}:80", options_.address)));
  }
  std::lock_guard lock(impl_->mu);
  impl_->server = std::move(server);
  return ok();
}

// Releasing first lets silenced handlers finish, as they would otherwise keep their workers
// waiting. The server is moved out under the lock but terminated outside it, because running
// handlers may still need the mutex. A second call finds no server and does nothing more.
void FakeHC2::Stop() {
  Release();
  std::unique_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(impl_->mu);
    server = std::move(impl_->server);
  }
  if (server) (void)server->Terminate();
}

void FakeHC2::SetInfo(json info) {
  std::lock_guard lock(impl_->mu);
  impl_->info = std::move(info);
}

void FakeHC2::SetLocation(json location) {
  std::lock_guard lock(impl_->mu);
  impl_->location = std::move(location);
}

void FakeHC2::SetSections(json sections) {
  std::lock_guard lock(impl_->mu);
  impl_->sections = std::move(sections);
}

void FakeHC2::SetRooms(json rooms) {
  std::lock_guard lock(impl_->mu);
  impl_->rooms = std::move(rooms);
}

void FakeHC2::PutDevice(int32_t id, json record) {
  std::lock_guard lock(impl_->mu);
  record["id"] = id;
  impl_->devices[id] = std::move(record);
  // Putting device 150 makes the next created one 151, while putting device 7 leaves the counter
  // at 100.
  impl_->nextDeviceID = std::max(impl_->nextDeviceID, id + 1);
}

std::optional<json> FakeHC2::Device(int32_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(id);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

std::vector<int32_t> FakeHC2::DeviceIDs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<int32_t> ids;
  for (const auto& [id, d] : impl_->devices) ids.push_back(id);
  return ids;
}

// An ID that is not stored yet gets a new record holding just this property.
void FakeHC2::SetDeviceProperty(int32_t id, const std::string& name, json value) {
  std::lock_guard lock(impl_->mu);
  impl_->devices[id]["properties"][name] = std::move(value);
}

std::map<std::string, std::string> FakeHC2::GlobalVariables() const {
  std::lock_guard lock(impl_->mu);
  return impl_->variables;
}

void FakeHC2::SetGlobalVariable(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  impl_->variables[name] = value;
}

// Also raises the upload counter when needed: after icon 9 is put, the next upload gets at least
// 10. SetNextIconID, by contrast, sets the counter as given, even to a lower or used ID.
void FakeHC2::PutIcon(int32_t id, std::string png) {
  std::lock_guard lock(impl_->mu);
  impl_->icons[id] = std::move(png);
  impl_->nextIconID = std::max(impl_->nextIconID, id + 1);
}

std::map<int32_t, std::string> FakeHC2::Icons() const {
  std::lock_guard lock(impl_->mu);
  return impl_->icons;
}

void FakeHC2::SetNextIconID(int32_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->nextIconID = id;
}

// A second fault for the same method and path replaces the first. The key has to have the form the
// middleware builds, for example "GET /api/rooms".
void FakeHC2::Fail(const std::string& method, const std::string& path, FakeHC2Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[method + " " + path] = std::move(fault);
}

// Requests already held in a silence keep their own copy of the fault and go on waiting until
// Release().
void FakeHC2::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// The flag is never set back, so a fake that was released or stopped cannot hold a request in
// silence again. It changes under the mutex so that a handler about to wait cannot miss the
// wake-up.
void FakeHC2::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->isReleased = true;
  }
  impl_->released.notify_all();
}

std::vector<FakeHC2Request> FakeHC2::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Works on the copy returned by the other overload, which does the locking. The target is cut at
// the query, so "/api/icons?x=1" counts as "/api/icons"; without a question mark, find returns
// npos and the whole target is compared.
std::vector<FakeHC2Request> FakeHC2::Requests(const std::string& method,
                                              const std::string& path) const {
  std::vector<FakeHC2Request> out;
  for (auto& r : Requests()) {
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

void FakeHC2::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// The address, port and message are copied under the lock, and the connection is made after it is
// released: the gateway may call the fake's API while it handles the press, and those requests
// need the mutex.
Result<std::string> FakeHC2::PressButton(int32_t deviceID, const std::string& elementName) {
  std::string ip;
  int port = 0;
  std::string msg;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->devices.find(deviceID);
    if (it == impl_->devices.end()) return failf("fake HC2: no device {}", deviceID);
    const json& props = it->second["properties"];
    ip = props.value("ip", "");
    port = props.value("port", 0);
    bool found = false;
    for (const auto& row : props.value("rows", json::array())) {
      for (const auto& e : row.value("elements", json::array())) {
        // The search does not stop at a match, so when several elements share the name, the last
        // one gives the message.
        if (e.value("name", "") == elementName) {
          msg = e.value("msg", "");
          found = true;
        }
      }
    }
    if (!found) return failf("fake HC2: device {} has no element {}", deviceID, elementName);
  }
  return SendFrom(options_.address, ip, port, msg);
}

// Moving "dim" to 40 sets "ui.dim.value" to 40 before anything is sent, so a gateway that reads
// the device back on receiving the message sees the new position. The property stays set even if
// the press then fails. The lock has to end before PressButton, which takes it again.
Result<std::string> FakeHC2::MoveSlider(int32_t deviceID, const std::string& elementName,
                                        int64_t position) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->devices.contains(deviceID)) return failf("fake HC2: no device {}", deviceID);
    impl_->devices[deviceID]["properties"]["ui." + elementName + ".value"] = position;
  }
  return PressButton(deviceID, elementName);
}

// The descriptor's owner closes the socket on every return. Both addresses have to be numeric
// IPv4, since inet_pton does not resolve names.
Result<std::string> SendFrom(const std::string& fromAddress, const std::string& host, int port,
                             const std::string& text, std::chrono::milliseconds timeout) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failf("socket: {}", std::strerror(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr) != 1) {
    return failf("bad address {}", fromAddress);
  }
  // Binding sets the source address the peer sees. The port is left at zero, so the system picks a
  // free one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    return failf("bind {}: {}", fromAddress, std::strerror(errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return failf("bad address {}", host);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return failf("connect {}:{}: {}", host, port, std::strerror(errno));
  }
  if (auto st = utils::WriteAll(fd.get(), text); !st) return fail(st.error());
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  // One deadline covers the whole answer, so a peer sending a few bytes at a time cannot extend
  // it. It starts after the text is sent and does not limit the connect or the write.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failf("no end of answer within {} ms", timeout.count());
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("poll: {}", std::strerror(errno));
    // A poll that timed out goes back to the deadline check, which reports the error.
    if (n == 0) continue;
    char buf[512];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("read: {}", std::strerror(errno));
    // A read of zero bytes is the peer's close and the one successful end; the answer may be
    // empty. Bytes received before a timeout or a read error are not returned.
    if (got == 0) return answer;
    answer.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace zorian::testing
