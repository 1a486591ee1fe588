#pragma once
// QuickAppRuntime: one quick app of the fake HC3, running its main code in
// Lua 5.3 inside a small stand-in of the controller's quick-app API:
//
//   QuickApp:getVariable(name), QuickApp:setVariable(name, value)
//   QuickApp:updateProperty(name, value), QuickApp:updateView(component, property, value)
//   QuickApp:debug(...), :trace, :warning, :error (lines kept in order)
//   net.HTTPClient({timeout = ms}) with :request(url, {options = {method,
//     headers, data, timeout}, success = f(response), error = f(message)})
//   json.encode(value), json.decode(text)
//
// As on the controller, an HTTP request is only queued while the calling
// method runs and is sent once the method has returned; its success or error
// function then runs. Requests leave from the fake controller's own address,
// so the gateway sees them come from the controller. json.encode writes an
// empty table as [] and a table with the keys 1..n as a list.
//
// Only the base, string, table, math and utf8 libraries are open: quick-app
// code reaches no file and starts no process.
//
// Threads: any thread may call; one Lua call runs at a time (luaMutex_).
// Variables, properties, view values and debug lines are guarded by mu_,
// which is never held while Lua runs or a request is sent.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/error.h"

struct lua_State;

namespace zorian::testing {

class QuickAppRuntime {
 public:
  // Loads the main code of `record` (a created quick app's JSON record: its
  // initialProperties' mainFunction and quickAppVariables) and runs
  // QuickApp:onInit. A Lua error fails with the interpreter's message.
  static Result<std::unique_ptr<QuickAppRuntime>> Start(int deviceId, const nlohmann::json& record,
                                                        std::string sourceAddress);
  ~QuickAppRuntime();
  QuickAppRuntime(const QuickAppRuntime&) = delete;
  QuickAppRuntime& operator=(const QuickAppRuntime&) = delete;

  // Runs QuickApp:<method>(event), then the HTTP requests it queued with
  // their success or error functions. A missing method or a Lua error fails.
  Status Call(const std::string& method, const nlohmann::json& event);

  nlohmann::json Variable(const std::string& name) const;
  // null when never set.
  nlohmann::json Property(const std::string& name) const;
  void SetProperty(const std::string& name, nlohmann::json value);
  nlohmann::json Properties() const;
  // null when never set.
  nlohmann::json ViewValue(const std::string& component, const std::string& property) const;
  void SetViewValue(const std::string& component, const std::string& property,
                    nlohmann::json value);
  std::vector<std::string> DebugLines() const;

 private:
  struct PendingRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    std::chrono::milliseconds timeout{0};
    int success = -2;  // registry references, LUA_NOREF when absent
    int error = -2;
  };

  QuickAppRuntime(int deviceId, std::string sourceAddress);
  Status load(const std::string& code);
  Status callMethod(const std::string& method, const nlohmann::json* event);
  void sendPending();

  // The stand-in API, called from Lua.
  static int luaGetVariable(lua_State* L);
  static int luaSetVariable(lua_State* L);
  static int luaUpdateProperty(lua_State* L);
  static int luaUpdateView(lua_State* L);
  static int luaDebug(lua_State* L);
  static int luaHTTPClient(lua_State* L);
  static int luaRequest(lua_State* L);
  static int luaJsonEncode(lua_State* L);
  static int luaJsonDecode(lua_State* L);
  static QuickAppRuntime* self(lua_State* L);

  const int deviceId_;
  const std::string sourceAddress_;
  std::mutex luaMutex_;  // one Lua call at a time; guards L_ and pending_
  lua_State* L_ = nullptr;
  std::vector<PendingRequest> pending_;

  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, nlohmann::json> variables_;
  nlohmann::json properties_ = nlohmann::json::object();
  std::map<std::pair<std::string, std::string>, nlohmann::json> view_;
  std::vector<std::string> debug_;
};

// A plain HTTP/1.1 request sent from `sourceAddress` (the connection's local
// address) to an http:// URL whose host is an IPv4 literal; the whole answer
// is read within `timeout`.
struct PlainHttpAnswer {
  int status = 0;
  std::string body;
};
Result<PlainHttpAnswer> SendPlainHttp(
    const std::string& sourceAddress, const std::string& url, const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::chrono::milliseconds timeout);

}  // namespace zorian::testing
