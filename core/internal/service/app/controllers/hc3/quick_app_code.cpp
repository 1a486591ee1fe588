/*
 * Produces Lua source text for quick apps: a fixed main code handed out as it is, and slider or
 * button methods built from templates with @NAME@ placeholders. The two public callback functions
 * differ only in the template they pass to Callback, which gathers the four values, turns the
 * command into a Lua literal and lets Fill put them in. The generated methods call
 * sendMessageToZorian on self, so they work only in a quick app that also carries the base main
 * code. The functions keep no state between calls.
 */
#include "core/internal/service/app/controllers/hc3/quick_app_code.h"

#include <fmt/format.h>

#include <map>

namespace zorian::service::hc3 {
namespace {

// The address, port and instance ID are read from the quick app's variables at each call, so a
// changed variable applies to the next action without new code.
constexpr std::string_view kBaseMainCode = R"lua(function QuickApp:onInit()
  self.http = net.HTTPClient({timeout = 3000})
end

function QuickApp:sendMessageToZorian(deviceId, rowId, source, command, params)
  local address = string.format("http://%s:%d/v1/action", self:getVariable("zorianIP"),
    self:getVariable("zorianPort"))
  local body = json.encode({
    source = source,
    instanceId = self:getVariable("zorianInstanceId"),
    fibaroId = deviceId,
    rowID = rowId,
    command = command,
    params = params
  })
  self:debug(string.format("sending request to %s with params %s", address, body))
  self.http:request(address, {
    options = {
      method = "POST",
      headers = {["Content-Type"] = "application/json"},
      data = body
    },
    success = function(response)
      if response.status >= 200 and response.status <= 299 then
        self:debug("OK: " .. tostring(response.data))
      end
    end,
    error = function(message)
      self:debug("error: " .. json.encode(message))
    end
  })
  self:updateProperty("value", false)
end
)lua";

// @COMMAND@ stands without quotes because the literal put there brings its own; @ROW@ and @ICON@
// become bare Lua numbers.
constexpr std::string_view kSliderCallback = R"lua(
function QuickApp:@FUNCTION@(event)
  local deviceId = event.deviceId
  local params = event.values
  self:updateProperty("deviceIcon", @ICON@)
  self:sendMessageToZorian(deviceId, @ROW@, "slider", @COMMAND@, params)
end
)lua";

// The controller's JSON encoder writes the empty table as [], the empty
// parameter list a button sends.
constexpr std::string_view kButtonCallback = R"lua(
function QuickApp:@FUNCTION@(event)
  local deviceId = event.deviceId
  local params = {}
  self:updateProperty("deviceIcon", @ICON@)
  self:sendMessageToZorian(deviceId, @ROW@, "button", @COMMAND@, params)
end
)lua";

// One pass over the template: a value is never searched for placeholders, so
// nothing a value holds can change the code around it.
std::string Fill(std::string_view code, const std::map<std::string_view, std::string>& values) {
  // The extra 64 bytes only spare a reallocation in common cases; longer values still fit because
  // the string grows.
  std::string out;
  out.reserve(code.size() + 64);
  size_t i = 0;
  while (i < code.size()) {
    size_t at = code.find('@', i);
    if (at == std::string_view::npos) break;
    size_t end = code.find('@', at + 1);
    if (end == std::string_view::npos) break;
    auto it = values.find(code.substr(at + 1, end - at - 1));
    // For an unknown name only the text up to the first '@' is copied, so the second '@' can still
    // open a real placeholder: with ROW = 3, "a@b@ROW@" first yields "a@", then "b3".
    if (it == values.end()) {
      out.append(code.substr(i, at + 1 - i));
      i = at + 1;
      continue;
    }
    out.append(code.substr(i, at - i));
    out.append(it->second);
    i = end + 1;
  }
  // Copies what follows the last placeholder, including a single '@' that has no partner.
  out.append(code.substr(i));
  return out;
}

// The function name goes in unescaped, so it must already be a valid Lua method name.
std::string Callback(std::string_view code, std::string_view functionName, std::string_view command,
                     int rowId, int32_t icon) {
  return Fill(code, {{"FUNCTION", std::string(functionName)},
                     {"COMMAND", LuaStringLiteral(command)},
                     {"ROW", std::to_string(rowId)},
                     {"ICON", std::to_string(icon)}});
}

}  // namespace

std::string_view BaseMainCode() { return kBaseMainCode; }

// A newline followed by the digit 1 becomes \0101, which Lua reads as byte 10 and then "1"; the
// shorter \101 would be the letter e.
std::string LuaStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes 0xC3 come out as \195
    // and not as a negative number.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || c == '\'') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Always three digits, so a digit that follows is not read as part of
      // the escape.
      out.append(fmt::format("\\{:03d}", byte));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string SliderCallbackCode(std::string_view functionName, std::string_view command, int rowId,
                               int32_t icon) {
  return Callback(kSliderCallback, functionName, command, rowId, icon);
}

std::string ButtonCallbackCode(std::string_view functionName, std::string_view command, int rowId,
                               int32_t icon) {
  return Callback(kButtonCallback, functionName, command, rowId, icon);
}

}  // namespace zorian::service::hc3
