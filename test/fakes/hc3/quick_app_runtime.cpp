/*
 * Runs one quick app's Lua code against a small API backed by C++ state. Start seeds variables and
 * properties from the record, load builds the Lua state and runs the main code, and callMethod
 * enters the app's methods. Values cross between the languages as JSON, through ToJson on the way
 * in and PushJson on the way out. client:request only appends to pending_; sendPending later sends
 * the queue in order through SendPlainHttp and runs the callbacks. luaMutex_ is taken first and
 * held across a call and its requests, while mu_ is taken briefly around the stored values.
 */
#include "test/fakes/hc3/quick_app_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <lua.hpp>

namespace zorian::testing {
namespace {

using nlohmann::json;

// Bounds the recursion in ToJson: a table that contains itself would otherwise never end.
constexpr int kMaxDepth = 64;

// The Lua value at `index` as JSON; nullopt with `error` set when it has no
// JSON form. Never raises a Lua error.
std::optional<json> ToJson(lua_State* L, int index, int depth, std::string& error) {
  // The outermost value has depth 0, so values down to depth 64 pass and one at depth 65 fails.
  if (depth > kMaxDepth) {
    error = "json.encode: nested too deep";
    return std::nullopt;
  }
  // Recursive calls pass -1, and the pushes below would make a relative index point at another
  // slot.
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNIL: return json(nullptr);
    case LUA_TBOOLEAN: return json(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
      // The integer subtype is tested first so that 3 encodes as 3 rather than 3.0, and large
      // 64-bit integers don't lose digits in a double.
      if (lua_isinteger(L, index)) return json(static_cast<int64_t>(lua_tointeger(L, index)));
      {
        double d = lua_tonumber(L, index);
        // NaN and the infinities can't be written in JSON, so they fail here instead of turning
        // into something else.
        if (!std::isfinite(d)) {
          error = "json.encode: number has no JSON form";
          return std::nullopt;
        }
        return json(d);
      }
    // Copied by length, so a zero byte inside the Lua string doesn't cut it short.
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      return json(std::string(s, n));
    }
    case LUA_TTABLE: {
      // A list when the keys are exactly 1..n (and for the empty table).
      size_t count = 0;
      // The first pass counts the entries and rules out a list as soon as a key is not an integer
      // of at least 1.
      bool list = true;
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        ++count;
        if (!lua_isinteger(L, -2) || lua_tointeger(L, -2) < 1) list = false;
        lua_pop(L, 1);
      }
      // With count distinct integer keys of at least 1, finding all of 1..count present proves
      // there are no others. For {[1]=a, [3]=b} count is 2 and slot 2 is nil, so the table becomes
      // the object {"1": a, "3": b}.
      if (list) {
        for (size_t i = 1; i <= count && list; ++i) {
          lua_rawgeti(L, index, static_cast<lua_Integer>(i));
          if (lua_isnil(L, -1)) list = false;
          lua_pop(L, 1);
        }
      }
      if (list) {
        json out = json::array();
        for (size_t i = 1; i <= count; ++i) {
          lua_rawgeti(L, index, static_cast<lua_Integer>(i));
          auto item = ToJson(L, -1, depth + 1, error);
          lua_pop(L, 1);
          // The item was popped before this test, so a failure leaves the stack as it was found.
          if (!item) return std::nullopt;
          out.push_back(std::move(*item));
        }
        return out;
      }
      // Reached by mixed tables too: {5, x=6} becomes {"1": 5, "x": 6}.
      json out = json::object();
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        std::string key;
        // The type is tested before lua_tolstring because that call turns a number into a string
        // in place, and a changed key would confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
          size_t n = 0;
          const char* s = lua_tolstring(L, -2, &n);
          key.assign(s, n);
        } else if (lua_type(L, -2) == LUA_TNUMBER) {
          // Number keys are formatted from a copy, which leaves the key on the stack untouched for
          // the next lua_next.
          key = lua_isinteger(L, -2) ? std::to_string(lua_tointeger(L, -2))
                                     : fmt::format("{}", lua_tonumber(L, -2));
        } else {
          // Leaving the loop early must drop both the value and the key that lua_next pushed.
          lua_pop(L, 2);
          error = "json.encode: table key has no JSON form";
          return std::nullopt;
        }
        auto item = ToJson(L, -1, depth + 1, error);
        lua_pop(L, 1);
        if (!item) {
          // The value is already gone; this removes the key that the loop would have handed to
          // lua_next.
          lua_pop(L, 1);
          return std::nullopt;
        }
        out[key] = std::move(*item);
      }
      return out;
    }
    // Functions, userdata and threads end here, and so does an argument that was not passed, which
    // Lua types as "no value".
    default:
      error = std::string("json.encode: cannot encode a ") + luaL_typename(L, index);
      return std::nullopt;
  }
}

