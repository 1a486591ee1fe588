#pragma once
// FibaroHC2ClientImpl: the HC2 REST client over one shared HTTP client (safe
// for concurrent use), through the request rules both Fibaro clients share
// (fibaro_request.h: address check, Basic authorization, 10 s per request,
// capped answers). No state of its own; nothing is retried.

#include "core/internal/service/app/controllers/fibaro/fibaro_request.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::service::hc2 {

// The value text of a global variable: the shortest decimal text that reads
// back as the same float, plain for decimal exponents -4..5, otherwise
// mantissa, "e", sign and at least two exponent digits (1.234567e+06).
std::string FormatGlobalValue(float value);

class FibaroHC2ClientImpl final : public FibaroHC2Client {
 public:
  explicit FibaroHC2ClientImpl(httpclient::Client& http) : requester_(http) {}

  Status ChangeIcon(const Settings& settings, int32_t deviceID, int32_t iconID) override;
  Result<bool> CheckIfDeviceExists(const Settings& settings, int32_t deviceID) override;
  Result<int32_t> CreateBlankDevice(const Settings& settings) override;
  Status CreateGlobalVariable(const Settings& settings, const std::string& name) override;
  Result<model::ControllerFibaroHC2Info> GetInfo(const Settings& settings) override;
  Result<std::vector<fibaro::FibaroRoom>> GetRooms(const Settings& settings) override;
  Result<std::vector<fibaro::FibaroSection>> GetSections(const Settings& settings) override;
  Result<int32_t> GetSliderValue(const Settings& settings, int32_t deviceID,
                                 const std::string& elementName) override;
  Status RemoveDevice(const Settings& settings, int32_t deviceID) override;
  Status RemoveGlobalVariable(const Settings& settings, const std::string& name) override;
  Status UpdateDevice(const Settings& settings, int32_t deviceID,
                      const FibaroHC2Device& device) override;
  Status UpdateGlobalVariable(const Settings& settings, const std::string& name,
                              float value) override;
  Status UpdateUIElement(const Settings& settings, int32_t deviceID, const std::string& property,
                         const std::string& value) override;
  Result<int32_t> UploadIcon(const Settings& settings, const std::string& path,
                             std::optional<int32_t> currentIconID) override;

 private:
  Result<std::vector<FibaroHC2Icon>> getIcons(const Settings& settings);
  Result<std::string> getIcon(const Settings& settings, int32_t iconID);

  fibaro::FibaroRequester requester_;
};

}  // namespace zorian::service::hc2
