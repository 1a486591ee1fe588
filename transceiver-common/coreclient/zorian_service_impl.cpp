/*
 * Turns typed calls into HTTP requests to the core and turns the answers back into records or
 * errors. Most operations go through fetch, which joins the base address and the path, picks the
 * single-shot or the retrying client and lets only answers below 300 through; reads then hand the
 * body to a decoder. GetHealth and PostState use the HTTP layer directly because each judges the
 * status by a rule of its own. TRY returns the first error to the caller at once, so no step runs
 * on the result of a failed one.
 */
#include "transceiver-common/coreclient/zorian_service_impl.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::transceiver {
namespace {

// Bad JSON and JSON that does not fit the record both come back under the same "zorian: decode
// <what>" text; the wrapped cause tells the two apart.
template <typename Record>
Result<Record> DecodeRecord(const std::string& body, std::string_view what) {
  auto parsed = json::Parse(body);
  if (!parsed) return fail(wrap(parsed.error(), fmt::format("zorian: decode {}", what)));
  Record record;
  auto decoded = dto::FromJson(*parsed, record);
  if (!decoded) return fail(wrap(decoded.error(), fmt::format("zorian: decode {}", what)));
  return record;
}

// Stops at the parsed value and does not check that it is a list. Callers must test for null
// before they pass it to a list converter.
Result<nlohmann::ordered_json> ParseList(const std::string& body, std::string_view what) {
  auto parsed = json::Parse(body);
  if (!parsed) return fail(wrap(parsed.error(), fmt::format("zorian: decode {}", what)));
  return std::move(*parsed);
}

// "{}" gains a newline and "{}\n" stays as it is. The empty test has to come first, since back()
// on an empty string is undefined.
std::string WithLineBreak(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

std::string CoreBaseURL(const std::function<std::optional<std::string>(const std::string&)>& env,
                        int comPort) {
  if (auto uri = env("ZORIAN_COM_URI")) return *uri;
  return fmt::format("http://localhost:{}/com/v1", comPort);
}

ZorianServiceImpl::ZorianServiceImpl(std::string apiURL, loopback::Client& client, Sleeper& sleeper,
                                     CancelToken& cancel, CoreHttpOptions options)
    : apiURL_(std::move(apiURL)), http_(client, sleeper, cancel, options) {}

// A failed exchange leaves through TRY, while an answer of 300 or above becomes an error built
// from the method, the full URL and the response. Callers that drop the body still depend on this
// status check.
Result<std::string> ZorianServiceImpl::fetch(Mode mode, const std::string& method,
                                             const std::string& path, const std::string& body) {
  std::string url = apiURL_ + path;
  auto response =
      TRY(mode == Mode::Plain ? http_.Plain(method, url, body) : http_.Retrying(method, url, body));
  if (response.status >= 300) return fail(AnswerError(method, url, response));
  return std::move(response.body);
}

// An unhealthy core is a value here, not an error: 503 gives false, and an error means the request
// itself failed. fetch would turn that 503 into an error. The body is not read, so a 200 counts as
// healthy whatever it says.
Result<bool> ZorianServiceImpl::GetHealth() {
  auto response = TRY(http_.Plain("GET", apiURL_ + "/health"));
  return response.status == 200 || response.status == 204;
}

Result<hardwarecaps::SystemHardwareCapabilities> ZorianServiceImpl::GetSystemCapabilities() {
  auto body = TRY(fetch(Mode::Plain, "GET", "/capabilities"));
  auto caps = hardwarecaps::UnmarshalHardwareCapabilities(body);
  if (!caps) return fail(wrap(caps.error(), "zorian: decode capabilities"));
  return std::move(*caps);
}

// The core is asked by id alone, so the type can only be checked on the answer. Asking for bus 2
// as RS485 when it is a DALI bus fails with "invalid bus type: dali", which names the type found,
// not the one wanted.
Result<dto::HardwareBusDTO> ZorianServiceImpl::busOfType(int busID, const std::string& type) {
  auto body = TRY(fetch(Mode::Plain, "GET", fmt::format("/hw-interface/{}", busID)));
  auto bus = TRY(DecodeRecord<dto::HardwareBusDTO>(body, "bus"));
  if (bus.Type != type) return failf("invalid bus type: {}", bus.Type);
  return bus;
}

Result<dto::HardwareBusDTO> ZorianServiceImpl::GetRS485Bus(int busID) {
  return busOfType(busID, hardware_bus_type::RS485);
}

Result<dto::HardwareBusDTO> ZorianServiceImpl::GetDALIBus(int busID) {
  return busOfType(busID, hardware_bus_type::DALI);
}

Result<std::vector<dto::HardwareBusDTO>> ZorianServiceImpl::GetRS485Buses() {
  auto body = TRY(fetch(Mode::Plain, "GET", "/hw-interface?interfaceType=rs485"));
  auto list = TRY(ParseList(body, "buses"));
  // The core writes null for no bus.
  if (list.is_null()) return std::vector<dto::HardwareBusDTO>{};
  return dto::HardwareBusListFromJson(list);
}

// Asks for DALI buses only, despite the general name; RS485 buses have their own call.
Result<std::vector<dto::HardwareBusDTO>> ZorianServiceImpl::GetBuses() {
  auto body = TRY(fetch(Mode::Plain, "GET", "/hw-interface?interfaceType=dali"));
  auto list = TRY(ParseList(body, "buses"));
  if (list.is_null()) return std::vector<dto::HardwareBusDTO>{};
  return dto::HardwareBusListFromJson(list);
}

Result<std::vector<dto::InstanceDTO>> ZorianServiceImpl::GetInstancesByBus(int busID) {
  auto body = TRY(fetch(Mode::Plain, "GET", fmt::format("/instance?hwInterfaceId={}", busID)));
  auto list = TRY(ParseList(body, "instances"));
  if (list.is_null()) return std::vector<dto::InstanceDTO>{};
  return dto::InstanceListFromJson(list);
}

Result<std::vector<dto::InstanceDTO>> ZorianServiceImpl::GetInstances() {
  auto body = TRY(fetch(Mode::Retrying, "GET", "/instance"));
  auto list = TRY(ParseList(body, "instances"));
  if (list.is_null()) return std::vector<dto::InstanceDTO>{};
  return dto::InstanceListFromJson(list);
}

Result<dto::InstanceDTO> ZorianServiceImpl::GetInstance(int instanceID) {
  auto body = TRY(fetch(Mode::Retrying, "GET", fmt::format("/instance/{}", instanceID)));
  return DecodeRecord<dto::InstanceDTO>(body, "instance");
}

// The body is built before anything is sent, so a value that cannot be encoded causes no request.
// The instance and the name travel in the path, the value and its time in the body.
Status ZorianServiceImpl::PostOutputValue(const OutputValue& value) {
  auto body = TRY(OutputValueBody(value.Value, value.Timestamp));
  TRY(fetch(Mode::Retrying, "POST",
            fmt::format("/instance/{}/output-value/{}", value.InstanceID, value.Name), body));
  return ok();
}

// Only 200 counts as success, so even a 204 is an error here. That is stricter than fetch, which
// would accept it.
Status ZorianServiceImpl::PostState(int instanceID, DeviceState state) {
  std::string method = "PUT";
  std::string url = apiURL_ + fmt::format("/instance/{}/state", instanceID);
  // Doubled braces are fmt's escape for a literal brace, so state -1 gives {"newState":-1} and a
  // line break.
  std::string body = WithLineBreak(fmt::format("{{\"newState\":{}}}", state));
  auto response = TRY(http_.Retrying(method, url, body));
  if (response.status != 200)
    return failf("zorian: invalid request (post state): {{{}}} {} {}", state, response.status,
                 response.body);
  return ok();
}

// The body goes out as json::Write made it, without the line break that PostState adds.
Status ZorianServiceImpl::PostLog(const dto::LogRequestDTO& entry) {
  auto body = TRY(json::Write(dto::ToJson(entry)));
  TRY(fetch(Mode::Plain, "POST", "/log", body));
  return ok();
}

Status ZorianServiceImpl::PostHardwareLog(const dto::HardwareLogRequestDTO& entry) {
  auto body = TRY(json::Write(dto::ToJson(entry)));
  TRY(fetch(Mode::Plain, "POST", "/log/hardware", body));
  return ok();
}

}  // namespace zorian::transceiver
