#pragma once
// RIRIClient: the two calls the gateway makes to the RIRI service. A login
// (POST <ririURL>/account/login) gives a bearer token; a frame goes to
// POST <ririURL>/meterReadings with a token of its own, since RIRI's tokens
// may expire between two frames of a long interval.
//
// RIRIClientImpl is safe to use from many threads at once (the HTTP client
// is). Neither the login body nor the token is ever logged; URLs are logged
// without credentials.

#include <memory>
#include <string>

#include "core/internal/model/json_columns.h"
#include "core/internal/service/app/controllers/riri/riri_dataframe.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::riri {

class RIRIClient {
 public:
  virtual ~RIRIClient() = default;
  // Logs in with the settings' user name and password and drops the token:
  // the login's outcome is the result (ErrControllerAuthorizationError for
  // refused credentials, ErrControllerConnectionError for another status).
  virtual Status CheckConnection(const model::ControllerRIRISettings& settings) = 0;
  // Logs in and posts one frame.
  virtual Status SendFrame(const model::ControllerRIRISettings& settings,
                           const RIRIDataframe& frame) = 0;
};

class RIRIClientImpl : public RIRIClient {
 public:
  // What a client towards RIRI is built with: every request limited to
  // 30 s, answers capped.
  static httpclient::ClientOptions HttpOptions();

  // `http` must outlive the client. `ririURL` is the service's base address,
  // the paths are appended to it as they are. Frames carry their "date" in
  // `zone`.
  RIRIClientImpl(httpclient::Client& http, std::string ririURL,
                 ZoneOffset zone = Time::LocalZoneOffset);

  Status CheckConnection(const model::ControllerRIRISettings& settings) override;
  Status SendFrame(const model::ControllerRIRISettings& settings,
                   const RIRIDataframe& frame) override;

 private:
  Result<std::string> getAuthToken(const std::string& username, const std::string& password);

  httpclient::Client& http_;
  std::string ririURL_;
  ZoneOffset zone_;
};

}  // namespace zorian::service::riri
