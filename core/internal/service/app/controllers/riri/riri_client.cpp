/*
 * Talks to the RIRI service in one or two HTTP requests per call: a login, and for SendFrame a
 * post with the token from that login. The token lives in a local variable, so no call leaves
 * state behind for the next one. CheckConnection passes login errors on unchanged, while SendFrame
 * puts the name of the failed step in front of them.
 */
#include "core/internal/service/app/controllers/riri/riri_client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/httpclient/json_keys.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::riri {
namespace {

// A frame answer echoes one frame: a few kilobytes.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Bytes are read as unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as negative;
// tab, CR, LF and DEL (0x7f) are found.
bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// The constructor takes a finished client, so these limits hold only when the caller builds that
// client with them.
httpclient::ClientOptions RIRIClientImpl::HttpOptions() {
  httpclient::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.maxBodyBytes = kMaxAnswerBytes;
  return options;
}

RIRIClientImpl::RIRIClientImpl(httpclient::Client& http, std::string ririURL, ZoneOffset zone)
    : http_(http), ririURL_(std::move(ririURL)), zone_(std::move(zone)) {}

Result<std::string> RIRIClientImpl::getAuthToken(const std::string& username,
                                                 const std::string& password) {
  nlohmann::ordered_json credentials = {{"login", username}, {"password", password}};
  std::string body = TRY(json::Write(credentials));
  body += '\n';

  httpclient::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/account/login", ririURL_);
  request.SetJsonBody(std::move(body));
  httpclient::Response response = TRY(http_.Do(request));
  log::Debugf("riri: auth request status: {}", response.status);

  // 401 is tested first because it is also above 300 and would otherwise come out as a connection
  // error, as 403 or 500 do.
  if (response.statusCode == 401) return fail(ErrControllerAuthorizationError);
  if (response.statusCode >= 300) return fail(ErrControllerConnectionError);
  nlohmann::ordered_json answer = TRY(json::Parse(response.body));
  const nlohmann::ordered_json* token = httpclient::FindKey(answer, "token");
  // Without a token every frame would be refused; the login did not succeed.
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty())
    return fail("riri: login answer holds no token");
  return token->get<std::string>();
}

Status RIRIClientImpl::CheckConnection(const model::ControllerRIRISettings& settings) {
  TRY(getAuthToken(settings.Username, settings.Password));
  return ok();
}

Status RIRIClientImpl::SendFrame(const model::ControllerRIRISettings& settings,
                                 const RIRIDataframe& frame) {
  // Wrapping keeps the cause, so is() still finds ErrControllerAuthorizationError behind the added
  // text.
  std::string token =
      TRY_WRAP(getAuthToken(settings.Username, settings.Password), "cannot create RIRI token");
  // A value JSON cannot hold, such as NaN, fails here: after the login, but before anything is
  // posted.
  std::string body = TRY_WRAP(frame.Encode(zone_), "cannot encode RIRI frame");
  body += '\n';

  httpclient::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/meterReadings", ririURL_);
  // The token comes from RIRI's answer: a line break in it would end the
  // header and start another one of RIRI's choosing.
  if (hasControlCharacter(token))
    return fail(wrap(Error("invalid control character in the token"), "cannot create request"));
  request.SetJsonBody(std::move(body));
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  httpclient::Response response = TRY_WRAP(http_.Do(request), "cannot do request");
  if (response.statusCode >= 300) return failf("response not OK: {}", response.status);

  // The status was below 300, so an error from here on does not mean that RIRI refused the frame.
  RIRIFrameAnswer answer = TRY_WRAP(DecodeFrameAnswer(response.body), "cannot decode response");
  log::Debugf("posted RIRI frame for building {}: frameID: {}, {}", frame.BuildingID, answer.ID,
              answer.Frame.Describe(zone_));
  return ok();
}

}  // namespace zorian::service::riri
