#pragma once
// ControllerService: the controller integrations (Fibaro HC2/HC3, RIRI) as
// the instance and backup services see them: notifications of changed
// variables and states, the controller rows and their link rows, and the
// creation of a controller. Each notification reads the instance's controller
// links and hands the pushes to short-lived tasks of its own; it does not
// wait for them.
//
// Secrets: `Controller::Settings` carries the clear passwords (backups need
// them); nothing here logs them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/model/records.h"
#include "core/internal/model/variable.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class ControllerService {
 public:
  virtual ~ControllerService() = default;

  // Fails only when the instance's controller links cannot be read.
  virtual Status NotifyInstanceVariableChange(const model::Instance& instance,
                                              const model::Variable& variable) = 0;
  virtual Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) = 0;

  // Checks the connection to the controller for its type, then stores it;
  // returns the new id. "unsupported controller type: <type>" for a type
  // other than "fibaro-hc2", "fibaro-hc3" and "riri".
  virtual Result<int32_t> CreateController(const model::ControllerType& type,
                                           const std::string& name,
                                           const model::ControllerSettings& settings) = 0;
  // Plain reads of the store, in its order; its error unchanged.
  virtual Result<std::vector<model::Controller>> GetControllers() = 0;
  virtual Result<std::vector<model::ControllerIconXref>> GetControllerIconXrefByControllerID(
      int32_t controllerId) = 0;
  virtual Result<std::vector<model::ControllerInstanceXref>>
  GetControllerInstanceXrefByControllerID(int32_t controllerId) = 0;
  virtual Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefByControllerID(
      int32_t controllerId) = 0;
  virtual Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefByControllerID(
      int32_t controllerId) = 0;
  // The restore operations write one link row and never contact a
  // controller; the store's error unchanged.
  virtual Status RestoreControllerIcon(int32_t controllerId, const std::string& iconUUID,
                                       int32_t controllerIconId) = 0;
  virtual Status RestoreControllerInstance(int32_t controllerId, int32_t instanceId,
                                           int32_t controllerDeviceId,
                                           const model::ControllerInstanceXrefRIRIParams& riri) = 0;
  virtual Status RestoreControllerRoom(int32_t controllerId, int32_t roomId,
                                       int32_t controllerRoomId) = 0;
  virtual Status RestoreControllerSection(int32_t controllerId, int32_t sectionId,
                                          int32_t controllerSectionId) = 0;
};

}  // namespace zorian::service
