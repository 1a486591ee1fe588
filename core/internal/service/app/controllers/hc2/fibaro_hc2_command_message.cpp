/*
 * Turns a command message into its underscore-joined text and back, and wraps that text as a JSON
 * string. Both readers end in FromString: UnmarshalJSON only checks and decodes the token, then
 * hands over the text. MarshalJSON likewise builds on String, so the JSON form and the plain form
 * hold the same text.
 */
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_command_message.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"

namespace zorian::service::hc2 {
namespace {

std::vector<std::string_view> splitAll(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find('_', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

Result<int32_t> parseID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a "-" itself but no "+"; a second sign is no number.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return failf("invalid number \"{}\"", text);
  }
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the leftover check, so "99999999999x" is reported as out of range rather than
  // invalid.
  if (ec == std::errc::result_out_of_range) return failf("number \"{}\" out of range", text);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return failf("invalid number \"{}\"", text);
  }
  return value;
}

}  // namespace

Status FibaroHC2CommandMessage::FromString(std::string_view text) {
  // The five fields on the right end at the last five "_".
  size_t cut[5];
  size_t end = text.size();
  for (int i = 4; i >= 0; --i) {
    // At end 0, end - 1 would wrap to npos and rfind would search the whole text again, so a "_"
    // at index 0 must stop the search. For "_0_0_0__" the cuts are 7, 6, 4, 2 and 0, which leaves
    // an empty command.
    size_t at = end == 0 ? std::string_view::npos : text.rfind('_', end - 1);
    if (at == std::string_view::npos) {
      return failf("invalid input [{}]", fmt::join(splitAll(text), " "));
    }
    cut[i] = at;
    end = at;
  }
  auto field = [&](int i) {
    size_t from = cut[i] + 1;
    size_t to = i == 4 ? text.size() : cut[i + 1];
    return text.substr(from, to - from);
  };
  // Filled aside, because an ID may fail after the command is already set; the object itself
  // changes only once all three IDs have parsed.
  FibaroHC2CommandMessage m;
  m.Command = std::string(text.substr(0, cut[0]));
  m.ControllerID = TRY(parseID(field(0)));
  m.InstanceID = TRY(parseID(field(1)));
  m.FibaroDeviceID = TRY(parseID(field(2)));
  m.Element = std::string(field(3));
  m.ElementType = std::string(field(4));
  *this = std::move(m);
  return ok();
}

std::string FibaroHC2CommandMessage::String() const {
  return fmt::format("{}_{}_{}_{}_{}_{}", Command, ControllerID, InstanceID, FibaroDeviceID,
                     Element, ElementType);
}

Result<std::string> FibaroHC2CommandMessage::MarshalJSON() const {
  return json::Write(nlohmann::ordered_json(String()));
}

Status FibaroHC2CommandMessage::UnmarshalJSON(std::string_view token) {
  // Counts the raw token, quotes and escapes included, before any parsing.
  if (token.size() > kMaxJsonToken) return fail("too long input");
  // Fewer than two bytes cannot hold both quotes, so the token is reported like an empty text,
  // without parsing.
  if (token.size() < 2) return FromString("");
  auto value = TRY(json::Parse(token));
  if (!value.is_string())
    return failf("cannot decode {} into a command message", value.type_name());
  return FromString(value.get<std::string>());
}

}  // namespace zorian::service::hc2