// Pushes exactly one Lua value, whatever the type, which is what the callers' fixed stack offsets
// rely on. JSON null becomes nil, and storing nil in a table adds no entry: {"a": null} gives an
// empty table, and [1, null, 3] has nothing at index 2.
void PushJson(lua_State* L, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: lua_pushnil(L); return;
    case json::value_t::boolean: lua_pushboolean(L, value.get<bool>() ? 1 : 0); return;
    case json::value_t::number_integer: lua_pushinteger(L, value.get<int64_t>()); return;
    // The parser stores non-negative integers as unsigned, so a plain 5 in a decoded text takes
    // this branch.
    case json::value_t::number_unsigned:
      lua_pushinteger(L, static_cast<lua_Integer>(value.get<uint64_t>()));
      return;
    case json::value_t::number_float: lua_pushnumber(L, value.get<double>()); return;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case json::value_t::binary: lua_pushnil(L); return;
    case json::value_t::array: {
      lua_createtable(L, static_cast<int>(value.size()), 0);
      // Lua lists start at 1, so JSON element 0 lands at index 1. lua_rawseti pops the item, which
      // keeps the table on top for the next round.
      lua_Integer i = 1;
      for (const auto& item : value) {
        PushJson(L, item);
        lua_rawseti(L, -2, i++);
      }
      return;
    }
    case json::value_t::object: {
      lua_createtable(L, 0, static_cast<int>(value.size()));
      for (auto it = value.begin(); it != value.end(); ++it) {
        PushJson(L, it.value());
        lua_setfield(L, -2, it.key().c_str());
      }
      return;
    }
  }
}

// One line, without indentation. Lua strings may hold any bytes, and the replace handler
// substitutes invalid UTF-8 where the default handler would throw an exception through the Lua
// call.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text of the value at `index` as Lua's tostring gives it.
std::string ToText(lua_State* L, int index) {
  // luaL_tolstring pushes its result, so the text is copied out before the pop lets Lua collect
  // it.
  size_t n = 0;
  const char* s = luaL_tolstring(L, index, &n);
  std::string out(s, n);
  lua_pop(L, 1);
  return out;
}

// Gives "" both for a missing field and for one that is not a string. Numbers are not converted:
// data = 5 reads as "". The stack is left as it was.
std::string StringField(lua_State* L, int table, const char* name) {
  lua_getfield(L, table, name);
  std::string out;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.assign(s, n);
  }
  lua_pop(L, 1);
  return out;
}

}  // namespace

QuickAppRuntime::QuickAppRuntime(int deviceId, std::string sourceAddress)
    : deviceId_(deviceId), sourceAddress_(std::move(sourceAddress)) {}

QuickAppRuntime::~QuickAppRuntime() {
  // L_ is still null when load never got as far as creating the state.
  if (L_ != nullptr) lua_close(L_);
}

// Reads the runtime pointer from the closure's first upvalue. A function using this must therefore
// be pushed with lua_pushcclosure and that one upvalue, as load and luaHTTPClient do, and the
// runtime must stay at the same address for as long as its state lives.
QuickAppRuntime* QuickAppRuntime::self(lua_State* L) {
  return static_cast<QuickAppRuntime*>(lua_touserdata(L, lua_upvalueindex(1)));
}

