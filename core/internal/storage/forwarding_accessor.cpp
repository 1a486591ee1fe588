/*
 * Passes every storage operation straight to the wrapped store_, with the same arguments in the
 * same order, and returns the answer as it came. No body here checks an argument, retries, caches,
 * locks or logs, so error results, ordering and threading guarantees are those of the wrapped
 * object. The calls go through an Accessor reference and are virtual, so when store_ is itself a
 * decorator its overrides run, and layers can be stacked. No method here calls another method of
 * this class, which means that overriding one operation in a derived class does not change how the
 * remaining forwards behave.
 */
#include "core/internal/storage/forwarding_accessor.h"

namespace zorian::storage {

using namespace model;

// Wrapping a store does not initialize it: the constructor only binds the reference, so this call
// still has to be made by whoever owns the startup sequence. Nothing here remembers an earlier
// call, so calling it through two wrappers of one store reaches that store twice.
Status ForwardingAccessor::InitializeDatabase() { return store_.InitializeDatabase(); }
Result<bool> ForwardingAccessor::GetConnectionState() { return store_.GetConnectionState(); }
// There is no local state to clear here. A derived class that keeps data read from the store has
// to override this and drop that data, or it would go on answering with records from before the
// reset.
Status ForwardingAccessor::ResetDatabase() { return store_.ResetDatabase(); }
// Closing is not tied to the lifetime of the wrapper: destroying a ForwardingAccessor leaves the
// store as it was. After this call later operations are still forwarded, and the store decides how
// they end.
Status ForwardingAccessor::CloseDatabase() { return store_.CloseDatabase(); }
Result<ZorianConfiguration> ForwardingAccessor::GetZorianConfiguration() {
  return store_.GetZorianConfiguration();
}
Status ForwardingAccessor::UpdateZorianConfiguration(const ZorianConfiguration& config) {
  return store_.UpdateZorianConfiguration(config);
}
Result<VimbrelActivationStatusRecord> ForwardingAccessor::GetVimbrelActivationState() {
  return store_.GetVimbrelActivationState();
}
// Upsert and update stay two distinct operations all the way down; neither is turned into the
// other here. A derived class that wants to see every activation write therefore has to override
// both.
Status ForwardingAccessor::UpsertVimbrelActivationState(const VimbrelActivationStatus& status) {
  return store_.UpsertVimbrelActivationState(status);
}
Status ForwardingAccessor::UpdateVimbrelActivationState(const VimbrelActivationStatus& status) {
  return store_.UpdateVimbrelActivationState(status);
}
Result<VimbrelStarterPackStatus> ForwardingAccessor::GetVimbrelStarterPackState() {
  return store_.GetVimbrelStarterPackState();
}
Status ForwardingAccessor::UpdateVimbrelStarterPackState(const VimbrelStarterPackStatus& status) {
  return store_.UpdateVimbrelStarterPackState(status);
}
Result<std::vector<Controller>> ForwardingAccessor::GetControllers() {
  return store_.GetControllers();
}
Result<Controller> ForwardingAccessor::GetController(int32_t id) {
  return store_.GetController(id);
}
// The result holds an int64_t, while GetController, UpdateController and DeleteController take an
// int32_t id. A caller that feeds the value back as an id has to narrow it, which keeps the number
// only up to 2147483647.
Result<int64_t> ForwardingAccessor::AddController(const Controller& controller) {
  return store_.AddController(controller);
}
Status ForwardingAccessor::UpdateController(int32_t id, const Controller& controller) {
  return store_.UpdateController(id, controller);
}
// One call in gives one call out: no link records are removed from this body. Any cascade happens
// inside the store, so a derived class that tracks links must not expect to see the separate xref
// deletes when a controller is deleted.
Status ForwardingAccessor::DeleteController(int32_t id) { return store_.DeleteController(id); }
Result<std::vector<ControllerInstanceXref>>
ForwardingAccessor::GetControllerInstanceXrefsByInstanceID(int32_t instanceId) {
  return store_.GetControllerInstanceXrefsByInstanceID(instanceId);
}
Result<std::vector<ControllerInstanceXref>>
ForwardingAccessor::GetControllerInstanceXrefsByControllerID(int32_t controllerId) {
  return store_.GetControllerInstanceXrefsByControllerID(controllerId);
}
// Both ids are int32_t, so the compiler cannot notice a swap. The order is controller first, then
// instance: (3, 7) asks for the link between controller 3 and instance 7, and (7, 3) is a
// different question.
Result<ControllerInstanceXref> ForwardingAccessor::GetControllerInstanceXref(int32_t controllerId,
                                                                             int32_t instanceId) {
  return store_.GetControllerInstanceXref(controllerId, instanceId);
}
Result<std::vector<ControllerInstanceXref>> ForwardingAccessor::GetControllerInstanceXrefs() {
  return store_.GetControllerInstanceXrefs();
}
Status ForwardingAccessor::UpsertControllerInstanceXref(const ControllerInstanceXref& xref) {
  return store_.UpsertControllerInstanceXref(xref);
}
Status ForwardingAccessor::DeleteControllerSectionXrefs(int32_t controllerId) {
  return store_.DeleteControllerSectionXrefs(controllerId);
}

Status ForwardingAccessor::DeleteControllerRoomXrefs(int32_t controllerId) {
  return store_.DeleteControllerRoomXrefs(controllerId);
}

Status ForwardingAccessor::DeleteControllerIconXrefs(int32_t controllerId) {
  return store_.DeleteControllerIconXrefs(controllerId);
}

// Names a single pair, unlike the three deletes above, which take only a controller id. The
// argument order matches GetControllerInstanceXref.
Status ForwardingAccessor::DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) {
  return store_.DeleteControllerInstanceXref(controllerId, instanceId);
}
Result<std::vector<ControllerSectionXref>> ForwardingAccessor::GetControllerSectionXrefsBySectionID(
    int32_t sectionId) {
  return store_.GetControllerSectionXrefsBySectionID(sectionId);
}
Result<std::vector<ControllerSectionXref>>
ForwardingAccessor::GetControllerSectionXrefsByControllerID(int32_t controllerId) {
  return store_.GetControllerSectionXrefsByControllerID(controllerId);
}
Status ForwardingAccessor::AddControllerSectionXref(const ControllerSectionXref& xref) {
  return store_.AddControllerSectionXref(xref);
}
Result<std::vector<ControllerRoomXref>> ForwardingAccessor::GetControllerRoomXrefsByRoomID(
    int32_t roomId) {
  return store_.GetControllerRoomXrefsByRoomID(roomId);
}
Result<std::vector<ControllerRoomXref>> ForwardingAccessor::GetControllerRoomXrefsByControllerID(
    int32_t controllerId) {
  return store_.GetControllerRoomXrefsByControllerID(controllerId);
}
Result<ControllerRoomXref> ForwardingAccessor::GetControllerRoomXref(int32_t controllerId,
                                                                     int32_t roomId) {
  return store_.GetControllerRoomXref(controllerId, roomId);
}
Status ForwardingAccessor::AddControllerRoomXref(const ControllerRoomXref& xref) {
  return store_.AddControllerRoomXref(xref);
}
Result<ControllerIconXref> ForwardingAccessor::GetControllerIconXref(int32_t controllerId,
                                                                     const std::string& iconUuid) {
  return store_.GetControllerIconXref(controllerId, iconUuid);
}
Result<std::vector<ControllerIconXref>> ForwardingAccessor::GetControllerIconXrefsByControllerID(
    int32_t controllerId) {
  return store_.GetControllerIconXrefsByControllerID(controllerId);
}
Status ForwardingAccessor::UpsertControllerIconXref(const ControllerIconXref& xref) {
  return store_.UpsertControllerIconXref(xref);
}
// Forwarded as a whole, not assembled here from GetController and
// GetControllerRoomXrefsByControllerID. Overriding those two in a derived class leaves this
// combined result unaffected; it needs its own override.
Result<ControllerWithRooms> ForwardingAccessor::GetControllerWithRooms(int32_t controllerId) {
  return store_.GetControllerWithRooms(controllerId);
}
Result<ControllerWithSections> ForwardingAccessor::GetControllerWithSections(int32_t controllerId) {
  return store_.GetControllerWithSections(controllerId);
}
Result<std::vector<HardwareBus>> ForwardingAccessor::GetInterfaces() {
  return store_.GetInterfaces();
}
Result<std::vector<HardwareBus>> ForwardingAccessor::GetInterfacesByType(
    const HardwareBusType& type) {
  return store_.GetInterfacesByType(type);
}
Result<HardwareBus> ForwardingAccessor::GetInterfaceByID(int32_t id) {
  return store_.GetInterfaceByID(id);
}
Result<int64_t> ForwardingAccessor::AddInterface(const HardwareBus& bus) {
  return store_.AddInterface(bus);
}
Status ForwardingAccessor::UpdateInterface(int32_t id, const HardwareBus& bus) {
  return store_.UpdateInterface(id, bus);
}
Status ForwardingAccessor::DeleteInterface(int32_t id) { return store_.DeleteInterface(id); }
// The store picks the default bus. An override of GetInterfaces or GetInterfacesByType that hides
// or changes buses has no influence on what is returned here.
Result<HardwareBus> ForwardingAccessor::GetDefaultRS485HardwareBus() {
  return store_.GetDefaultRS485HardwareBus();
}
Result<std::vector<Icon>> ForwardingAccessor::GetIcons() { return store_.GetIcons(); }
Result<std::vector<Icon>> ForwardingAccessor::GetLocalIcons() { return store_.GetLocalIcons(); }
Result<Icon> ForwardingAccessor::GetIconByUUID(const std::string& uuid) {
  return store_.GetIconByUUID(uuid);
}
Status ForwardingAccessor::AddIcon(const Icon& icon) { return store_.AddIcon(icon); }
Status ForwardingAccessor::UpdateIcon(const Icon& icon) { return store_.UpdateIcon(icon); }
Result<Device> ForwardingAccessor::GetDeviceByID(int32_t id) { return store_.GetDeviceByID(id); }
Result<Device> ForwardingAccessor::GetDeviceByUUID(const std::string& uuid) {
  return store_.GetDeviceByUUID(uuid);
}
// One query produces one store call and one page. Further pages are not fetched here, so a caller
// that wants them has to issue another query.
Result<SearchPage<Device>> ForwardingAccessor::FindDevices(const DevicesQuery& query) {
  return store_.FindDevices(query);
}
Result<std::vector<Device>> ForwardingAccessor::GetDevices() { return store_.GetDevices(); }
Result<std::vector<Device>> ForwardingAccessor::GetLocalDevices() {
  return store_.GetLocalDevices();
}

