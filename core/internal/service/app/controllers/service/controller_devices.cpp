// ControllerServiceImpl: mirroring an instance on a controller (a virtual
// device on an HC2, a quick app on an HC3, value bindings for RIRI) and
// withdrawing it.

#include <fmt/format.h>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_device_builder.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_device_builder.h"
#include "core/internal/service/app/controllers/service/controller_service_impl.h"
#include "core/internal/storage/sql_errors.h"
#include "core/pkg/genericvalue/generic_value.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::controllers {

namespace controller_type = model::controller_type;

namespace {

// The device ID in the name keeps equal variables of two devices apart: device 42 and "level" give
// "zo_42_level". Removal rebuilds the name from the stored device ID, so a changed format would no
// longer match variables already created on a controller.
std::string globalVariableName(int32_t deviceId, const std::string& variable) {
  return fmt::format("zo_{}_{}", deviceId, variable);
}

// An icon file is one name inside the icons directory.
Status checkIconFileName(const model::Icon& icon) {
  const std::string& name = icon.Path;
  // The explicit length 2 keeps the NUL byte in the search set; built from the bare literal, the
  // view would end after the slash. Refusing "/", "." and ".." matters because uploadIcon appends
  // this name to the icons directory.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return failf("icon {} has no valid file name", icon.UUID);
  }
  return ok();
}

// Zero stands for "no icon": both an empty uuid and one that is not in the map give it, so callers
// need no check of their own.
int32_t iconIdOf(const std::map<std::string, int32_t>& ids, const std::string& uuid) {
  if (uuid.empty()) return 0;
  auto it = ids.find(uuid);
  return it == ids.end() ? 0 : it->second;
}

// Keeps the buttons in panel order. With withMain false no button is marked main, whatever its own
// flag says; the HC3 export uses it that way.
std::vector<fibaro::FibaroDeviceBuilderButton> builderButtons(
    const List<DeviceControllerPanelButton>& buttons, const std::map<std::string, int32_t>& ids,
    const std::string& language, bool withMain) {
  std::vector<fibaro::FibaroDeviceBuilderButton> out;
  for (const auto& b : buttons) {
    out.push_back({.Label = GetTranslation(b.Label, language),
                   .Command = b.Command,
                   .Icon = iconIdOf(ids, b.Icon),
                   .IsHidden = b.Hidden,
                   .IsMain = withMain && b.Main});
  }
  return out;
}

}  // namespace

// Picks the export by controller type. Controller and instance are both loaded first, so an
// unknown ID fails before a controller is called. The params matter to RIRI alone; the two Fibaro
// exports take everything from the instance.
Status ControllerServiceImpl::CreateDeviceForInstance(int32_t controllerId, int32_t instanceId,
                                                      const ControllerDeviceParams& params) {
  auto controller = TRY(GetController(controllerId));
  auto instance = TRY(deps_.dbAccessor.GetInstanceByID(instanceId));
  if (controller.Type == controller_type::RIRI) return exportRIRI(controller, instance, params);
  if (controller.Type == controller_type::FibaroHC2) return exportHC2(controller, instance);
  if (controller.Type == controller_type::FibaroHC3) return exportHC3(controller, instance);
  return fail("unsupported controller type");
}

// For RIRI the export is just a database link holding the values map; no controller is called.
// Unlike the Fibaro exports, it accepts a link that already exists, so exporting again writes the
// new map. The read beforehand only stops the export on an error other than a missing row.
Status ControllerServiceImpl::exportRIRI(const model::Controller& controller,
                                         const model::Instance& instance,
                                         const ControllerDeviceParams& params) {
  auto existing = deps_.dbAccessor.GetControllerInstanceXref(controller.ID, instance.ID);
  if (!existing && !is(existing.error(), storage::ErrNoRows)) return fail(existing.error());
  model::ControllerInstanceXref link{.ControllerID = controller.ID, .InstanceID = instance.ID};
  link.Params.ValuesMap = params.RIRIValuesMap;
  return deps_.dbAccessor.UpsertControllerInstanceXref(link);
}

