// ControllerServiceImpl: the controller rows, identity checks, discovery, the
// gateway's own address, the RIRI workers, the plain reads and the restores.

#include "core/internal/service/app/controllers/service/controller_service_impl.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/internal/storage/sql_errors.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/strings.h"

namespace zorian::service::controllers {

namespace controller_type = model::controller_type;

namespace {

// The shifts give 1,048,576 for the discovery script and 65,536 for `ip`, which is expected to
// print far less.
constexpr size_t kDiscoveryOutputCap = 1 << 20;
constexpr size_t kIpOutputCap = 64 << 10;

// Returns the bare unexpected value, which converts to a Status as well as to any Result, so
// methods of both kinds can return it directly.
tl::unexpected<Error> unsupported(const model::ControllerType& type) {
  return failf("unsupported controller type: {}", type);
}

bool isFibaro(const model::ControllerType& type) {
  return type == controller_type::FibaroHC2 || type == controller_type::FibaroHC3;
}

// The settings with only the part of `type` kept.
model::ControllerSettings onlyPart(const model::ControllerType& type,
                                   const model::ControllerSettings& settings) {
  // The other parts stay at their defaults, so settings a caller fills in for another type do not
  // reach the store. An unknown type gives all defaults; the callers refuse it before writing.
  model::ControllerSettings out;
  if (type == controller_type::FibaroHC2) out.FibaroHC2 = settings.FibaroHC2;
  if (type == controller_type::FibaroHC3) out.FibaroHC3 = settings.FibaroHC3;
  if (type == controller_type::RIRI) out.RIRI = settings.RIRI;
  return out;
}

// A serial number's prefix check for the controller type.
Status checkSerial(const model::ControllerType& type, const std::string& serial) {
  // Serials shorter than three characters skip the prefix test and are quoted whole in the error.
  // A serial starting with HC3 passes for FibaroHC3 but fails for FibaroHC2 with "invalid
  // controller version: HC3". For HC3 the letters YH are enough, whatever the third character is.
  if (serial.size() >= 3) {
    const std::string prefix = serial.substr(0, 3);
    if (type == controller_type::FibaroHC2 && (prefix == "HC2" || prefix == "HCL")) return ok();
    if (type == controller_type::FibaroHC3 && (prefix == "HC3" || prefix.starts_with("YH"))) {
      return ok();
    }
    return failf("invalid controller version: {}", prefix);
  }
  return failf("invalid controller version: {}", serial);
}

// Splits at every occurrence of `sep`: consecutive separators give empty
// fields.
std::vector<std::string> splitEvery(const std::string& text, char sep) {
  // The result has one field more than there are separators: "a  b" split at a space gives "a", ""
  // and "b", and an empty text gives one empty field. DiscoverControllers counts fields, so it
  // depends on the empty ones being kept.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Unlike splitEvery, a run of whitespace counts as one separator and no empty words come out. The
// casts are needed because std::isspace is undefined for negative char values.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace leaves `i` at the end with nothing collected, which this test keeps out.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// A row refers to its texts and its type without owning them, so what it is built from must live
// as long as the table.
struct DiscoveryPrefix {
  std::string_view field;
  const model::ControllerType& type;
  std::string_view subtype;
};

}  // namespace

// The notifier is made in the body, once settings_ and deps_ are set. Its callback captures
// `this`, so it may run only while the service exists at the same address.
ControllerServiceImpl::ControllerServiceImpl(ControllerServiceSettings settings,
                                             ControllerServiceDeps deps)
    : settings_(std::move(settings)), deps_(deps) {
  // The notifier reads controllers here, so that it gets their passwords in
  // clear.
  notifier_ = std::make_unique<notification::ControllerNotifier>(
      deps_.dbAccessor, [this](int32_t id) { return GetController(id); }, deps_.fibaroHC2Client,
      deps_.fibaroHC3Client, deps_.ririScheduler, settings_.notificationLimits);
}

// Stops the notifier while all members are still alive, because its tasks can call back into
// GetController, which uses deps_.
ControllerServiceImpl::~ControllerServiceImpl() { StopNotifications(); }

// ---- change notification ----------------------------------------------------------------------

Status ControllerServiceImpl::NotifyInstanceVariableChange(const model::Instance& instance,
                                                           const model::Variable& variable) {
  return notifier_->NotifyInstanceVariableChange(instance, variable);
}

Status ControllerServiceImpl::NotifyInstanceStateChange(const model::Instance& instance,
                                                        int32_t state) {
  return notifier_->NotifyInstanceStateChange(instance, state);
}

void ControllerServiceImpl::StopNotifications() { notifier_->Stop(); }

bool ControllerServiceImpl::WaitForNotifications(std::chrono::milliseconds timeout) {
  return notifier_->WaitIdle(timeout);
}

// ---- rows as the store keeps them -------------------------------------------------------------

Result<model::Controller> ControllerServiceImpl::storedRow(const model::Controller& clear) {
  // Works on a copy, so the caller's row keeps its clear settings for the clients and the
  // scheduler. When Seal fails, the error returns before the store is called.
  model::Controller out = clear;
  out.Settings = TRY(deps_.passwords.Seal(clear.Settings));
  return out;
}

Result<model::Controller> ControllerServiceImpl::clearRow(model::Controller stored) {
  // Open is given the row's id as well as its settings, so the row must come from the store with
  // its ID filled in.
  stored.Settings = TRY(deps_.passwords.Open(stored.ID, stored.Settings));
  return stored;
}

// ---- create, update, remove -------------------------------------------------------------------

Result<model::ControllerInfo> ControllerServiceImpl::checkFibaro(
    const model::ControllerType& type, const model::ControllerSettings& settings) {
  // Call it only after isFibaro: every type other than FibaroHC2 takes the HC3 branch. One part of
  // the info is filled, the other stays at its default.
  model::ControllerInfo info;
  std::string serial;
  if (type == controller_type::FibaroHC2) {
    info.FibaroHC2 = TRY(deps_.fibaroHC2Client.GetInfo(settings.FibaroHC2));
    serial = info.FibaroHC2.SerialNumber;
  } else {
    info.FibaroHC3 = TRY(deps_.fibaroHC3Client.GetInfo(settings.FibaroHC3));
    serial = info.FibaroHC3.SerialNumber;
  }
  // An answer from the controller is not enough; its serial must fit the chosen type, or an HC3
  // could be stored as an HC2 and then be addressed through the wrong client.
  TRY(checkSerial(type, serial));
  return info;
}

Status ControllerServiceImpl::checkRIRI(const model::ControllerRIRISettings& settings) {
  // A worker would post every minute instead; the user asked for something
  // else, so the settings are refused.
  if (settings.Interval < 1) return failf("invalid RIRI interval: {}", settings.Interval);
  // Reached only with a usable interval, so settings refused for that cost no request. The wrap
  // keeps the client's own reason in the error.
  if (auto st = deps_.ririClient.CheckConnection(settings); !st) {
    return fail(Error::wrap(st.error(), "cannot connect to RIRI"));
  }
  return ok();
}

// The controller is contacted first and the row written after, so a wrong address, serial or
// account leaves nothing in the store. A Fibaro row also keeps the info read during the check; a
// RIRI row has default info.
Result<int32_t> ControllerServiceImpl::CreateController(const model::ControllerType& type,
                                                        const std::string& name,
                                                        const model::ControllerSettings& settings) {
  model::Controller row{.Type = type, .Name = name, .Settings = onlyPart(type, settings)};
  if (isFibaro(type)) {
    row.Info = TRY(checkFibaro(type, settings));
    auto id = TRY(deps_.dbAccessor.AddController(TRY(storedRow(row))));
    return static_cast<int32_t>(id);
  }
  if (type != controller_type::RIRI) return unsupported(type);

  TRY(checkRIRI(settings.RIRI));
  // The row comes before the worker because the worker is spawned under the id the store gives.
  // Only the stored copy is sealed; the scheduler gets the clear settings.
  auto id = static_cast<int32_t>(TRY(deps_.dbAccessor.AddController(TRY(storedRow(row)))));
  // The row stays when its worker cannot start.
  TRY(deps_.ririScheduler.SpawnController(id, settings.RIRI));
  return id;
}

// Makes the same checks as CreateController, then replaces the row with one built from the
// arguments alone. Nothing is merged from the old row, so the caller must pass complete settings,
// password included.
Status ControllerServiceImpl::UpdateController(int32_t id, const model::ControllerType& type,
                                               const std::string& name,
                                               const model::ControllerSettings& settings) {
  model::Controller row{.ID = id, .Type = type, .Name = name, .Settings = onlyPart(type, settings)};
  if (isFibaro(type)) {
    row.Info = TRY(checkFibaro(type, settings));
    return deps_.dbAccessor.UpdateController(id, TRY(storedRow(row)));
  }
  if (type != controller_type::RIRI) return unsupported(type);

  TRY(checkRIRI(settings.RIRI));
  // The worker's config goes first and the row last: when the scheduler refuses, the stored row
  // stays as it was.
  TRY(deps_.ririScheduler.UpdateControllerConfig(id, settings.RIRI));
  return deps_.dbAccessor.UpdateController(id, TRY(storedRow(row)));
}

Status ControllerServiceImpl::deleteLinks(int32_t controllerId) {
  // Instance links whose device could not be withdrawn go too: a link to a
  // controller that is gone would be looked at on every value change.
  auto left = TRY(deps_.dbAccessor.GetControllerInstanceXrefsByControllerID(controllerId));
  // The links are read again by deleteLinks, not passed in, because RemoveController's loop has
  // already deleted some of them. The first failure ends the removal with the controller row still
  // present.
  for (const auto& link : left) {
    TRY(deps_.dbAccessor.DeleteControllerInstanceXref(controllerId, link.InstanceID));
  }
  TRY(deps_.dbAccessor.DeleteControllerSectionXrefs(controllerId));
  TRY(deps_.dbAccessor.DeleteControllerRoomXrefs(controllerId));
  return deps_.dbAccessor.DeleteControllerIconXrefs(controllerId);
}

// Devices are withdrawn while the links and the controller row still exist, then the links go,
// then the row, then the RIRI worker. Failures on single devices are only logged, so a controller
// that is switched off or gone can still be removed. The row is read through GetController because
// withdrawing a Fibaro device needs the clear password.
Status ControllerServiceImpl::RemoveController(int32_t id) {
  auto controller = TRY(GetController(id));
  const auto& type = controller.Type;
  // Tested before the first deletion, so an unsupported type leaves its links and row untouched.
  if (!isFibaro(type) && type != controller_type::RIRI) return unsupported(type);

  auto links = TRY(deps_.dbAccessor.GetControllerInstanceXrefsByControllerID(id));
  for (const auto& link : links) {
    if (type == controller_type::RIRI) {
      // For RIRI nothing but the link is removed here. A link that fails to go is tried again in
      // deleteLinks, where an error does end the removal.
      if (auto st = deps_.dbAccessor.DeleteControllerInstanceXref(id, link.InstanceID); !st) {
        log::Errorf("error removing RIRI device {}: {}", link.InstanceID, st.error());
      }
      continue;
    }
    if (auto st = removeFibaroDevice(controller, link.InstanceID); !st) {
      log::Errorf("error removing {} device {}: {}",
                  type == controller_type::FibaroHC2 ? "FIBAROHC2" : "FIBAROHC3", link.InstanceID,
                  st.error());
    }
  }
  TRY(deleteLinks(id));
  TRY(deps_.dbAccessor.DeleteController(id));
  // Reached only when the row is gone: if a deletion above fails, the worker keeps running for the
  // row that is still there.
  if (type == controller_type::RIRI) return deps_.ririScheduler.RemoveController(id);
  return ok();
}

// ---- identity, discovery, address -------------------------------------------------------------

Result<model::ControllerInfo> ControllerServiceImpl::GetControllerInfo(
    const model::ControllerType& type, const model::ControllerSettings& settings) {
  // Stores nothing and tests no serial or interval, unlike the checks in CreateController, so a
  // success here does not mean that creating will succeed.
  model::ControllerInfo info;
  if (type == controller_type::FibaroHC2) {
    info.FibaroHC2 = TRY(deps_.fibaroHC2Client.GetInfo(settings.FibaroHC2));
    return info;
  }
  if (type == controller_type::FibaroHC3) {
    info.FibaroHC3 = TRY(deps_.fibaroHC3Client.GetInfo(settings.FibaroHC3));
    return info;
  }
  if (type == controller_type::RIRI) {
    // There is no identity to read for RIRI: success returns an info with both Fibaro parts at
    // their defaults.
    TRY(deps_.ririClient.CheckConnection(settings.RIRI));
    return info;
  }
  return unsupported(type);
}

Result<std::vector<DiscoveredController>> ControllerServiceImpl::DiscoverControllers(
    const std::vector<model::ControllerType>&) {
  RunOptions run;
  // bash gets the script's path as an argument and reads the file itself, so the script needs no
  // execute permission.
  run.argv = {"/bin/bash", settings_.fibaroFinderScript};
  run.bypassToolRoot = true;
  run.timeout = settings_.discoveryTimeout;
  run.outputCap = kDiscoveryOutputCap;
  auto result = TRY(deps_.processRunner.Run(run));
  // Run reports a program that could not be run, ExitError one that ended badly. Either fails the
  // discovery, so an empty list means that the script finished and no line matched.
  TRY(result.ExitError());

  const auto lines = splitEvery(result.output, '\n');
  log::Debugf("fibaro rows: [{}]", fmt::join(lines, " "));

  // Two serial prefixes can share a type, and the subtype tells them apart: HC2 and HCL are both
  // FibaroHC2. The prefixes agree with those checkSerial accepts, so a change to one likely
  // belongs in the other.
  static const DiscoveryPrefix kPrefixes[] = {
      {"HC2", controller_type::FibaroHC2, "fibaro-hc2"},
      {"HCL", controller_type::FibaroHC2, "fibaro-hcl"},
      {"HC3", controller_type::FibaroHC3, "fibaro-hc3"},
      {"YH-", controller_type::FibaroHC3, "fibaro-hc3l"},
  };
  std::vector<DiscoveredController> found;
  for (const auto& line : lines) {
    const auto fields = splitEvery(line, ' ');
    // The line must have exactly four fields with single spaces between them; a doubled space adds
    // an empty field and the line is skipped. The empty text after the final newline gives one
    // field and is dropped here too.
    if (fields.size() != 4) continue;
    for (const auto& prefix : kPrefixes) {
      // The whole first field must equal the prefix. A line "HC3 a b c" gives type FibaroHC3,
      // subtype "fibaro-hc3", then a and c; the third field is not used.
      if (fields[0] != prefix.field) continue;
      found.push_back({prefix.type, std::string(prefix.subtype), fields[1], fields[3]});
      break;
    }
  }
  return found;
}

Result<std::string> ControllerServiceImpl::getRelativeZorianAddress(
    const std::string& controllerAddress) {
  RunOptions run;
  run.argv = {"ip", "route", "get", controllerAddress};
  run.timeout = settings_.ipTimeout;
  run.outputCap = kIpOutputCap;
  auto result = TRY(deps_.processRunner.Run(run));
  // A bad exit, such as for an address without a route, is an empty answer here and not an error,
  // so callers must test for the empty string.
  if (!result.Succeeded()) return std::string();
  const std::string_view output = result.output;
  // Only the first line is searched. Without a newline, find gives npos and substr takes the whole
  // output. The words are copies, so they do not depend on `result`.
  const auto fields = words(output.substr(0, output.find('\n')));
  // The route through a router names the router and the interface before
  // "src"; the address after "src" is the gateway's either way.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    // For "C via R dev eth0 src G uid 0" the match is at index 5 and G, at index 6, is returned.
    // The loop stops one word early, so a closing "src" with nothing after it is passed over.
    if (fields[i] == "src") return fields[i + 1];
  }
  return std::string();
}

// ---- RIRI workers -----------------------------------------------------------------------------

Status ControllerServiceImpl::InitSchedulers() {
  auto rows = TRY(deps_.dbAccessor.GetControllers());
  for (auto& row : rows) {
    // Other types are skipped before their passwords are opened, so a Fibaro row that cannot be
    // decrypted has no effect on the workers.
    if (row.Type != controller_type::RIRI) continue;
    // Copied out first, because the row is moved from on the next step and the log line still
    // needs its id.
    const int32_t id = row.ID;
    auto clear = clearRow(std::move(row));
    // A decryption error becomes a Status like a spawn error, so one log line serves both and the
    // loop goes on to the next controller.
    Status st = clear ? deps_.ririScheduler.SpawnController(id, clear->Settings.RIRI)
                      : Status(fail(clear.error()));
    if (!st) log::Errorf("error spawning controller {}: {}", id, st.error());
  }
  return ok();
}

// ---- reads ------------------------------------------------------------------------------------

Result<std::vector<model::Controller>> ControllerServiceImpl::GetControllers() {
  auto rows = TRY(deps_.dbAccessor.GetControllers());
  // One row that cannot be decrypted fails the whole read, where InitSchedulers would log it and
  // go on.
  for (auto& row : rows) row = TRY(clearRow(std::move(row)));
  return rows;
}

// The way to a single controller with its password in clear; SynchronizeRooms, RemoveController
// and the notifier's callback all use it, so a change here reaches them too.
Result<model::Controller> ControllerServiceImpl::GetController(int32_t controllerId) {
  return clearRow(TRY(deps_.dbAccessor.GetController(controllerId)));
}

// The four link reads hand on what the store returns: no decryption step, and no test here that
// the controller exists.
Result<std::vector<model::ControllerIconXref>>
ControllerServiceImpl::GetControllerIconXrefByControllerID(int32_t controllerId) {
  return deps_.dbAccessor.GetControllerIconXrefsByControllerID(controllerId);
}

Result<std::vector<model::ControllerInstanceXref>>
ControllerServiceImpl::GetControllerInstanceXrefByControllerID(int32_t controllerId) {
  return deps_.dbAccessor.GetControllerInstanceXrefsByControllerID(controllerId);
}

Result<std::vector<model::ControllerRoomXref>>
ControllerServiceImpl::GetControllerRoomXrefByControllerID(int32_t controllerId) {
  return deps_.dbAccessor.GetControllerRoomXrefsByControllerID(controllerId);
}

Result<std::vector<model::ControllerSectionXref>>
ControllerServiceImpl::GetControllerSectionXrefByControllerID(int32_t controllerId) {
  return deps_.dbAccessor.GetControllerSectionXrefsByControllerID(controllerId);
}

Result<ControllerDevicePreview> ControllerServiceImpl::PreviewDeviceForInstance(int32_t, int32_t) {
  return fail("implement me");
}

// ---- restores ---------------------------------------------------------------------------------

Status ControllerServiceImpl::RestoreControllerIcon(int32_t controllerId,
                                                    const std::string& iconUUID,
                                                    int32_t controllerIconId) {
  // The restores write a link from the ids given and contact no controller, so whether the icon,
  // device, room or section still exists there is not tested.
  model::ControllerIconXref link{.ControllerID = controllerId, .IconUUID = iconUUID};
  link.Params.ControllerIconID = controllerIconId;
  return deps_.dbAccessor.UpsertControllerIconXref(link);
}

Status ControllerServiceImpl::RestoreControllerInstance(
    int32_t controllerId, int32_t instanceId, int32_t controllerDeviceId,
    const model::ControllerInstanceXrefRIRIParams& riri) {
  model::ControllerInstanceXref link{.ControllerID = controllerId, .InstanceID = instanceId};
  // The cast assigns just the RIRI part of Params, leaving its other members alone; the device id
  // is a separate argument and is set next.
  static_cast<model::ControllerInstanceXrefRIRIParams&>(link.Params) = riri;
  link.Params.ControllerDeviceID = controllerDeviceId;
  return deps_.dbAccessor.UpsertControllerInstanceXref(link);
}

// The gateway's room id comes before the controller's, and both are int32_t, so swapped arguments
// would compile. The link has the same fields as one written by SynchronizeRooms, which matches
// rooms by ControllerRoomID.
Status ControllerServiceImpl::RestoreControllerRoom(int32_t controllerId, int32_t roomId,
                                                    int32_t controllerRoomId) {
  model::ControllerRoomXref link{.ControllerID = controllerId, .RoomID = roomId};
  link.Params.ControllerRoomID = controllerRoomId;
  return deps_.dbAccessor.AddControllerRoomXref(link);
}

// As for rooms, the gateway's id comes first. ControllerSectionID is what SynchronizeRooms looks
// up to recognise a section instead of creating it again.
Status ControllerServiceImpl::RestoreControllerSection(int32_t controllerId, int32_t sectionId,
                                                       int32_t controllerSectionId) {
  model::ControllerSectionXref link{.ControllerID = controllerId, .SectionID = sectionId};
  link.Params.ControllerSectionID = controllerSectionId;
  return deps_.dbAccessor.AddControllerSectionXref(link);
}

}  // namespace zorian::service::controllers
