#pragma once
// The Lua code of the quick apps the gateway creates on an HC3: the main code
// every quick app starts with, and one method per slider or button that
// posts the user's action to the gateway's HC3 callback server.
//
// Outside text (a command's name comes from a device template) enters the
// code only as a Lua string literal in which every byte that could end or
// change the literal is escaped, so the command reaches the gateway byte for
// byte and no name can add code. The row and icon IDs are numbers we write
// ourselves; the method names are made from them.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorian::service::hc3 {

// The base main code: the HTTP client made at start and the method
// `sendMessageToZorian` that the callbacks call.
std::string_view BaseMainCode();

// `text` as a double-quoted Lua string literal: backslash and both quote
// characters escaped with a backslash, every control byte, DEL and every byte
// above 0x7F as a three-digit decimal escape (\ddd), everything else as it is.
std::string LuaStringLiteral(std::string_view text);

// The method `functionName` bound to a slider: sends the event's values as
// the parameters with the source "slider".
std::string SliderCallbackCode(std::string_view functionName, std::string_view command, int rowId,
                               int32_t icon);

// The method `functionName` bound to a button: sends an empty parameter list
// with the source "button".
std::string ButtonCallbackCode(std::string_view functionName, std::string_view command, int rowId,
                               int32_t icon);

}  // namespace zorian::service::hc3