// A room is optional for an export. An instance without a room, or one whose room has no readable
// link to this controller, gets room 0, and the export goes on; only the second case is logged.
int32_t ControllerServiceImpl::exportRoom(int32_t controllerId, const model::Instance& instance) {
  if (!instance.RoomID) return 0;
  auto link = deps_.dbAccessor.GetControllerRoomXref(controllerId, *instance.RoomID);
  if (!link) {
    log::Errorf("room do not exist in fibaro: {}, {}", controllerId, *instance.RoomID);
    return 0;
  }
  return link->Params.ControllerRoomID;
}

// Collects the icon rows from the database without calling the controller, so an icon that cannot
// be read ends the export before anything is uploaded. State icons are keyed by state ID, because
// the exports look up state 0 later; panel icons form a plain list that may repeat an icon, which
// uploadIcons sorts out.
Result<ControllerServiceImpl::ExportIcons> ControllerServiceImpl::exportIcons(
    const model::Instance& instance) {
  auto read = [&](const std::string& uuid) -> Result<model::Icon> {
    auto icon = deps_.dbAccessor.GetIconByUUID(uuid);
    if (!icon) {
      return fail(Error::wrap(
          icon.error(), fmt::format("controller: create device: error retreiving icon {}", uuid)));
    }
    return icon;
  };
  ExportIcons icons;
  for (const auto& state : instance.Device.States) {
    // If a state ID occurs twice, the later state's icon wins.
    icons.states.insert_or_assign(state.StateID, TRY(read(state.Icon)));
  }
  for (const auto& row : instance.Device.Controllers.Panel.Rows) {
    const auto& props = row.Properties;
    if (row.Type == instance_panel_row_type::Slider && props.Slider &&
        !props.Slider->Icon.empty()) {
      icons.panel.push_back(TRY(read(props.Slider->Icon)));
    }
    if (row.Type == instance_panel_row_type::Buttons) {
      for (const auto& button : props.Buttons) {
        if (!button.Icon.empty()) icons.panel.push_back(TRY(read(button.Icon)));
      }
    }
  }
  return icons;
}

// A link alone does not block an export, since the device may have been deleted on the controller
// itself. Only when the controller confirms the linked device is the export refused; a stale link
// passes and is overwritten when the export stores its own.
template <typename Client, typename Settings>
Status ControllerServiceImpl::checkExisting(Client& client, const Settings& settings,
                                            int32_t controllerId, int32_t instanceId) {
  auto link = deps_.dbAccessor.GetControllerInstanceXref(controllerId, instanceId);
  if (!link) {
    if (is(link.error(), storage::ErrNoRows)) return ok();
    return fail(link.error());
  }
  if (TRY(client.CheckIfDeviceExists(settings, link->Params.ControllerDeviceID))) {
    return fail("device already exists");
  }
  return ok();
}

// Uploads one icon and returns the ID the controller uses for it. The icon link remembers that ID
// between exports: it is handed to the client as `current`, which stays empty when no link exists
// yet.
template <typename Client, typename Settings>
Result<int32_t> ControllerServiceImpl::uploadIcon(Client& client, const Settings& settings,
                                                  int32_t controllerId, const model::Icon& icon) {
  std::optional<int32_t> current;
  auto link = deps_.dbAccessor.GetControllerIconXref(controllerId, icon.UUID);
  if (link) {
    current = link->Params.ControllerIconID;
  } else if (!is(link.error(), storage::ErrNoRows)) {
    // Any error but a missing row stops here, so an icon is not uploaded as new when its earlier
    // ID merely could not be read.
    return fail(link.error());
  }
  // The client is called only if the file name passes the check, and either failure ends up in
  // `id`. With the directory "icons" and the name "lamp.png" the client gets "icons/lamp.png".
  auto id = checkIconFileName(icon).and_then([&]() {
    return client.UploadIcon(
        settings, fmt::format("{}/{}", settings_.configuration.IconsPath, icon.Path), current);
  });
  if (!id) {
    log::Warningf("Could not upload icon {} {}", icon.UUID, id.error());
    return fail(id.error());
  }
  // Stored for the next export. The result of the write is dropped, so a failed write does not end
  // this export, which carries on with the ID in hand.
  model::ControllerIconXref written{.ControllerID = controllerId, .IconUUID = icon.UUID};
  written.Params.ControllerIconID = *id;
  (void)deps_.dbAccessor.UpsertControllerIconXref(written);
  return *id;
}