Result<std::unique_ptr<QuickAppRuntime>> QuickAppRuntime::Start(int deviceId, const json& record,
                                                                std::string sourceAddress) {
  // No other thread can reach the runtime yet, so variables_ and properties_ are filled without
  // mu_.
  std::unique_ptr<QuickAppRuntime> runtime(new QuickAppRuntime(deviceId, std::move(sourceAddress)));
  std::string code;
  // A record without this object still starts: code stays empty, and an empty chunk is valid Lua.
  if (record.contains("initialProperties") && record["initialProperties"].is_object()) {
    const auto& p = record["initialProperties"];
    if (p.contains("mainFunction") && p["mainFunction"].is_string())
      code = p["mainFunction"].get<std::string>();
    if (p.contains("quickAppVariables") && p["quickAppVariables"].is_array()) {
      for (const auto& v : p["quickAppVariables"]) {
        // Entries without a string name are skipped, a missing value is stored as null, and a
        // repeated name keeps its last value.
        if (v.is_object() && v.contains("name") && v["name"].is_string())
          runtime->variables_[v["name"].get<std::string>()] = v.value("value", json(nullptr));
      }
    }
    if (p.contains("deviceIcon")) runtime->properties_["deviceIcon"] = p["deviceIcon"];
  }
  // Set before any Lua runs, so an updateProperty("value", ...) in the main code or onInit is not
  // overwritten.
  runtime->properties_["value"] = false;
  {
    // The inner scope releases the lock before the runtime is returned, and on an early return
    // before the runtime, with its mutex, is destroyed.
    std::lock_guard lua(runtime->luaMutex_);
    TRY(runtime->load(code));
    // The null event tells callMethod that the method may be missing. A failing onInit returns
    // here, before anything queued is sent.
    TRY(runtime->callMethod("onInit", nullptr));
    // Covers requests queued by the main code's top level as well as those from onInit.
    runtime->sendPending();
  }
  return runtime;
}

// Builds the state in a fixed order: libraries, API tables, main code, then the quickApp object.
// The API tables must come before the main code, which adds its methods to the global QuickApp.
// Called once, from Start, with luaMutex_ held.
Status QuickAppRuntime::load(const std::string& code) {
  L_ = luaL_newstate();
  if (L_ == nullptr) return fail("lua: out of memory");
  const std::pair<const char*, lua_CFunction> libs[] = {{"_G", luaopen_base},
                                                        {LUA_STRLIBNAME, luaopen_string},
                                                        {LUA_TABLIBNAME, luaopen_table},
                                                        {LUA_MATHLIBNAME, luaopen_math},
                                                        {LUA_UTF8LIBNAME, luaopen_utf8}};
  for (const auto& [name, open] : libs) {
    // The last argument also sets the global name; the call leaves the module on the stack, hence
    // the pop.
    luaL_requiref(L_, name, open, 1);
    lua_pop(L_, 1);
  }
  // The base library itself registers dofile, loadfile, load and collectgarbage, so leaving out
  // the io and package libraries would not be enough to keep code from loading files.
  for (const char* name : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
    lua_pushnil(L_);
    lua_setglobal(L_, name);
  }

  // Expects the target table on top of the stack. The closure is pushed above it, so the table
  // sits at -2, and lua_setfield pops the closure again.
  auto method = [this](const char* name, lua_CFunction fn) {
    lua_pushlightuserdata(L_, this);
    lua_pushcclosure(L_, fn, 1);
    lua_setfield(L_, -2, name);
  };
  lua_newtable(L_);  // QuickApp
  method("getVariable", luaGetVariable);
  method("setVariable", luaSetVariable);
  method("updateProperty", luaUpdateProperty);
  method("updateView", luaUpdateView);
  // The four names share one function, so a recorded line doesn't tell which of them wrote it.
  for (const char* name : {"debug", "trace", "warning", "error"}) method(name, luaDebug);
  lua_setglobal(L_, "QuickApp");

  lua_newtable(L_);  // net
  method("HTTPClient", luaHTTPClient);
  lua_setglobal(L_, "net");

  lua_newtable(L_);  // json
  method("encode", luaJsonEncode);
  method("decode", luaJsonDecode);
  lua_setglobal(L_, "json");

  // The "=" makes Lua show the chunk name as written in its messages, and "t" accepts source text
  // but no precompiled chunk. Whether loading or running fails, one error value is on the stack,
  // so a single pop serves both.
  if (luaL_loadbufferx(L_, code.data(), code.size(), "=mainFunction", "t") != LUA_OK ||
      lua_pcall(L_, 0, 0, 0) != LUA_OK) {
    // lua_tostring gives null when the error value is neither a string nor a number, as after
    // error({}).
    std::string message = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "lua error";
    lua_pop(L_, 1);
    return fail("lua: " + message);
  }

  // The quick app itself: its methods are QuickApp's.
  lua_newtable(L_);
  lua_pushinteger(L_, deviceId_);
  lua_setfield(L_, -2, "id");
  lua_newtable(L_);
  lua_getglobal(L_, "QuickApp");
  lua_setfield(L_, -2, "__index");
  lua_setmetatable(L_, -2);
  lua_setglobal(L_, "quickApp");
  return ok();
}

