#pragma once
// FibaroHC3Client: every call the gateway makes on a Fibaro HC3 controller
// over its REST API. It keeps no state about controllers: each call gets the
// controller's connection settings first. Implemented by
// FibaroHC3ClientImpl; held by the controller service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/model/json_columns.h"
#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::hc3 {

// One user icon of devices on the controller.
struct FibaroHC3Icon {
  int32_t ID = 0;           // "id"
  std::string IconSetName;  // "iconSetName"
  std::string DeviceType;   // "deviceType"
  bool operator==(const FibaroHC3Icon&) const = default;
};

class FibaroHC3Client {
 public:
  using Settings = model::ControllerFibaroHC3Settings;

  virtual ~FibaroHC3Client() = default;

  // Sets the quick app's icon; the answer is not examined.
  virtual Status ChangeIcon(const Settings& settings, int32_t quickAppID, int32_t iconID) = 0;
  // False only when the controller answers 404.
  virtual Result<bool> CheckIfDeviceExists(const Settings& settings, int32_t deviceID) = 0;
  // A text variable holding "0". ErrGlobalVariableAlreadyExists when the
  // controller has the name (409).
  virtual Status CreateGlobalVariable(const Settings& settings, const std::string& name) = 0;
  // Sends the whole record; the new quick app's ID. Fails on a status of 300
  // or more and on an answer without an ID (never quick app 0).
  virtual Result<int32_t> CreateQuickApp(const Settings& settings,
                                         const FibaroHC3Device& device) = 0;
  // ErrControllerAuthorizationError for refused credentials,
  // ErrControllerConnectionError for an unreachable or failing controller.
  virtual Result<model::ControllerFibaroHC3Info> GetInfo(const Settings& settings) = 0;
  virtual Result<std::vector<fibaro::FibaroRoom>> GetRooms(const Settings& settings) = 0;
  virtual Result<std::vector<fibaro::FibaroSection>> GetSections(const Settings& settings) = 0;
  virtual Status RemoveGlobalVariable(const Settings& settings, const std::string& name) = 0;
  virtual Status RemoveQuickApp(const Settings& settings, int32_t quickAppID) = 0;
  // The value as the shortest text that reads back as the same float; a
  // status of 300 or more fails.
  virtual Status UpdateGlobalVariable(const Settings& settings, const std::string& name,
                                      float value) = 0;
  // Sets a property of a component of the quick app's view (a label's
  // "text", a slider's "value"); the answer is not examined.
  virtual Status UpdateUIElement(const Settings& settings, int32_t quickAppID,
                                 const std::string& componentName, const std::string& propertyName,
                                 const std::string& value) = 0;
  // Uploads the icon file unless the controller's icon `currentIconID`
  // already has the same content; the controller's icon ID to store.
  virtual Result<int32_t> UploadIcon(const Settings& settings, const std::string& path,
                                     std::optional<int32_t> currentIconID) = 0;
};

}  // namespace zorian::service::hc3
