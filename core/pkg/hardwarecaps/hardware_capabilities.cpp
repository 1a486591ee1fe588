/*
 * Derives a board's capabilities from its revision text and carries them to and from JSON. Only
 * the first run of digits in the revision decides the set, though the full text is stored with it.
 * Writing leaves out empty polarity strings, and reading lets an absent or null key keep the
 * field's default.
 */
#include "core/pkg/hardwarecaps/hardware_capabilities.h"

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"

namespace zorian::hardwarecaps {
namespace {

// The first run of decimal digits; kept here so that the transceivers can
// link this codec without the identity module.
std::string majorRevision(const std::string& revision) {
  // "rev 06.2" gives "06". Without any digit, start stops at size(), which substr accepts, and the
  // result is empty.
  size_t start = 0;
  while (start < revision.size() && (revision[start] < '0' || revision[start] > '9')) ++start;
  size_t end = start;
  while (end < revision.size() && revision[end] >= '0' && revision[end] <= '9') ++end;
  return revision.substr(start, end - start);
}

}  // namespace

Result<SystemHardwareCapabilities> CapabilitiesForRevision(const std::string& revision) {
  std::string major = majorRevision(revision);
  SystemHardwareCapabilities caps;
  caps.HardwareRevision = revision;
  // Compared as text, so the leading zero counts: "5" matches no branch and ends in the error
  // below.
  if (major == "05") {
    caps.RS485ConnectorSwappable = false;
    caps.RS485TerminatorPresent = true;
    caps.RS485TerminatorPolarity = "low";
    caps.SecuritySecurityChipPresent = false;
    return caps;
  }
  if (major == "06") {
    caps.RS485ConnectorSwappable = true;
    caps.RS485ConnectorSwapPolarity = "high";
    caps.RS485TerminatorPresent = true;
    caps.RS485TerminatorPolarity = "high";
    caps.SecuritySecurityChipPresent = true;
    return caps;
  }
  return fail("invalid hardware revision");
}

Result<std::string> MarshalHardwareCapabilities(const SystemHardwareCapabilities& caps) {
  // ordered_json keeps insertion order, so the order of these statements sets the key order of the
  // object passed to Write.
  nlohmann::ordered_json j;
  j["hardwareRevision"] = caps.HardwareRevision;
  j["rs485ConnectorSwappable"] = caps.RS485ConnectorSwappable;
  if (!caps.RS485ConnectorSwapPolarity.empty())
    j["rs485ConnectorSwapPolarity"] = caps.RS485ConnectorSwapPolarity;
  j["rs485TerminatorPresent"] = caps.RS485TerminatorPresent;
  if (!caps.RS485TerminatorPolarity.empty())
    j["rs485TerminatorPolarity"] = caps.RS485TerminatorPolarity;
  j["securitySecurityChipPresent"] = caps.SecuritySecurityChipPresent;
  return json::Write(j);
}

Result<SystemHardwareCapabilities> UnmarshalHardwareCapabilities(std::string_view text) {
  auto j = TRY(json::Parse(text));
  if (!j.is_object()) return fail("hardware capabilities: not a JSON object");
  SystemHardwareCapabilities caps;
  // get() throws when a value has the wrong type, such as a number for a flag; the catch turns
  // that into a failed Result.
  try {
    auto text = [&](const char* key, std::string& out) {
      // contains() goes first because operator[] on a non-const object would insert a null entry
      // for a missing key.
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<bool>();
    };
    text("hardwareRevision", caps.HardwareRevision);
    flag("rs485ConnectorSwappable", caps.RS485ConnectorSwappable);
    text("rs485ConnectorSwapPolarity", caps.RS485ConnectorSwapPolarity);
    flag("rs485TerminatorPresent", caps.RS485TerminatorPresent);
    text("rs485TerminatorPolarity", caps.RS485TerminatorPolarity);
    flag("securitySecurityChipPresent", caps.SecuritySecurityChipPresent);
  } catch (const nlohmann::json::exception& e) {
    return failf("hardware capabilities: {}", e.what());
  }
  return caps;
}

}  // namespace zorian::hardwarecaps
