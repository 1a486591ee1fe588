/*
 * Declares a delegation layer that sits between callers holding an Accessor and the object that
 * does the work. A virtual call lands in a derived override if there is one, otherwise in the
 * plain forward, and from there continues into store_. The reference to that object is the only
 * state declared here, so layers hold no data of their own unless a derived class adds some.
 * Several wrappers may refer to one store, but a write made directly on the store, or through
 * another wrapper, does not pass through the overrides of this one.
 */
#pragma once
// ForwardingAccessor: an Accessor that hands every operation to another one
// unchanged. Decorators of the store (the instance cache) derive from it and
// override only the operations they change; tests derive from it to stand in
// for a few operations of a store.

#include "core/internal/storage/accessor.h"

namespace zorian::storage {

// A virtual function added to Accessor needs an override here as well. If it is pure and left out,
// this class becomes abstract and can no longer be created. If it has a default body, everything
// still compiles, but a call on the wrapper runs that default on the wrapper itself and does not
// reach the store.
class ForwardingAccessor : public Accessor {
 public:
  // `store` must outlive this accessor.
  explicit ForwardingAccessor(Accessor& store) : store_(store) {}

  // The override keyword ties each declaration to a virtual function in Accessor. If a parameter
  // or return type changes there, compilation stops here, instead of leaving behind an unrelated
  // function that callers of the interface would never reach.
  Status InitializeDatabase() override;
  // Queries are non-const, just like updates, so a const reference to this class cannot be used
  // even for reading.
  Result<bool> GetConnectionState() override;
  Status ResetDatabase() override;
  Status CloseDatabase() override;
  Result<model::ZorianConfiguration> GetZorianConfiguration() override;
  Status UpdateZorianConfiguration(const model::ZorianConfiguration& config) override;
  Result<model::VimbrelActivationStatusRecord> GetVimbrelActivationState() override;
  Status UpsertVimbrelActivationState(const model::VimbrelActivationStatus& status) override;
  Status UpdateVimbrelActivationState(const model::VimbrelActivationStatus& status) override;
  Result<model::VimbrelStarterPackStatus> GetVimbrelStarterPackState() override;
  Status UpdateVimbrelStarterPackState(const model::VimbrelStarterPackStatus& status) override;
  Result<std::vector<model::Controller>> GetControllers() override;
  Result<model::Controller> GetController(int32_t id) override;
  Result<int64_t> AddController(const model::Controller& controller) override;
  Status UpdateController(int32_t id, const model::Controller& controller) override;
  Status DeleteController(int32_t id) override;
  // A derived class that keeps controller and instance links has five reads to hold in step: by
  // instance, by controller, by pair, the full list, and KnownControllerInstanceXrefs. A link
  // upserted for controller 3 and instance 7 can show up in all of them.
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefsByInstanceID(
      int32_t instanceId) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefsByControllerID(
      int32_t controllerId) override;
  Result<model::ControllerInstanceXref> GetControllerInstanceXref(int32_t controllerId,
                                                                  int32_t instanceId) override;
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefs() override;
  Status UpsertControllerInstanceXref(const model::ControllerInstanceXref& xref) override;
  Status DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) override;
  Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsBySectionID(
      int32_t sectionId) override;
  Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefsByControllerID(
      int32_t controllerId) override;
  Status AddControllerSectionXref(const model::ControllerSectionXref& xref) override;
  Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByRoomID(
      int32_t roomId) override;
  Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefsByControllerID(
      int32_t controllerId) override;
  Result<model::ControllerRoomXref> GetControllerRoomXref(int32_t controllerId,
                                                          int32_t roomId) override;
  Status AddControllerRoomXref(const model::ControllerRoomXref& xref) override;
  Result<model::ControllerIconXref> GetControllerIconXref(int32_t controllerId,
                                                          const std::string& iconUuid) override;
  Result<std::vector<model::ControllerIconXref>> GetControllerIconXrefsByControllerID(
      int32_t controllerId) override;
  Status UpsertControllerIconXref(const model::ControllerIconXref& xref) override;
  Result<model::ControllerWithRooms> GetControllerWithRooms(int32_t controllerId) override;
  Result<model::ControllerWithSections> GetControllerWithSections(int32_t controllerId) override;
  // These three clear links for one controller in bulk. Links to instances have no such bulk
  // operation in this class; they are removed one pair at a time with
  // DeleteControllerInstanceXref.
  Status DeleteControllerSectionXrefs(int32_t controllerId) override;
  Status DeleteControllerRoomXrefs(int32_t controllerId) override;
  Status DeleteControllerIconXrefs(int32_t controllerId) override;
  Result<std::vector<model::HardwareBus>> GetInterfaces() override;
  Result<std::vector<model::HardwareBus>> GetInterfacesByType(const HardwareBusType& type) override;
  Result<model::HardwareBus> GetInterfaceByID(int32_t id) override;
  Result<int64_t> AddInterface(const model::HardwareBus& bus) override;
  Status UpdateInterface(int32_t id, const model::HardwareBus& bus) override;
  Status DeleteInterface(int32_t id) override;
  Result<model::HardwareBus> GetDefaultRS485HardwareBus() override;
  Result<std::vector<model::Icon>> GetIcons() override;
  Result<std::vector<model::Icon>> GetLocalIcons() override;
  Result<model::Icon> GetIconByUUID(const std::string& uuid) override;
  Status AddIcon(const model::Icon& icon) override;
  Status UpdateIcon(const model::Icon& icon) override;
  Result<model::Device> GetDeviceByID(int32_t id) override;
  Result<model::Device> GetDeviceByUUID(const std::string& uuid) override;
  Result<model::SearchPage<model::Device>> FindDevices(const model::DevicesQuery& query) override;
  Result<std::vector<model::Device>> GetDevices() override;
  Result<std::vector<model::Device>> GetLocalDevices() override;
  Result<model::SharedDeviceList> GetLocalDeviceListings() override;
  Result<model::Device> AddDevice(const model::Device& device) override;
  Status DeleteDevice(int32_t id) override;
  Status UpdateDevice(int32_t id, const model::Device& device) override;
  // DeviceTemplate is written without model::, as are HardwareBusType, ConnectorType and
  // InstanceConfiguration. Those names have to be found from the storage namespace or its
  // enclosing scopes, so the qualifier should not be added merely for uniformity.
  Result<model::Device> UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) override;
  Status SetTemplateVimbrelState(const std::string& uuid,
                                 const model::DeviceVimbrelStatus& status) override;
  Result<std::vector<model::Instance>> GetInstances(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  Result<model::Instance> GetInstanceByID(int32_t id) override;
  Result<model::SharedInstance> GetSharedInstanceByID(int32_t id) override;
  // The result is a bare optional with no Status, so an empty one gives no reason. A caller that
  // needs either the instance or an error has to use GetSharedInstanceByID.
  std::optional<model::SharedInstance> KnownSharedInstance(int32_t id) override;
  std::optional<std::vector<model::ControllerInstanceXref>> KnownControllerInstanceXrefs(
      int32_t instanceId) override;
  Result<model::SharedInstanceList> GetInstanceList(std::optional<int32_t> busId,
                                                    const ConnectorType& connector) override;
  // This and the next three are the direct instance writes. A derived class that stores instances
  // must cover all four: if it remembers instance 5 and lets UpdateInstanceState(5, 1) pass
  // unnoticed, its stored copy keeps the old state.
  Result<model::Instance> AddInstance(const model::Instance& instance) override;
  Status UpdateInstanceConfiguration(int32_t id, const InstanceConfiguration& config) override;
  Status UpdateInstanceState(int32_t id, int32_t state) override;
  Status DeleteInstanceByID(int32_t id) override;
  Result<model::User> GetUserByUsername(const std::string& login) override;
  Result<std::vector<model::User>> GetAllUsers() override;
  Status AddUser(const model::User& user) override;
  Status UpdateUser(const std::string& login, const model::User& user) override;
  Status DeleteUserByUsername(const std::string& login) override;
  Status AddLog(const model::Log& entry) override;
  Result<model::SearchPage<model::Log>> GetLogs(const model::LogSearchRequest& request) override;
  Result<std::vector<model::Log>> GetRecentLogs(int64_t n) override;
  Result<std::vector<model::Section>> GetSections() override;
  Result<int64_t> AddSection(const model::Section& section) override;
  Status UpdateSection(int32_t id, const model::Section& section) override;
  Status DeleteSection(int32_t id) override;
  Result<std::vector<model::Room>> GetRooms() override;
  Result<std::vector<model::Room>> GetRoomsBySectionID(int32_t sectionId) override;
  Result<model::Room> GetRoomByID(int32_t id) override;
  Result<int64_t> AddRoom(const model::Room& room) override;
  Status UpdateRoom(int32_t id, const model::Room& room) override;
  Status DeleteRoom(int32_t id) override;
  Result<std::vector<model::Vendor>> GetVendors() override;
  Result<std::vector<model::Vendor>> GetLocalVendors() override;
  Result<model::Vendor> GetVendor(const std::string& uuid) override;
  Status AddVendor(const model::Vendor& vendor) override;
  Status UpdateVendor(const model::Vendor& vendor) override;
  Result<std::vector<model::Category>> GetAllCategories() override;
  Result<model::Category> GetCategory(const std::string& key) override;
  Status AddCategory(const model::Category& category) override;
  Status UpdateCategory(const model::Category& category) override;
  Status AddUpdateLog(const model::UpdateLog& entry) override;
  Result<model::UpdateLog> GetLastVimbrelUpdateLog() override;
  Result<model::UpdateLog> GetMostRecentAutoVimbrelUpdateLog() override;
  Status AddVimbrelTemplateStateChange(const model::TemplateStateChange& change) override;
  Result<std::vector<model::TemplateStateChange>> GetTemplateStateChangesNotSynced() override;
  Status SetTemplateStateChangesToSynced(
      const std::vector<model::TemplateStateChange>& changes) override;
  Status AddFirmwareUpdateLog(const model::FirmwareUpdateLog& entry) override;
  Result<std::vector<model::FirmwareUpdateLog>> GetFirmwareUpdateLogsNotSynced() override;
  Status SetFirmwareUpdateLogsToSynced(
      const std::vector<model::FirmwareUpdateLog>& entries) override;

 protected:
  // Protected so that an override can continue down the chain with store_.SomeOperation(); calling
  // the same operation on itself would recurse. The object is not owned. Being a reference, it is
  // bound once at construction and cannot be switched to another store later, which also means
  // there is no implicit assignment between accessors.
  Accessor& store_;
};

}  // namespace zorian::storage