// Returns the controller's icon IDs keyed by icon uuid, the map iconIdOf reads. The first failed
// upload ends the run; icons uploaded before it are not withdrawn.
template <typename Client, typename Settings>
Result<std::map<std::string, int32_t>> ControllerServiceImpl::uploadIcons(
    Client& client, const Settings& settings, int32_t controllerId, const ExportIcons& icons) {
  // Each icon once per export, even when several states or rows show it.
  std::map<std::string, int32_t> ids;
  // TRY in here leaves only the lambda, so the loops below wrap each call in TRY again to leave
  // uploadIcons.
  auto upload = [&](const model::Icon& icon) -> Status {
    if (ids.contains(icon.UUID)) return ok();
    ids[icon.UUID] = TRY(uploadIcon(client, settings, controllerId, icon));
    return ok();
  };
  for (const auto& [state, icon] : icons.states) TRY(upload(icon));
  for (const auto& icon : icons.panel) TRY(upload(icon));
  return ids;
}

// Needs the device's ID for the names, so it runs after the device exists. A variable that cannot
// be created is logged and the rest still get their turn; the export does not fail for it.
template <typename Client, typename Settings>
void ControllerServiceImpl::createGlobalVariables(Client& client, const Settings& settings,
                                                  int32_t deviceId,
                                                  const model::Instance& instance) {
  for (const auto& [name, variable] : instance.Device.Variables) {
    if (auto st = client.CreateGlobalVariable(settings, globalVariableName(deviceId, name)); !st) {
      log::Errorf("controller: create device: cannot create global variable {}: {}", name,
                  st.error());
    }
  }
}

