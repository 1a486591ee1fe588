#pragma once
// Accessor: every read and write of the relational store that the core's
// services use. Each data operation is one statement (a search or a join
// reads two) on the shared pool; there are no transactions.
//
// Common rules:
//  - a single-row read that finds nothing returns ErrNoRows (compare with
//    is(err, ErrNoRows)); list reads of nothing return an empty list;
//  - writes do not look at the number of affected rows, so updating or
//    deleting a missing row succeeds;
//  - inserts never take the record's own ID; the store assigns it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/model/instance_list.h"
#include "core/internal/model/queries.h"
#include "core/internal/model/records.h"
#include "core/internal/storage/sql_errors.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/instance_configuration.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::storage {

class Accessor {
 public:
  virtual ~Accessor() = default;

  // Connection and life cycle.
  virtual Status InitializeDatabase() = 0;
  // True when the server answers a ping on a fresh connection; the error
  // otherwise.
  virtual Result<bool> GetConnectionState() = 0;
  virtual Status ResetDatabase() = 0;
  virtual Status CloseDatabase() = 0;

  // Configuration rows.
  virtual Result<model::ZorianConfiguration> GetZorianConfiguration() = 0;
  virtual Status UpdateZorianConfiguration(const model::ZorianConfiguration& config) = 0;
  virtual Result<model::VimbrelActivationStatusRecord> GetVimbrelActivationState() = 0;
  virtual Status UpsertVimbrelActivationState(const model::VimbrelActivationStatus& status) = 0;
  virtual Status UpdateVimbrelActivationState(const model::VimbrelActivationStatus& status) = 0;
  // No row: the zero record and no error.
  virtual Result<model::VimbrelStarterPackStatus> GetVimbrelStarterPackState() = 0;
  virtual Status UpdateVimbrelStarterPackState(const model::VimbrelStarterPackStatus& status) = 0;

  // Controllers.
  virtual Result<std::vector<model::Controller>> GetControllers() = 0;
  virtual Result<model::Controller> GetController(int32_t id) = 0;
  virtual Result<int64_t> AddController(const model::Controller& controller) = 0;
  virtual Status UpdateController(int32_t id, const model::Controller& controller) = 0;
  virtual Status DeleteController(int32_t id) = 0;

