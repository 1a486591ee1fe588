/*
 * Moves device templates from editable draft to committed row, writing the flags and the template
 * document together through the store accessor. Creating, cloning and legacy import draw a UUID
 * before they write, then share one insert helper that returns the stored ID and UUID.
 * CommitDevice freezes a draft against UpdateDevice and makes it a valid source for both clone
 * methods, whose result is a draft again. Lineage travels in the template's base, parent and
 * updated-from UUIDs: a clone records its parent, and committing that clone reads the parent back
 * and archives it.
 */
#include "core/internal/service/app/catalogue/device_service_impl.h"

#include <fmt/format.h>

#include <utility>

#include "core/internal/service/app/not_found.h"

namespace zorian::service::catalogue {

namespace {

constexpr const char* kSchemaVersion = "v1.0";
// CommitDevice and UpdateDevice share this text, and the tests compare it letter for letter.
constexpr const char* kAlreadyCommitted = "could not update device: device is already commited";

// A template row made on this gateway starts local, editable and unpublished.
void markNewLocal(model::Device& device) {
  device.IsLocal = true;
  device.IsCommitted = false;
  device.IsArchived = false;
  device.VimbrelStatus = model::device_vimbrel_status::None;
}

}  // namespace

DeviceServiceImpl::DeviceServiceImpl(storage::Accessor& dbAccessor, UuidSource newUuid, Clock now)
    : dbAccessor_(dbAccessor), newUuid_(std::move(newUuid)), now_(std::move(now)) {}

Result<std::string> DeviceServiceImpl::drawUuid() {
  return TRY_WRAP(newUuid_(), "could not generate new UUID");
}

// The identity comes from the row the store hands back, because the ID is known only once the row
// is inserted.
Result<NewDevice> DeviceServiceImpl::insert(const model::Device& device) {
  model::Device stored =
      TRY_WRAP(dbAccessor_.AddDevice(device), "could not add device to database");
  return NewDevice{stored.ID, stored.UUID};
}

Result<NewDevice> DeviceServiceImpl::CreateNewDevice() {
  // Drawn before the row is built, so a failed draw returns with nothing stored.
  const std::string uuid = TRY(drawUuid());

  model::Device device;
  device.UUID = uuid;
  markNewLocal(device);

  // Lists and maps are written as [] and {} so that the editor starts from a
  // complete document; the validators' list stays null and no connector is set.
  DeviceTemplate& t = device.Template;
  t.SchemaVersion = kSchemaVersion;
  // The document repeats the row's UUID; both clone methods keep the two equal as well.
  t.TemplateUUID = uuid;
  t.Categories.MarkSet();
  t.HardwareRequirements.MarkSet();
  t.DeviceModels.MarkSet();
  t.States.MarkSet();
  t.Functions.MarkSet();
  t.Controllers.Panel.Rows.MarkSet();
  t.Description.MarkSet();
  t.Comment.MarkSet();
  t.InputValues.MarkSet();
  t.OutputValues.MarkSet();
  t.Commands.MarkSet();
  t.Variables.MarkSet();
  t.GlobalVariables.MarkSet();

  return insert(device);
}

// The document's UUID outranks the row's. Row "row-given" with template "tmpl-X" is stored as
// "tmpl-X" in both places, while "row-only" with no template UUID keeps its name and the template
// gets the drawn UUID. With neither given, both get the drawn one.
Result<NewDevice> DeviceServiceImpl::ImportLegacyDevice(const model::Device& given) {
  // Drawn even when the given device needs no new UUID, so a failing source refuses the import in
  // that case too.
  const std::string uuid = TRY(drawUuid());

  model::Device device = given;
  device.IsLocal = true;
  device.IsCommitted = false;
  device.IsArchived = false;
  if (device.UUID.empty()) device.UUID = uuid;
  if (!device.Template.TemplateUUID.empty()) {
    device.UUID = device.Template.TemplateUUID;
  } else {
    device.Template.TemplateUUID = uuid;
  }
  // A version the document already has, such as "v0.9", is kept as it is.
  if (device.Template.SchemaVersion.empty()) device.Template.SchemaVersion = kSchemaVersion;
  device.VimbrelStatus = model::device_vimbrel_status::None;

  return insert(device);
}

Result<NewDevice> DeviceServiceImpl::CloneDeviceAsNew(int32_t id) {
  // The lookup error is passed on without a prefix, so a missing row still compares equal to
  // storage::ErrNoRows.
  const model::Device source = TRY(dbAccessor_.GetDeviceByID(id));
  if (!source.IsCommitted)
    return failf("cannot clone device {} ({}) as new device: source device is not committed", id,
                 source.UUID);

  // The template is a value: the copy shares nothing with the source.
  model::Device clone;
  clone.Template = source.Template;
  const std::string uuid = TRY(drawUuid());

  markNewLocal(clone);
  clone.UUID = uuid;
  clone.Template.TemplateUUID = uuid;
  // The clone starts a line of its own: its base is the source itself, and the parent and
  // updated-from links copied with the template must be cleared or its commit would archive the
  // source's parent.
  clone.Template.BaseTemplateUUID = source.UUID;
  clone.Template.ParentTemplateUUID.clear();
  clone.Template.UpdatedFromTemplateUUID.clear();
  clone.Template.ClonedAt = now_();
  // Counting restarts, so the first commit of the clone gets number 1.
  clone.Template.CommitNumber = 0;

  return insert(clone);
}

Result<NewDevice> DeviceServiceImpl::CloneDeviceAsUpdate(int32_t id) {
  const model::Device source = TRY(dbAccessor_.GetDeviceByID(id));
  if (!source.IsCommitted)
    return failf("cannot clone device {} ({}) as update: source device is not committed", id,
                 source.UUID);

  model::Device clone;
  clone.Template = source.Template;
  const std::string uuid = TRY(drawUuid());

  markNewLocal(clone);
  clone.UUID = uuid;
  clone.Template.TemplateUUID = uuid;
  // An update stays in the source's line and keeps its base, where CloneDeviceAsNew makes the
  // source the base.
  clone.Template.BaseTemplateUUID = source.Template.BaseTemplateUUID;
  if (source.IsLocal) {
    // Committing the clone archives the local source.
    clone.Template.ParentTemplateUUID = source.UUID;
    clone.Template.UpdatedFromTemplateUUID = source.Template.UpdatedFromTemplateUUID;
  } else {
    // An imported source stays as it is; the line only remembers it.
    clone.Template.ParentTemplateUUID.clear();
    clone.Template.UpdatedFromTemplateUUID = source.UUID;
  }
  clone.Template.ClonedAt = now_();
  // The commit number stays the source's, so the clone's commit is the next.

  return insert(clone);
}

// Two writes in a fixed order: the draft becomes committed first, then its parent, if it names
// one, is archived.
Status DeviceServiceImpl::CommitDevice(int32_t id) {
  model::Device device =
      TRY_WRAP(dbAccessor_.GetDeviceByID(id), fmt::format("could not get device of id {}", id));
  if (device.IsCommitted) return fail(kAlreadyCommitted);

  device.IsCommitted = true;
  // A clone made as update from commit 2 still holds 2 here and becomes 3; a new template goes
  // from 0 to 1.
  device.Template.CommitNumber += 1;
  device.Template.CommittedAt = now_();
  TRY_WRAP(dbAccessor_.UpdateDevice(id, device),
           fmt::format("could not update device of id {}", id));

  // The commit stands even when archiving the parent fails below.
  const std::string& parentUuid = device.Template.ParentTemplateUUID;
  // Empty for new templates, for clones made as new and for updates of an imported source, so
  // these commits archive nothing.
  if (parentUuid.empty()) return ok();
  model::Device parent = TRY_WRAP(dbAccessor_.GetDeviceByUUID(parentUuid),
                                  fmt::format("could not get parent device {}", parentUuid));
  // The parent is written back as it was read, with just this flag changed.
  parent.IsArchived = true;
  TRY_WRAP(dbAccessor_.UpdateDevice(parent.ID, parent), "could not archive parent device");
  return ok();
}

Result<model::Device> DeviceServiceImpl::UpdateDevice(int32_t id, const DeviceTemplate& tmpl) {
  const model::Device device =
      TRY_WRAP(dbAccessor_.GetDeviceByID(id), fmt::format("could not get device of id {}", id));
  if (device.IsCommitted) return fail(kAlreadyCommitted);
  // Passes the template alone, so the row's flags stay as stored.
  return dbAccessor_.UpdateDeviceTemplate(id, tmpl);
}

// Returns true when a stored row was replaced and false when one was added. The device goes in as
// given, flags and commit number included, unlike in ImportLegacyDevice.
Result<bool> DeviceServiceImpl::ImportDevice(const model::Device& device, bool overwrite) {
  // No lookup happens on this path, so importing a stored UUID again adds a second row.
  if (!overwrite) {
    TRY(dbAccessor_.AddDevice(device));
    return false;
  }
  auto existing = dbAccessor_.GetDeviceByUUID(device.UUID);
  if (!existing) {
    // Only the no-rows error means the UUID is new; another failure is returned, since adding a
    // row then could duplicate one that could not be read.
    if (!is(existing.error(), storage::ErrNoRows)) return fail(existing.error());
    TRY(dbAccessor_.AddDevice(device));
    return false;
  }
  // The stored row's ID selects the target, not the ID inside the imported device.
  TRY(dbAccessor_.UpdateDevice(existing->ID, device));
  return true;
}

Status DeviceServiceImpl::DeleteDevice(int32_t id) { return dbAccessor_.DeleteDevice(id); }

Result<DevicesPage> DeviceServiceImpl::FindDevices(const DevicesQuery& query) {
  return dbAccessor_.FindDevices(query);
}

Result<std::vector<model::Device>> DeviceServiceImpl::GetAllDevices() {
  return dbAccessor_.GetDevices();
}

Result<model::Device> DeviceServiceImpl::GetDeviceByID(int32_t id) {
  // Turns the store's no-rows error into ErrNotFound for callers, keeping its message.
  return MarkNotFound(dbAccessor_.GetDeviceByID(id));
}

Result<model::Device> DeviceServiceImpl::GetDeviceByUUID(const std::string& uuid) {
  return MarkNotFound(dbAccessor_.GetDeviceByUUID(uuid));
}

Result<std::vector<model::Device>> DeviceServiceImpl::GetLocalDevices() {
  return dbAccessor_.GetLocalDevices();
}

Result<model::SharedDeviceList> DeviceServiceImpl::GetLocalDeviceListings() {
  return dbAccessor_.GetLocalDeviceListings();
}

}  // namespace zorian::service::catalogue
