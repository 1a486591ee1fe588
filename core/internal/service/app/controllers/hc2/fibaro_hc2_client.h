#pragma once
// FibaroHC2Client: every call the gateway makes on a Fibaro HC2 controller
// over its REST API. It keeps no state about controllers: each call gets the
// controller's connection settings first. Implemented by FibaroHC2ClientImpl;
// held by the controller service and the HC2 command server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/model/json_columns.h"
#include "core/internal/service/app/controllers/fibaro/fibaro_records.h"
#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::hc2 {

// One user icon of virtual devices on the controller.
struct FibaroHC2Icon {
  int32_t ID = 0;        // "id"
  std::string IconName;  // "iconName"
  bool operator==(const FibaroHC2Icon&) const = default;
};

class FibaroHC2Client {
 public:
  using Settings = model::ControllerFibaroHC2Settings;

  virtual ~FibaroHC2Client() = default;

  // Sets the device's current icon; the answer is not examined.
  virtual Status ChangeIcon(const Settings& settings, int32_t deviceID, int32_t iconID) = 0;
  // False only when the controller answers 404.
  virtual Result<bool> CheckIfDeviceExists(const Settings& settings, int32_t deviceID) = 0;
  // A new virtual device named "Unnamed"; fails on a status of 300 or more and
  // on an answer without an ID (never device 0).
  virtual Result<int32_t> CreateBlankDevice(const Settings& settings) = 0;
  // ErrGlobalVariableAlreadyExists when the controller has the name (409).
  virtual Status CreateGlobalVariable(const Settings& settings, const std::string& name) = 0;
  // ErrControllerAuthorizationError for refused credentials,
  // ErrControllerConnectionError for an unreachable or failing controller.
  virtual Result<model::ControllerFibaroHC2Info> GetInfo(const Settings& settings) = 0;
  virtual Result<std::vector<fibaro::FibaroRoom>> GetRooms(const Settings& settings) = 0;
  virtual Result<std::vector<fibaro::FibaroSection>> GetSections(const Settings& settings) = 0;
  // The position of a slider element (property "ui.<element>.value"): a JSON
  // number within 32 bits, fraction dropped; "widget not found" when absent.
  virtual Result<int32_t> GetSliderValue(const Settings& settings, int32_t deviceID,
                                         const std::string& elementName) = 0;
  virtual Status RemoveDevice(const Settings& settings, int32_t deviceID) = 0;
  virtual Status RemoveGlobalVariable(const Settings& settings, const std::string& name) = 0;
  // Sends the whole record.
  virtual Status UpdateDevice(const Settings& settings, int32_t deviceID,
                              const FibaroHC2Device& device) = 0;
  // The value as the shortest text that reads back as the same float; the
  // answer is not examined.
  virtual Status UpdateGlobalVariable(const Settings& settings, const std::string& name,
                                      float value) = 0;
  // Sets a property of a device element ("ui.Element0.value"); the answer is
  // not examined.
  virtual Status UpdateUIElement(const Settings& settings, int32_t deviceID,
                                 const std::string& property, const std::string& value) = 0;
  // Uploads the icon file unless the controller's icon `currentIconID`
  // already has the same content; the controller's icon ID to store.
  virtual Result<int32_t> UploadIcon(const Settings& settings, const std::string& path,
                                     std::optional<int32_t> currentIconID) = 0;
};

}  // namespace zorian::service::hc2