  // Controller links.
  virtual Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefsByInstanceID(
      int32_t instanceId) = 0;
  virtual Result<std::vector<model::ControllerInstanceXref>>
  GetControllerInstanceXrefsByControllerID(int32_t controllerId) = 0;
  virtual Result<model::ControllerInstanceXref> GetControllerInstanceXref(int32_t controllerId,
                                                                          int32_t instanceId) = 0;
  // Every instance's links, by instance id and then by controller id.
  virtual Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefs() = 0;
  virtual Status UpsertControllerInstanceXref(const model::ControllerInstanceXref& xref) = 0;
  virtual Status DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) = 0;
  virtual Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsBySectionID(
      int32_t sectionId) = 0;
  virtual Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsByControllerID(
      int32_t controllerId) = 0;
  virtual Status AddControllerSectionXref(const model::ControllerSectionXref& xref) = 0;
  virtual Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByRoomID(
      int32_t roomId) = 0;
  virtual Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByControllerID(
      int32_t controllerId) = 0;
  virtual Result<model::ControllerRoomXref> GetControllerRoomXref(int32_t controllerId,
                                                                  int32_t roomId) = 0;
  virtual Status AddControllerRoomXref(const model::ControllerRoomXref& xref) = 0;
  virtual Result<model::ControllerIconXref> GetControllerIconXref(int32_t controllerId,
                                                                  const std::string& iconUuid) = 0;
  virtual Result<std::vector<model::ControllerIconXref>> GetControllerIconXrefsByControllerID(
      int32_t controllerId) = 0;
  virtual Status UpsertControllerIconXref(const model::ControllerIconXref& xref) = 0;
  virtual Result<model::ControllerWithRooms> GetControllerWithRooms(int32_t controllerId) = 0;
  virtual Result<model::ControllerWithSections> GetControllerWithSections(int32_t controllerId) = 0;
  // Every section, room or icon link of one controller (nothing to delete is
  // no error); the links go before the controller's row.
  virtual Status DeleteControllerSectionXrefs(int32_t controllerId) = 0;
  virtual Status DeleteControllerRoomXrefs(int32_t controllerId) = 0;
  virtual Status DeleteControllerIconXrefs(int32_t controllerId) = 0;

  // Hardware buses.
  virtual Result<std::vector<model::HardwareBus>> GetInterfaces() = 0;
  virtual Result<std::vector<model::HardwareBus>> GetInterfacesByType(
      const HardwareBusType& type) = 0;
  virtual Result<model::HardwareBus> GetInterfaceByID(int32_t id) = 0;
  virtual Result<int64_t> AddInterface(const model::HardwareBus& bus) = 0;
  virtual Status UpdateInterface(int32_t id, const model::HardwareBus& bus) = 0;
  virtual Status DeleteInterface(int32_t id) = 0;
  virtual Result<model::HardwareBus> GetDefaultRS485HardwareBus() = 0;

  // Icons.
  virtual Result<std::vector<model::Icon>> GetIcons() = 0;
  virtual Result<std::vector<model::Icon>> GetLocalIcons() = 0;
  virtual Result<model::Icon> GetIconByUUID(const std::string& uuid) = 0;
  virtual Status AddIcon(const model::Icon& icon) = 0;
  virtual Status UpdateIcon(const model::Icon& icon) = 0;

  // Device templates.
  virtual Result<model::Device> GetDeviceByID(int32_t id) = 0;
  virtual Result<model::Device> GetDeviceByUUID(const std::string& uuid) = 0;
  virtual Result<model::SearchPage<model::Device>> FindDevices(
      const model::DevicesQuery& query) = 0;
  virtual Result<std::vector<model::Device>> GetDevices() = 0;
  virtual Result<std::vector<model::Device>> GetLocalDevices() = 0;
  // The local templates as a list of them shows them: each template holds
  // only its name, vendor, categories, models, commit number, base and parent
  // templates and states; the rest of it is left empty, so a list does not
  // move every template's whole text. Shared read-only.
  virtual Result<model::SharedDeviceList> GetLocalDeviceListings() = 0;
  virtual Result<model::Device> AddDevice(const model::Device& device) = 0;
  virtual Status DeleteDevice(int32_t id) = 0;
  virtual Status UpdateDevice(int32_t id, const model::Device& device) = 0;
  virtual Result<model::Device> UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) = 0;
  virtual Status SetTemplateVimbrelState(const std::string& uuid,
                                         const model::DeviceVimbrelStatus& status) = 0;

  // Instances.
  // With a bus id: that bus's instances; else with a connector word: the
  // instances whose configuration has it as activeConnector; else all.
  virtual Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t> busId,
                                                            const ConnectorType& connector) = 0;
  virtual Result<model::Instance> GetInstanceByID(int32_t id) = 0;
  // The same reads as one shared read-only record or list, for readers that
  // only look; here made from the reads above, the instance cache hands out
  // what it keeps.
  virtual Result<model::SharedInstance> GetSharedInstanceByID(int32_t id) {
    auto instance = GetInstanceByID(id);
    if (!instance) return tl::unexpected(instance.error());
    return std::make_shared<const model::Instance>(std::move(*instance));
  }
  virtual Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                            const ConnectorType& connector) {
    auto list = GetInstances(busId, connector);
    if (!list) return tl::unexpected(list.error());
    auto out = std::make_shared<model::InstanceList>();
    out->reserve(list->size());
    for (auto& instance : *list)
      out->push_back(std::make_shared<const model::Instance>(std::move(instance)));
    return model::SharedInstanceList(std::move(out));
  }
  // What a reader that must not wait for the store may use: the instance,
  // and its controller links, when the accessor holds them in memory and may
  // answer from there; nullopt otherwise. Never a store request; here never
  // known.
  virtual std::optional<model::SharedInstance> KnownSharedInstance(int32_t /*id*/) {
    return std::nullopt;
  }
  virtual std::optional<std::vector<model::ControllerInstanceXref>> KnownControllerInstanceXrefs(
      int32_t /*instanceId*/) {
    return std::nullopt;
  }
  virtual Result<model::Instance> AddInstance(const model::Instance& instance) = 0;
  // Also sets room_id to the configuration's roomId.
  virtual Status UpdateInstanceConfiguration(int32_t id, const InstanceConfiguration& config) = 0;
  virtual Status UpdateInstanceState(int32_t id, int32_t state) = 0;
  virtual Status DeleteInstanceByID(int32_t id) = 0;

  // Users.
  virtual Result<model::User> GetUserByUsername(const std::string& login) = 0;
  virtual Result<std::vector<model::User>> GetAllUsers() = 0;
  virtual Status AddUser(const model::User& user) = 0;
  // May change the login: the row is found by `login`.
  virtual Status UpdateUser(const std::string& login, const model::User& user) = 0;
  virtual Status DeleteUserByUsername(const std::string& login) = 0;

  // Event log.
  virtual Status AddLog(const model::Log& entry) = 0;
  virtual Result<model::SearchPage<model::Log>> GetLogs(const model::LogSearchRequest& request) = 0;
  // The n newest entries, oldest of them first.
  virtual Result<std::vector<model::Log>> GetRecentLogs(int64_t n) = 0;

  // Sections and rooms.
  virtual Result<std::vector<model::Section>> GetSections() = 0;
  virtual Result<int64_t> AddSection(const model::Section& section) = 0;
  virtual Status UpdateSection(int32_t id, const model::Section& section) = 0;
  virtual Status DeleteSection(int32_t id) = 0;
  virtual Result<std::vector<model::Room>> GetRooms() = 0;
  virtual Result<std::vector<model::Room>> GetRoomsBySectionID(int32_t sectionId) = 0;
  virtual Result<model::Room> GetRoomByID(int32_t id) = 0;
  virtual Result<int64_t> AddRoom(const model::Room& room) = 0;
  virtual Status UpdateRoom(int32_t id, const model::Room& room) = 0;
  virtual Status DeleteRoom(int32_t id) = 0;

  // Vendors and categories.
  virtual Result<std::vector<model::Vendor>> GetVendors() = 0;
  virtual Result<std::vector<model::Vendor>> GetLocalVendors() = 0;
  virtual Result<model::Vendor> GetVendor(const std::string& uuid) = 0;
  virtual Status AddVendor(const model::Vendor& vendor) = 0;
  virtual Status UpdateVendor(const model::Vendor& vendor) = 0;
  virtual Result<std::vector<model::Category>> GetAllCategories() = 0;
  virtual Result<model::Category> GetCategory(const std::string& key) = 0;
  virtual Status AddCategory(const model::Category& category) = 0;
  virtual Status UpdateCategory(const model::Category& category) = 0;

  // Template update log.
  virtual Status AddUpdateLog(const model::UpdateLog& entry) = 0;
  virtual Result<model::UpdateLog> GetLastVimbrelUpdateLog() = 0;
  virtual Result<model::UpdateLog> GetMostRecentAutoVimbrelUpdateLog() = 0;

  // Cloud backlogs.
  // A report that collides with a stored one is skipped without error.
  virtual Status AddVimbrelTemplateStateChange(const model::TemplateStateChange& change) = 0;
  virtual Result<std::vector<model::TemplateStateChange>> GetTemplateStateChangesNotSynced() = 0;
  virtual Status SetTemplateStateChangesToSynced(
      const std::vector<model::TemplateStateChange>& changes) = 0;
  virtual Status AddFirmwareUpdateLog(const model::FirmwareUpdateLog& entry) = 0;
  virtual Result<std::vector<model::FirmwareUpdateLog>> GetFirmwareUpdateLogsNotSynced() = 0;
  virtual Status SetFirmwareUpdateLogsToSynced(
      const std::vector<model::FirmwareUpdateLog>& entries) = 0;
};

}  // namespace zorian::storage