Result<SharedDeviceList> ForwardingAccessor::GetLocalDeviceListings() {
  return store_.GetLocalDeviceListings();
}
// Returns the Device that the store hands back, not the argument. Callers should continue with the
// returned object, since the two may differ in whatever the store fills in.
Result<Device> ForwardingAccessor::AddDevice(const Device& device) {
  return store_.AddDevice(device);
}
Status ForwardingAccessor::DeleteDevice(int32_t id) { return store_.DeleteDevice(id); }
Status ForwardingAccessor::UpdateDevice(int32_t id, const Device& device) {
  return store_.UpdateDevice(id, device);
}
// Although it takes only a template, the result is a Device. A derived class that keeps devices
// has to treat this as a device write, alongside UpdateDevice and SetTemplateVimbrelState.
Result<Device> ForwardingAccessor::UpdateDeviceTemplate(int32_t id, const DeviceTemplate& tmpl) {
  return store_.UpdateDeviceTemplate(id, tmpl);
}
Status ForwardingAccessor::SetTemplateVimbrelState(const std::string& uuid,
                                                   const DeviceVimbrelStatus& status) {
  return store_.SetTemplateVimbrelState(uuid, status);
}
// An empty busId travels on as empty and is not replaced by a number. GetInstances(std::nullopt,
// c) and GetInstances(0, c) therefore reach the store as two different requests.
Result<std::vector<Instance>> ForwardingAccessor::GetInstances(std::optional<int32_t> busId,
                                                               const ConnectorType& connector) {
  return store_.GetInstances(busId, connector);
}
Result<Instance> ForwardingAccessor::GetInstanceByID(int32_t id) {
  return store_.GetInstanceByID(id);
}
Result<SharedInstance> ForwardingAccessor::GetSharedInstanceByID(int32_t id) {
  return store_.GetSharedInstanceByID(id);
}
// An empty optional is returned as it is; there is no fallback to GetSharedInstanceByID. Adding
// one would turn a question about what is already known into an ordinary lookup.
std::optional<SharedInstance> ForwardingAccessor::KnownSharedInstance(int32_t id) {
  return store_.KnownSharedInstance(id);
}
// Two kinds of emptiness have to stay apart: std::nullopt means that the wrapped accessor gave no
// answer, while a present but empty vector is an answer with no links in it. Returning the
// optional untouched preserves that difference.
std::optional<std::vector<ControllerInstanceXref>> ForwardingAccessor::KnownControllerInstanceXrefs(
    int32_t instanceId) {
  return store_.KnownControllerInstanceXrefs(instanceId);
}
// Goes to the store's own GetInstanceList instead of converting the result of GetInstances, so a
// derived class that filters one of the two must filter the other as well to keep them consistent.
Result<SharedInstanceList> ForwardingAccessor::GetInstanceList(std::optional<int32_t> busId,
                                                               const ConnectorType& connector) {
  return store_.GetInstanceList(busId, connector);
}
Result<Instance> ForwardingAccessor::AddInstance(const Instance& instance) {
  return store_.AddInstance(instance);
}
Status ForwardingAccessor::UpdateInstanceConfiguration(int32_t id,
                                                       const InstanceConfiguration& config) {
  return store_.UpdateInstanceConfiguration(id, config);
}
// Both parameters are int32_t, with the id first: (5, 1) sets state 1 on instance 5, while a
// swapped call still compiles and addresses instance 1. The state value is not range checked here.
Status ForwardingAccessor::UpdateInstanceState(int32_t id, int32_t state) {
  return store_.UpdateInstanceState(id, state);
}
Status ForwardingAccessor::DeleteInstanceByID(int32_t id) { return store_.DeleteInstanceByID(id); }
Result<User> ForwardingAccessor::GetUserByUsername(const std::string& login) {
  return store_.GetUserByUsername(login);
}
Result<std::vector<User>> ForwardingAccessor::GetAllUsers() { return store_.GetAllUsers(); }
Status ForwardingAccessor::AddUser(const User& user) { return store_.AddUser(user); }
// The lookup key and the new record are separate arguments, and this body does not compare them.
// If the record carries a different login, the store alone decides what that means.
Status ForwardingAccessor::UpdateUser(const std::string& login, const User& user) {
  return store_.UpdateUser(login, user);
}
Status ForwardingAccessor::DeleteUserByUsername(const std::string& login) {
  return store_.DeleteUserByUsername(login);
}
Status ForwardingAccessor::AddLog(const Log& entry) { return store_.AddLog(entry); }
Result<SearchPage<Log>> ForwardingAccessor::GetLogs(const LogSearchRequest& request) {
  return store_.GetLogs(request);
}
// The count is passed on without clamping, so zero, negative and very large values all reach the
// store as given.
Result<std::vector<Log>> ForwardingAccessor::GetRecentLogs(int64_t n) {
  return store_.GetRecentLogs(n);
}
Result<std::vector<Section>> ForwardingAccessor::GetSections() { return store_.GetSections(); }
Result<int64_t> ForwardingAccessor::AddSection(const Section& section) {
  return store_.AddSection(section);
}
Status ForwardingAccessor::UpdateSection(int32_t id, const Section& section) {
  return store_.UpdateSection(id, section);
}
Status ForwardingAccessor::DeleteSection(int32_t id) { return store_.DeleteSection(id); }
Result<std::vector<Room>> ForwardingAccessor::GetRooms() { return store_.GetRooms(); }
Result<std::vector<Room>> ForwardingAccessor::GetRoomsBySectionID(int32_t sectionId) {
  return store_.GetRoomsBySectionID(sectionId);
}
Result<Room> ForwardingAccessor::GetRoomByID(int32_t id) { return store_.GetRoomByID(id); }
Result<int64_t> ForwardingAccessor::AddRoom(const Room& room) { return store_.AddRoom(room); }
Status ForwardingAccessor::UpdateRoom(int32_t id, const Room& room) {
  return store_.UpdateRoom(id, room);
}
Status ForwardingAccessor::DeleteRoom(int32_t id) { return store_.DeleteRoom(id); }
Result<std::vector<Vendor>> ForwardingAccessor::GetVendors() { return store_.GetVendors(); }
Result<std::vector<Vendor>> ForwardingAccessor::GetLocalVendors() {
  return store_.GetLocalVendors();
}
Result<Vendor> ForwardingAccessor::GetVendor(const std::string& uuid) {
  return store_.GetVendor(uuid);
}
Status ForwardingAccessor::AddVendor(const Vendor& vendor) { return store_.AddVendor(vendor); }
// There is no separate key here, unlike UpdateDevice or UpdateRoom, so the store has only the
// record itself to work out which vendor is meant. UpdateIcon and UpdateCategory have the same
// form.
Status ForwardingAccessor::UpdateVendor(const Vendor& vendor) {
  return store_.UpdateVendor(vendor);
}
Result<std::vector<Category>> ForwardingAccessor::GetAllCategories() {
  return store_.GetAllCategories();
}
Result<Category> ForwardingAccessor::GetCategory(const std::string& key) {
  return store_.GetCategory(key);
}
Status ForwardingAccessor::AddCategory(const Category& category) {
  return store_.AddCategory(category);
}
Status ForwardingAccessor::UpdateCategory(const Category& category) {
  return store_.UpdateCategory(category);
}
Status ForwardingAccessor::AddUpdateLog(const UpdateLog& entry) {
  return store_.AddUpdateLog(entry);
}
Result<UpdateLog> ForwardingAccessor::GetLastVimbrelUpdateLog() {
  return store_.GetLastVimbrelUpdateLog();
}
Result<UpdateLog> ForwardingAccessor::GetMostRecentAutoVimbrelUpdateLog() {
  return store_.GetMostRecentAutoVimbrelUpdateLog();
}
Status ForwardingAccessor::AddVimbrelTemplateStateChange(const TemplateStateChange& change) {
  return store_.AddVimbrelTemplateStateChange(change);
}
// Reading pending changes and marking them are two independent forwards, with no transaction
// placed around them here. Passing the list obtained from this call to
// SetTemplateStateChangesToSynced keeps a change added in between out of the marked set: read A
// and B, C arrives, and only A and B are named.
Result<std::vector<TemplateStateChange>> ForwardingAccessor::GetTemplateStateChangesNotSynced() {
  return store_.GetTemplateStateChangesNotSynced();
}
Status ForwardingAccessor::SetTemplateStateChangesToSynced(
    const std::vector<TemplateStateChange>& changes) {
  return store_.SetTemplateStateChangesToSynced(changes);
}
Status ForwardingAccessor::AddFirmwareUpdateLog(const FirmwareUpdateLog& entry) {
  return store_.AddFirmwareUpdateLog(entry);
}
Result<std::vector<FirmwareUpdateLog>> ForwardingAccessor::GetFirmwareUpdateLogsNotSynced() {
  return store_.GetFirmwareUpdateLogsNotSynced();
}
// An empty list is forwarded too, not short-circuited, so the store sees a call with no entries.
// The usual input is the list read earlier through GetFirmwareUpdateLogsNotSynced, once those
// entries have been delivered.
Status ForwardingAccessor::SetFirmwareUpdateLogsToSynced(
    const std::vector<FirmwareUpdateLog>& entries) {
  return store_.SetFirmwareUpdateLogsToSynced(entries);
}

}  // namespace zorian::storage