// Works in two stages, because the device's description contains its own ID: a blank device is
// created to obtain the ID, then updated with the full content. Lookups and checks come first,
// icon uploads next, and the global variables last.
Status ControllerServiceImpl::exportHC2(const model::Controller& controller,
                                        const model::Instance& instance) {
  auto& client = deps_.fibaroHC2Client;
  const auto& settings = controller.Settings.FibaroHC2;
  const int32_t room = exportRoom(controller.ID, instance);
  auto address = getRelativeZorianAddress(settings.IPAddress);
  if (!address) {
    log::Errorf("error getting relative IP: {}", address.error());
    return fail(address.error());
  }
  auto icons = TRY(exportIcons(instance));
  // This check and the icon read above must stay ahead of uploadIcons, so that a repeated export
  // is refused before any icon is sent.
  TRY(checkExisting(client, settings, controller.ID, instance.ID));
  auto iconIds = uploadIcons(client, settings, controller.ID, icons);
  if (!iconIds) {
    return fail(
        Error::wrap(iconIds.error(), "controller: create device: error uploading icon to HC2"));
  }

  auto deviceId = client.CreateBlankDevice(settings);
  if (!deviceId) {
    log::Errorf("error creating blank device: {}", deviceId.error());
    return fail(deviceId.error());
  }
  log::Debugf("crated blank fibaro HC2 device with ID {}", *deviceId);
  // The link is stored before the device is filled in. If UpdateDevice then fails,
  // RemoveDeviceForInstance can still find the device ID and delete the device.
  model::ControllerInstanceXref link{.ControllerID = controller.ID, .InstanceID = instance.ID};
  link.Params.ControllerDeviceID = *deviceId;
  if (auto st = deps_.dbAccessor.UpsertControllerInstanceXref(link); !st) {
    log::Errorf("error creating blank device: {}", st.error());
    return st;
  }

  // The icon of state 0 becomes the device's default icon. If the controller gave that icon ID
  // 1005, the result is 1005; an instance without a state 0 gets 0. The contains() test is needed
  // because at() throws on a missing key.
  const int32_t defaultIcon =
      icons.states.contains(0) ? iconIdOf(*iconIds, icons.states.at(0).UUID) : 0;
  const std::string& language = controller.Info.FibaroHC2.DefaultLanguage;
  hc2::FibaroHC2DeviceBuilder builder(controller.ID);
  builder.SetName(instance.Configuration.Name)
      .SetZorianAddress(*address, settings_.configuration.FibaroHC2ListenPort)
      .SetZorianInstanceID(instance.ID)
      .SetFibaroDeviceID(*deviceId)
      .SetFibaroRoomID(room)
      .SetFibaroDefaultIconID(defaultIcon);
  // Each panel row leads to exactly one builder call, in panel order. A row of another type, or a
  // slider or label row without its own data, ends in SkipRow instead of being passed over
  // silently.
  for (const auto& row : instance.Device.Controllers.Panel.Rows) {
    const auto& props = row.Properties;
    if (row.Type == instance_panel_row_type::Slider && props.Slider) {
      builder.AddRowSlider(GetTranslation(props.Slider->Label, language), props.Slider->Command,
                           iconIdOf(*iconIds, props.Slider->Icon), props.Slider->Main);
    } else if (row.Type == instance_panel_row_type::Buttons) {
      builder.AddRowButton(builderButtons(props.Buttons, *iconIds, language, true));
    } else if (row.Type == instance_panel_row_type::Label && props.Label) {
      builder.AddRowText(GetTranslation(props.Label->Label, language), props.Label->Main);
    } else {
      builder.SkipRow();
    }
  }
  TRY(client.UpdateDevice(settings, *deviceId, builder.Build()));
  createGlobalVariables(client, settings, *deviceId, instance);
  return ok();
}

// Unlike the HC2 export, this one builds the whole description first and creates the quick app in
// a single call. The builder therefore never gets a device ID, and the variables and the link,
// which both need it, come after the creation.
Status ControllerServiceImpl::exportHC3(const model::Controller& controller,
                                        const model::Instance& instance) {
  auto& client = deps_.fibaroHC3Client;
  const auto& settings = controller.Settings.FibaroHC3;
  const int32_t room = exportRoom(controller.ID, instance);
  auto address = getRelativeZorianAddress(settings.IPAddress);
  if (!address) {
    log::Errorf("error getting relative IP: {}", address.error());
    return fail(address.error());
  }
  // Runs before the uploads, as in the HC2 export, so a refused export sends no icons.
  TRY(checkExisting(client, settings, controller.ID, instance.ID));
  auto icons = TRY(exportIcons(instance));
  auto iconIds = uploadIcons(client, settings, controller.ID, icons);
  if (!iconIds) {
    return fail(
        Error::wrap(iconIds.error(), "controller: create device: error uploading icon to HC3"));
  }
  const int32_t defaultIcon =
      icons.states.contains(0) ? iconIdOf(*iconIds, icons.states.at(0).UUID) : 0;

  const std::string& language = controller.Info.FibaroHC3.DefaultLanguage;
  auto builder = hc3::NewHC3Builder();
  builder.SetName(instance.Configuration.Name)
      .SetZorianAddress(*address, settings_.configuration.FibaroHC3ListenPort)
      .SetZorianInstanceID(instance.ID)
      .SetRoomID(room)
      .SetIcon(defaultIcon);
  // Rows are mapped as for the HC2, except that main flags are left out: sliders and labels do not
  // pass theirs, and builderButtons is called with false.
  for (const auto& row : instance.Device.Controllers.Panel.Rows) {
    const auto& props = row.Properties;
    if (row.Type == instance_panel_row_type::Slider && props.Slider) {
      builder.AddRowSlider(GetTranslation(props.Slider->Label, language), props.Slider->Command,
                           iconIdOf(*iconIds, props.Slider->Icon));
    } else if (row.Type == instance_panel_row_type::Buttons) {
      builder.AddRowButton(builderButtons(props.Buttons, *iconIds, language, false));
    } else if (row.Type == instance_panel_row_type::Label && props.Label) {
      builder.AddRowText(GetTranslation(props.Label->Label, language));
    } else {
      builder.SkipRow();
    }
  }
  auto deviceId = TRY(client.CreateQuickApp(settings, builder.Build()));
  createGlobalVariables(client, settings, deviceId, instance);
  // The link stores the ID that later exports check and removal uses; a failure to write it is
  // returned as the failure of the export.
  model::ControllerInstanceXref link{.ControllerID = controller.ID, .InstanceID = instance.ID};
  link.Params.ControllerDeviceID = deviceId;
  return deps_.dbAccessor.UpsertControllerInstanceXref(link);
}