// Needs luaMutex_ held and leaves the Lua stack balanced on each return. A null event means a call
// without argument to an optional method; otherwise a missing method is an error.
Status QuickAppRuntime::callMethod(const std::string& method, const json* event) {
  lua_getglobal(L_, "quickApp");
  lua_getfield(L_, -1, method.c_str());
  if (!lua_isfunction(L_, -1)) {
    lua_pop(L_, 2);
    if (event == nullptr) return ok();  // onInit is optional
    return fail("lua: the quick app has no method " + method);
  }
  // Passes quickApp as self, as the colon syntax would. The stack is then quickApp, function,
  // quickApp and, if given, the event.
  lua_pushvalue(L_, -2);
  int args = 1;
  if (event != nullptr) {
    PushJson(L_, *event);
    ++args;
  }
  if (lua_pcall(L_, args, 0, 0) != LUA_OK) {
    std::string message = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "lua error";
    // lua_pcall replaced the function and its arguments with the message, so the message and
    // quickApp remain; after success only quickApp does.
    lua_pop(L_, 2);
    return fail("lua: " + message);
  }
  lua_pop(L_, 1);
  return ok();
}

Status QuickAppRuntime::Call(const std::string& method, const json& event) {
  std::lock_guard lua(luaMutex_);
  auto called = callMethod(method, &event);
  // Runs even when the method failed, so requests queued before the Lua error are still sent. The
  // result returned is the method's own; errors in callbacks show up in the debug lines instead.
  sendPending();
  return called;
}

// Callbacks may queue further requests, so the queue is tested again after each one, and those are
// sent in the same run. Needs luaMutex_ held.
void QuickAppRuntime::sendPending() {
  while (!pending_.empty()) {
    // Moved out and erased before sending, because a callback that queues a request may reallocate
    // pending_.
    PendingRequest r = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // Blocks until the answer or a timeout. luaMutex_ stays held meanwhile, so another Call waits,
    // but readers such as Property don't.
    auto answer = SendPlainHttp(sourceAddress_, r.url, r.method, r.headers, r.data, r.timeout);
    // An answer with any status, 404 included, goes to success; error is for exchanges that gave
    // no usable answer.
    int callback = answer ? r.success : r.error;
    if (callback != LUA_NOREF && callback != LUA_REFNIL) {
      lua_rawgeti(L_, LUA_REGISTRYINDEX, callback);
      if (answer) {
        lua_newtable(L_);
        lua_pushinteger(L_, answer->status);
        lua_setfield(L_, -2, "status");
        lua_pushlstring(L_, answer->body.data(), answer->body.size());
        lua_setfield(L_, -2, "data");
      } else {
        lua_pushstring(L_, answer.error().message().c_str());
      }
      if (lua_pcall(L_, 1, 0, 0) != LUA_OK) {
        std::string message = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "lua error";
        lua_pop(L_, 1);
        // Locked only after lua_pcall has returned: the callback may itself call setVariable or
        // debug, which take the same non-recursive mutex.
        std::lock_guard lock(mu_);
        debug_.push_back("[error] lua: " + message);
      }
    }
    // Both references are released although one callback at most has run; luaL_unref ignores
    // LUA_NOREF.
    luaL_unref(L_, LUA_REGISTRYINDEX, r.success);
    luaL_unref(L_, LUA_REGISTRYINDEX, r.error);
  }
}

