#pragma once
// FibaroHC3ClientImpl: the HC3 REST client over one shared HTTP client (safe
// for concurrent use), through the request rules both Fibaro clients share
// (fibaro_request.h: address check, Basic authorization, 10 s per request,
// capped answers). No state of its own; nothing is retried.

#include "core/internal/service/app/controllers/fibaro/fibaro_request.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client.h"
#include "core/pkg/httpclient/http_client.h"

namespace zorian::service::hc3 {

class FibaroHC3ClientImpl final : public FibaroHC3Client {
 public:
  explicit FibaroHC3ClientImpl(httpclient::Client& http) : requester_(http) {}

  Status ChangeIcon(const Settings& settings, int32_t quickAppID, int32_t iconID) override;
  Result<bool> CheckIfDeviceExists(const Settings& settings, int32_t deviceID) override;
  Status CreateGlobalVariable(const Settings& settings, const std::string& name) override;
  Result<int32_t> CreateQuickApp(const Settings& settings, const FibaroHC3Device& device) override;
  Result<model::ControllerFibaroHC3Info> GetInfo(const Settings& settings) override;
  Result<std::vector<fibaro::FibaroRoom>> GetRooms(const Settings& settings) override;
  Result<std::vector<fibaro::FibaroSection>> GetSections(const Settings& settings) override;
  Status RemoveGlobalVariable(const Settings& settings, const std::string& name) override;
  Status RemoveQuickApp(const Settings& settings, int32_t quickAppID) override;
  Status UpdateGlobalVariable(const Settings& settings, const std::string& name,
                              float value) override;
  Status UpdateUIElement(const Settings& settings, int32_t quickAppID,
                         const std::string& componentName, const std::string& propertyName,
                         const std::string& value) override;
  Result<int32_t> UploadIcon(const Settings& settings, const std::string& path,
                             std::optional<int32_t> currentIconID) override;

 private:
  Result<std::vector<FibaroHC3Icon>> getIcons(const Settings& settings);
  Result<std::string> getIcon(const Settings& settings, int32_t iconID);

  fibaro::FibaroRequester requester_;
};

}  // namespace zorian::service::hc3
