#pragma once
// ControllerService: the controller integrations (Fibaro HC2/HC3, RIRI) as
// the instance and backup services see them: notifications of changed
// variables and states, the controller rows and their link rows, and the
// creation of a controller. Each notification reads the instance's controller
// links and hands the pushes to short-lived tasks of its own; it does not
// wait for them.
//
// Beyond the notifications it manages the controllers themselves: creation,
// update and removal after a connection check, identity reads, discovery on
// the local network, the mirroring of instances on a controller (a virtual
// device, a quick app or RIRI bindings), the import of a controller's
// sections and rooms, and the RIRI reporting workers.
//
// Secrets: `Controller::Settings` carries the clear passwords (backups need
// them); nothing here logs them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/internal/model/variable.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

// "fibaro-hc2", "fibaro-hcl", "fibaro-hc3" or "fibaro-hc3l".
using ControllerSubtype = std::string;

// One Fibaro controller found on the local network.
struct DiscoveredController {
  model::ControllerType Type;
  ControllerSubtype Subtype;
  std::string SerialNumber;
  std::string IPAddress;
  bool operator==(const DiscoveredController&) const = default;
};

// What an export carries: the RIRI bindings (RIRI value name to instance
// variable and transform); Fibaro exports use none of it.
struct ControllerDeviceParams {
  Map<model::RIRIValuesMapItem> RIRIValuesMap;
  bool operator==(const ControllerDeviceParams&) const = default;
};

// A preview of a mirrored device: its document and the controller's type.
struct ControllerDevicePreview {
  Dynamic Device;
  model::ControllerType Type;
};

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
  // Repeats the checks of creation with the new settings, then rewrites the
  // row (the type as given). A RIRI controller's running worker takes the
  // new settings first; without one the row is left unchanged.
  virtual Status UpdateController(int32_t id, const model::ControllerType& type,
                                  const std::string& name,
                                  const model::ControllerSettings& settings) = 0;
  // Withdraws the controller's mirrored devices (failures logged), deletes
  // its link rows and then its row; a RIRI controller's worker is stopped.
  virtual Status RemoveController(int32_t id) = 0;
  // The controller's identity for the settings, without storing anything;
  // the clients' errors unchanged, so that the shared connection and
  // authorization errors can be told apart by identity.
  virtual Result<model::ControllerInfo> GetControllerInfo(
      const model::ControllerType& type, const model::ControllerSettings& settings) = 0;
  // Fibaro controllers on the local network, in the order found. The types
  // are not used.
  virtual Result<std::vector<DiscoveredController>> DiscoverControllers(
      const std::vector<model::ControllerType>& types) = 0;
  // Starts one reporting worker per stored RIRI controller; a worker that
  // cannot start is logged. Fails only when the rows cannot be read.
  virtual Status InitSchedulers() = 0;
  // Mirrors the instance on the controller and writes the instance link.
  virtual Status CreateDeviceForInstance(int32_t controllerId, int32_t instanceId,
                                         const ControllerDeviceParams& params) = 0;
  // Withdraws the mirrored device and deletes the instance link.
  virtual Status RemoveDeviceForInstance(int32_t controllerId, int32_t instanceId) = 0;
  // Not available: always fails.
  virtual Result<ControllerDevicePreview> PreviewDeviceForInstance(int32_t controllerId,
                                                                   int32_t instanceId) = 0;
  // Brings the controller's sections and rooms into the gateway's, adding
  // and renaming only. Fails only when a read fails (nothing written then).
  virtual Status SynchronizeRooms(int32_t controllerId) = 0;

  // Plain reads of the store, in its order; its error unchanged.
  virtual Result<std::vector<model::Controller>> GetControllers() = 0;
  virtual Result<model::Controller> GetController(int32_t controllerId) = 0;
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