// Each function below keeps its C++ values in an inner scope: a Lua error
// unwinds with longjmp, which must find no C++ object alive.

int QuickAppRuntime::luaGetVariable(lua_State* L) {
  auto* rt = self(L);
  // Called with a colon, so the app is argument 1 and the name argument 2. The type test also
  // refuses numbers, which lua_tostring would accept.
  if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "getVariable: name must be a string");
  {
    json value;
    {
      // The value is copied out so that mu_ is free again before PushJson works on the Lua state.
      std::lock_guard lock(rt->mu_);
      auto it = rt->variables_.find(lua_tostring(L, 2));
      // The controller answers "" for a variable it does not have.
      value = it == rt->variables_.end() ? json("") : it->second;
    }
    PushJson(L, value);
  }
  return 1;
}

int QuickAppRuntime::luaSetVariable(lua_State* L) {
  auto* rt = self(L);
  // An explicit nil as value is stored as null, while setVariable("a") without a value fails,
  // since an absent argument has no JSON form.
  if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "setVariable: name must be a string");
  bool failed = false;
  {
    std::string error;
    auto value = ToJson(L, 3, 0, error);
    if (value) {
      std::lock_guard lock(rt->mu_);
      rt->variables_[lua_tostring(L, 2)] = std::move(*value);
    } else {
      // Lua keeps its own copy of the message, so error can be destroyed at the end of the scope
      // before lua_error jumps.
      lua_pushstring(L, error.c_str());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 0;
}

int QuickAppRuntime::luaUpdateProperty(lua_State* L) {
  auto* rt = self(L);
  if (lua_type(L, 2) != LUA_TSTRING) return luaL_error(L, "updateProperty: name must be a string");
  bool failed = false;
  {
    std::string error;
    // Stores a JSON copy, so later changes to a table passed here don't reach the property.
    auto value = ToJson(L, 3, 0, error);
    if (value) {
      rt->SetProperty(lua_tostring(L, 2), std::move(*value));
    } else {
      lua_pushstring(L, error.c_str());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 0;
}

int QuickAppRuntime::luaUpdateView(lua_State* L) {
  auto* rt = self(L);
  if (lua_type(L, 2) != LUA_TSTRING || lua_type(L, 3) != LUA_TSTRING)
    return luaL_error(L, "updateView: component and property must be strings");
  bool failed = false;
  {
    std::string error;
    // The value is argument 4, after the app, the component and the property.
    auto value = ToJson(L, 4, 0, error);
    if (value) {
      rt->SetViewValue(lua_tostring(L, 2), lua_tostring(L, 3), std::move(*value));
    } else {
      lua_pushstring(L, error.c_str());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 0;
}

int QuickAppRuntime::luaDebug(lua_State* L) {
  auto* rt = self(L);
  {
    std::string line;
    // Starts at 2 to skip the app itself: debug("a", 1, true) records "a 1 true".
    for (int i = 2; i <= lua_gettop(L); ++i) {
      if (i > 2) line += ' ';
      line += ToText(L, i);
    }
    // Taken after the text is built, because tostring may run a __tostring written in Lua that
    // calls back into this API.
    std::lock_guard lock(rt->mu_);
    rt->debug_.push_back(std::move(line));
  }
  return 0;
}

int QuickAppRuntime::luaHTTPClient(lua_State* L) {
  auto* rt = self(L);
  // Zero stands for "not given"; luaRequest turns it into its default. A float or a string timeout
  // is ignored in the same way.
  lua_Integer timeout = 0;
  if (lua_type(L, 1) == LUA_TTABLE) {
    lua_getfield(L, 1, "timeout");
    if (lua_isinteger(L, -1)) timeout = lua_tointeger(L, -1);
    lua_pop(L, 1);
  }
  lua_newtable(L);
  lua_pushinteger(L, timeout);
  lua_setfield(L, -2, "timeout");
  lua_pushlightuserdata(L, rt);
  lua_pushcclosure(L, luaRequest, 1);
  lua_setfield(L, -2, "request");
  return 1;
}

int QuickAppRuntime::luaRequest(lua_State* L) {
  auto* rt = self(L);
  // With the colon call, argument 1 is the client table, 2 the url and 3 the table of options and
  // callbacks.
  if (lua_type(L, 1) != LUA_TTABLE || lua_type(L, 2) != LUA_TSTRING || lua_type(L, 3) != LUA_TTABLE)
    return luaL_error(
        L, "request: use client:request(url, {options = ..., success = ..., error = ...})");
  {
    PendingRequest r;
    r.url = lua_tostring(L, 2);
    lua_getfield(L, 1, "timeout");
    // The timeout in options overrides the client's, and a result of zero or less becomes 30
    // seconds. A client with 5000 and options with 1000 gives 1000 ms; options with 0 gives 30 s,
    // not 5000 ms.
    r.timeout = std::chrono::milliseconds(lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0);
    lua_pop(L, 1);
    r.method = "GET";
    lua_getfield(L, 3, "options");
    if (lua_type(L, -1) == LUA_TTABLE) {
      // An absolute index, since the fields pushed below would shift a relative one.
      const int options = lua_gettop(L);
      if (auto m = StringField(L, options, "method"); !m.empty()) r.method = m;
      r.data = StringField(L, options, "data");
      lua_getfield(L, options, "timeout");
      if (lua_isinteger(L, -1)) r.timeout = std::chrono::milliseconds(lua_tointeger(L, -1));
      lua_pop(L, 1);
      lua_getfield(L, options, "headers");
      if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
          // Pairs that are not both strings are skipped, which also keeps lua_tostring from
          // converting a key in place during the traversal.
          if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING)
            r.headers.emplace_back(lua_tostring(L, -2), lua_tostring(L, -1));
          lua_pop(L, 1);
        }
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // A zero socket timeout means waiting without limit, so it must not reach SendPlainHttp.
    if (r.timeout.count() <= 0) r.timeout = std::chrono::seconds(30);
    for (auto [name, ref] : {std::pair{"success", &r.success}, std::pair{"error", &r.error}}) {
      lua_getfield(L, 3, name);
      // luaL_ref pops the function and keeps it in the registry, where it can't be collected
      // before sendPending has used it.
      if (lua_isfunction(L, -1)) {
        *ref = luaL_ref(L, LUA_REGISTRYINDEX);
      } else {
        lua_pop(L, 1);
        *ref = LUA_NOREF;
      }
    }
    rt->pending_.push_back(std::move(r));
  }
  return 0;
}

int QuickAppRuntime::luaJsonEncode(lua_State* L) {
  bool failed = false;
  {
    std::string error;
    auto value = ToJson(L, 1, 0, error);
    if (value) {
      std::string text = Dump(*value);
      lua_pushlstring(L, text.data(), text.size());
    } else {
      lua_pushstring(L, error.c_str());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 1;
}

int QuickAppRuntime::luaJsonDecode(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "json.decode: text expected");
  bool failed = false;
  {
    size_t n = 0;
    const char* s = lua_tolstring(L, 1, &n);
    // The last argument turns exceptions off: bad text gives a discarded value, and no C++
    // exception has to cross Lua's frames. The text "null" is valid and decodes to nil.
    json value = json::parse(std::string_view(s, n), nullptr, false);
    if (value.is_discarded()) {
      lua_pushstring(L, "json.decode: not JSON");
      failed = true;
    } else {
      PushJson(L, value);
    }
  }
  if (failed) return lua_error(L);
  return 1;
}

// Gives null for a missing variable, where Lua's getVariable gives "".
json QuickAppRuntime::Variable(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = variables_.find(name);
  return it == variables_.end() ? json(nullptr) : it->second;
}

json QuickAppRuntime::Property(const std::string& name) const {
  std::lock_guard lock(mu_);
  // The test comes first because operator[] on a const object requires the key to exist.
  return properties_.contains(name) ? properties_[name] : json(nullptr);
}

void QuickAppRuntime::SetProperty(const std::string& name, json value) {
  std::lock_guard lock(mu_);
  properties_[name] = std::move(value);
}

json QuickAppRuntime::Properties() const {
  std::lock_guard lock(mu_);
  return properties_;
}

json QuickAppRuntime::ViewValue(const std::string& component, const std::string& property) const {
  std::lock_guard lock(mu_);
  auto it = view_.find({component, property});
  return it == view_.end() ? json(nullptr) : it->second;
}

void QuickAppRuntime::SetViewValue(const std::string& component, const std::string& property,
                                   json value) {
  std::lock_guard lock(mu_);
  view_[{component, property}] = std::move(value);
}

std::vector<std::string> QuickAppRuntime::DebugLines() const {
  std::lock_guard lock(mu_);
  return debug_;
}

// ---- the plain HTTP client ----

namespace {

// Closes the socket on every return path of SendPlainHttp. A copy would close the same descriptor
// twice, so don't copy it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the chunks of a chunked body. For "4\r\nWiki\r\n0\r\n" the size line ends at 1, the data
// starts at 3, and i moves to 3 + 4 + 2 = 9, where size 0 ends the body. Anything after that is
// ignored.
Result<std::string> Dechunk(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t eol = body.find("\r\n", i);
    if (eol == std::string_view::npos) return fail("http: bad chunk");
    size_t size = 0;
    try {
      // Parsing stops at the first character that is not a hex digit, so a chunk extension as in
      // "4;x=1" is ignored.
      size = std::stoul(std::string(body.substr(i, eol - i)), nullptr, 16);
    } catch (...) {
      return fail("http: bad chunk size");
    }
    i = eol + 2;
    if (size == 0) return out;
    if (i + size > body.size()) return fail("http: truncated chunk");
    out.append(body.substr(i, size));
    i += size + 2;
  }
}

}  // namespace

Result<PlainHttpAnswer> SendPlainHttp(
    const std::string& sourceAddress, const std::string& url, const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::chrono::milliseconds timeout) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("http: only http:// URLs: " + url);
  std::string rest = url.substr(scheme.size());
  // Without a slash, the npos below takes all of rest as host and port, and the target becomes
  // "/". From "h:8080/a" come hostPort "h:8080" and target "/a".
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostPort;
  int port = 80;
  if (size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    try {
      port = std::stoi(hostPort.substr(colon + 1));
    } catch (...) {
      return fail("http: bad port in " + url);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton accepts a dotted IPv4 literal and looks no name up, so "localhost" fails here.
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return fail("http: bad host " + host);
  // The port stays 0, which lets the kernel choose a free local one.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, sourceAddress.c_str(), &from.sin_addr) != 1)
    return fail("http: bad source address " + sourceAddress);

  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return fail(fmt::format("http: socket: {}", std::strerror(errno)));
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. The limits apply to each blocking socket call on its own,
  // and are set before connect because on Linux the send timeout bounds that too.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    return fail(fmt::format("http: bind {}: {}", sourceAddress, std::strerror(errno)));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return fail(fmt::format("http: connect {}: {}", hostPort, std::strerror(errno)));

  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, hostPort);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  // "Connection: close" asks the server to hang up after its answer, and the receive loop below
  // ends on just that.
  request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  request += body;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail(fmt::format("http: send: {}", std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) return fail(fmt::format("http: receive: {}", std::strerror(errno)));
    answer.append(buffer, static_cast<size_t>(n));
  }
  size_t headEnd = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || headEnd == std::string::npos)
    return fail("http: malformed answer");
  PlainHttpAnswer out;
  try {
    // In "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9 give
    // 204.
    out.status = std::stoi(answer.substr(answer.find(' ') + 1, 3));
  } catch (...) {
    return fail("http: malformed status line");
  }
  // Header names are case-insensitive, so the search uses a lowered copy; the payload is taken
  // from the original bytes.
  std::string head = Lower(answer.substr(0, headEnd));
  std::string_view payload = std::string_view(answer).substr(headEnd + 4);
  // Tested before Content-Length, as chunked framing takes precedence. The leading line break ties
  // the match to the start of a header line.
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    out.body = TRY(Dechunk(payload));
  } else if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the blank after it. Bytes beyond
    // the stated length are dropped.
    size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    out.body = std::string(payload.substr(0, length));
  } else {
    // With neither header, the body is everything up to the close of the connection.
    out.body = std::string(payload);
  }
  return out;
}

}  // namespace zorian::testing
