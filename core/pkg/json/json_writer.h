#pragma once
// The one JSON writer of every daemon. nlohmann's own dump() is not used for
// answers and stored documents because the house rules differ from it:
//  - object keys in insertion order for ordered_json (records build their keys
//    in the documented order), sorted for plain json (maps);
//  - '<', '>' and '&' inside strings written as \u003c, \u003e, \u0026;
//  - numbers in the shortest form that reads back exactly, no ".0" on whole
//    numbers (21 not 21.0), exponent form as "%v" prints it beyond 1e21;
//  - NaN or infinity is an encoding error, never null;
//  - text that is not valid UTF-8 (an SSID, a device's answer, a decoded
//    token) is written with \ufffd in place of each bad byte, so an answer
//    never fails for the bytes some outside party chose.
// Times are written by the records themselves with FormatRFC3339 (time.h).

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/pkg/errors/error.h"

namespace zorian::json {

Result<std::string> Write(const nlohmann::ordered_json& value);
Result<std::string> Write(const nlohmann::json& value);

// Containers nested deeper than this are refused while parsing. Copies,
// decoders and the writer walk a document recursively, on worker threads
// with small stacks; no document of the system comes near this depth.
inline constexpr int kMaxDepth = 64;
// The error of a document nested deeper than kMaxDepth.
extern const Error ErrNestingTooDeep;

// Parses text from outside: every JSON document the daemons read goes
// through here. The error reads like the reader's own message, or is
// ErrNestingTooDeep; nothing deeper than kMaxDepth is ever built.
Result<nlohmann::ordered_json> Parse(std::string_view text);

}  // namespace zorian::json
