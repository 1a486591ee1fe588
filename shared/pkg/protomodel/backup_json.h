#pragma once
// The JSON text of a backup message, as the backup decode route answers it
// and as the backup scheduler hashes it: one walk over protobuf reflection,
// so the two never differ.
//
// Form: fields under their schema names (snake case) in declaration order;
// fields holding their zero value (0, false, "", empty list or map, absent
// message) left out, proto3 `optional` fields written when present;
// enumerations as numbers; bytes as standard base64; maps as objects with
// their keys as text in ascending order; messages as objects (a timestamp is
// {"seconds", "nanos"} with zero parts left out). A one-of group is always
// written, at the place of its first member, under the group's name in
// camel case with an initial capital ("Params"): null when no member is set,
// otherwise an object holding the set member under its camel-case name
// ("Rs485"). Equal content gives equal text.

#include <string>

#include "core/pkg/errors/error.h"

namespace google::protobuf {
class Message;
}

namespace zorian::protomodel {

// The JSON text; an error only for a value JSON cannot hold (a NaN).
Result<std::string> MessageJsonText(const google::protobuf::Message& message);

// A field or group name as the generated Go code spells it: "settings_hc2"
// gives "SettingsHc2", "rs485" gives "Rs485".
std::string GoCamelCase(const std::string& name);

}  // namespace zorian::protomodel