// ---- withdrawal -------------------------------------------------------------------------------

Status ControllerServiceImpl::RemoveDeviceForInstance(int32_t controllerId, int32_t instanceId) {
  auto controller = TRY(GetController(controllerId));
  // exportRIRI creates nothing but the link, so deleting the link undoes it completely.
  if (controller.Type == controller_type::RIRI) {
    return deps_.dbAccessor.DeleteControllerInstanceXref(controllerId, instanceId);
  }
  if (controller.Type == controller_type::FibaroHC2 ||
      controller.Type == controller_type::FibaroHC3) {
    return removeFibaroDevice(controller, instanceId);
  }
  return fail("unsupported controller type");
}

// Takes the device off the controller, then its global variables, and deletes the link last. The
// link holds the device ID and the instance lists the variable names, so both are read before
// anything is removed. Uploaded icons and their links are left in place.
Status ControllerServiceImpl::removeFibaroDevice(const model::Controller& controller,
                                                 int32_t instanceId) {
  auto link = TRY(deps_.dbAccessor.GetControllerInstanceXref(controller.ID, instanceId));
  auto instance = TRY(deps_.dbAccessor.GetInstanceByID(instanceId));
  const int32_t deviceId = link.Params.ControllerDeviceID;
  const bool hc2 = controller.Type == controller_type::FibaroHC2;
  if (hc2) {
    // A failure here returns with the link still stored, so the removal can be tried again with
    // the same device ID.
    TRY(deps_.fibaroHC2Client.RemoveDevice(controller.Settings.FibaroHC2, deviceId));
  } else {
    TRY(deps_.fibaroHC3Client.RemoveQuickApp(controller.Settings.FibaroHC3, deviceId));
  }
  for (const auto& [name, variable] : instance.Device.Variables) {
    // Must give the same name as at creation; for device 42 and "level" that is "zo_42_level"
    // again.
    const std::string global = globalVariableName(deviceId, name);
    Status st =
        hc2 ? deps_.fibaroHC2Client.RemoveGlobalVariable(controller.Settings.FibaroHC2, global)
            : deps_.fibaroHC3Client.RemoveGlobalVariable(controller.Settings.FibaroHC3, global);
    // A variable that cannot be removed is only logged, so it does not keep the link from being
    // deleted below.
    if (!st) {
      log::Errorf("error removing global variable from {}: {}", hc2 ? "HC2" : "HC3", st.error());
    }
  }
  // Once the link is gone, checkExisting finds no row and the instance can be exported to this
  // controller again.
  return deps_.dbAccessor.DeleteControllerInstanceXref(controller.ID, instanceId);
}

}  // namespace zorian::service::controllers
