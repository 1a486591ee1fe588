/*
 * Keeps a small in-memory model of controllers behind the service interface. A call that changes
 * something writes its line to the shared EventSink, then checks the error knobs, then edits the
 * rows, so a call made to fail leaves its line but changes no row. Controllers and their four
 * kinds of link rows sit in separate vectors tied together by ControllerID, and reads hand out
 * copies of them. The vectors are public, so a test can fill them beforehand and inspect them
 * afterwards. Nothing here takes a lock, so calls from several threads need ordering from outside.
 */
#pragma once
// The controllers (HC2, HC3, RIRI), recorded instead of notified, with their
// rows and link rows kept in memory (no controller is contacted):
//   "controller variable <instance id> <name> <value> <value type>"
//   "controller state <instance id> <state>"
//   "controller create <type> <name>"
//   "controller update <id> <type> <name>"
//   "controller remove <id>"
//   "controller info <type>"
//   "controller discover"
//   "controller schedulers"
//   "controller device create <controller id> <instance id> <value names>"
//   "controller device remove <controller id> <instance id>"
//   "controller preview <controller id> <instance id>"
//   "controller sync rooms <controller id>"
//   "controller link instance <controller id> <instance id> <device id> <value names>"
//   "controller link icon <controller id> <icon uuid> <controller icon id>"
//   "controller link room <controller id> <room id> <controller room id>"
//   "controller link section <controller id> <section id> <controller section id>"
// The reads are not recorded. Update, removal and the device operations
// change the rows kept here; discovery answers `discovered`; the preview
// always fails. Every call fails with `failWith` when it is
// set (after it is recorded); `failCreate` fails only the creations.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <vector>

#include "core/internal/service/controller_service.h"
#include "test/support/event_recorder.h"

namespace zorian::testing {

class RecordingControllerService final : public service::ControllerService {
 public:
  // The sink is held by reference and must outlive this object.
  explicit RecordingControllerService(EventSink& events) : events_(events) {}
  Status NotifyInstanceVariableChange(const model::Instance& instance,
                                      const model::Variable& variable) override {
    events_.Add(fmt::format("controller variable {} {} {} {}", instance.ID, variable.Name,
                            FormatV(variable.Value), variable.ValueType));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Status NotifyInstanceStateChange(const model::Instance& instance, int32_t state) override {
    events_.Add(fmt::format("controller state {} {}", instance.ID, state));
    if (failWith) return fail(*failWith);
    return ok();
  }

  Result<int32_t> CreateController(const model::ControllerType& type, const std::string& name,
                                   const model::ControllerSettings& settings) override {
    events_.Add(fmt::format("controller create {} {}", type, name));
    if (failWith) return fail(*failWith);
    // Comes after failWith, so that error wins when both are set. It also returns before nextId is
    // touched: a failed creation uses up no id, and the next successful one gets the number this
    // one would have had.
    if (failCreate) return fail(*failCreate);
    model::Controller c;
    // Ids count up from nextId: 1, 2, 3 with the default start, and a removed id is not handed out
    // again. Rows a test puts into controllers itself are not looked at here, so nextId has to be
    // raised above their ids to keep ids unique.
    c.ID = nextId++;
    c.Type = type;
    c.Name = name;
    c.Settings = settings;
    controllers.push_back(c);
    return c.ID;
  }
  Status UpdateController(int32_t id, const model::ControllerType& type, const std::string& name,
                          const model::ControllerSettings& settings) override {
    events_.Add(fmt::format("controller update {} {} {}", id, type, name));
    if (failWith) return fail(*failWith);
    // Overwrites the first row with this id where it stands, so its id and its place in the list
    // stay the same. An unknown id leaves the loop without a change and ends in the error below.
    for (auto& c : controllers) {
      if (c.ID != id) continue;
      c.Type = type;
      c.Name = name;
      c.Settings = settings;
      return ok();
    }
    return fail(missing(id));
  }
  Status RemoveController(int32_t id) override {
    events_.Add(fmt::format("controller remove {}", id));
    if (failWith) return fail(*failWith);
    // erase_if returns how many rows it erased. Zero means the id is unknown, and the call fails
    // before any link row is touched.
    auto gone = std::erase_if(controllers, [&](const auto& c) { return c.ID == id; });
    if (gone == 0) return fail(missing(id));
    // The links go with their controller, so the Xref reads return empty lists for this id
    // afterwards and no link row points at a controller that is gone.
    std::erase_if(instanceXrefs, [&](const auto& x) { return x.ControllerID == id; });
    std::erase_if(sectionXrefs, [&](const auto& x) { return x.ControllerID == id; });
    std::erase_if(roomXrefs, [&](const auto& x) { return x.ControllerID == id; });
    std::erase_if(iconXrefs, [&](const auto& x) { return x.ControllerID == id; });
    return ok();
  }
  Result<model::ControllerInfo> GetControllerInfo(const model::ControllerType& type,
                                                  const model::ControllerSettings&) override {
    events_.Add(fmt::format("controller info {}", type));
    if (failWith) return fail(*failWith);
    // The answer is a default-constructed info whatever type and settings are asked about.
    return model::ControllerInfo{};
  }
  Result<std::vector<service::DiscoveredController>> DiscoverControllers(
      const std::vector<model::ControllerType>&) override {
    events_.Add("controller discover");
    if (failWith) return fail(*failWith);
    // The requested types do not filter the answer: the test's list comes back whole.
    return discovered;
  }
  Status InitSchedulers() override {
    events_.Add("controller schedulers");
    if (failWith) return fail(*failWith);
    return ok();
  }
  Status CreateDeviceForInstance(int32_t controllerId, int32_t instanceId,
                                 const service::ControllerDeviceParams& params) override {
    // Only the keys of the map go into the event, not the items. Two keys a and b, met in that
    // order, are recorded as [a b], and an empty map as [].
    std::vector<std::string> names;
    for (const auto& [name, item] : params.RIRIValuesMap) names.push_back(name);
    events_.Add(fmt::format("controller device create {} {} [{}]", controllerId, instanceId,
                            fmt::join(names, " ")));
    if (failWith) return fail(*failWith);
    // Drops an earlier link of the same pair first, so creating a device twice leaves one row,
    // with the newer values and at the end of the list. Both ids must match: creating 1/5 leaves
    // the rows 1/6 and 2/5 alone. Whether the controller exists is not checked.
    std::erase_if(instanceXrefs, [&](const auto& x) {
      return x.ControllerID == controllerId && x.InstanceID == instanceId;
    });
    // Params starts out with its defaults and only ValuesMap is filled in, so the row carries no
    // device id chosen by the caller, unlike one made by RestoreControllerInstance.
    model::ControllerInstanceXref x{controllerId, instanceId, {}};
    x.Params.ValuesMap = params.RIRIValuesMap;
    instanceXrefs.push_back(x);
    return ok();
  }
  Status RemoveDeviceForInstance(int32_t controllerId, int32_t instanceId) override {
    events_.Add(fmt::format("controller device remove {} {}", controllerId, instanceId));
    if (failWith) return fail(*failWith);
    // The count of erased rows is ignored, so removing a link that does not exist succeeds,
    // whereas RemoveController fails for an unknown id.
    std::erase_if(instanceXrefs, [&](const auto& x) {
      return x.ControllerID == controllerId && x.InstanceID == instanceId;
    });
    return ok();
  }
  Result<service::ControllerDevicePreview> PreviewDeviceForInstance(int32_t controllerId,
                                                                    int32_t instanceId) override {
    events_.Add(fmt::format("controller preview {} {}", controllerId, instanceId));
    // Returned without a look at failWith, so the error text is the same whether or not that knob
    // is set.
    return fail(Error("implement me"));
  }
  Status SynchronizeRooms(int32_t controllerId) override {
    events_.Add(fmt::format("controller sync rooms {}", controllerId));
    if (failWith) return fail(*failWith);
    return ok();
  }
  Result<model::Controller> GetController(int32_t id) override {
    if (failWith) return fail(*failWith);
    // Returns a copy of the row, so later updates do not show in it and changing it does not alter
    // the kept row.
    for (const auto& c : controllers) {
      if (c.ID == id) return c;
    }
    return fail(missing(id));
  }
  Result<std::vector<model::Controller>> GetControllers() override {
    if (failWith) return fail(*failWith);
    return controllers;
  }
  Result<std::vector<model::ControllerIconXref>> GetControllerIconXrefByControllerID(
      int32_t controllerId) override {
    // The failWith check for the four Xref reads sits inside the helper.
    return of(iconXrefs, controllerId);
  }
  Result<std::vector<model::ControllerInstanceXref>> GetControllerInstanceXrefByControllerID(
      int32_t controllerId) override {
    return of(instanceXrefs, controllerId);
  }
  Result<std::vector<model::ControllerRoomXref>> GetControllerRoomXrefByControllerID(
      int32_t controllerId) override {
    return of(roomXrefs, controllerId);
  }
  Result<std::vector<model::ControllerSectionXref>> GetControllerSectionXrefByControllerID(
      int32_t controllerId) override {
    return of(sectionXrefs, controllerId);
  }

  Status RestoreControllerIcon(int32_t controllerId, const std::string& iconUUID,
                               int32_t controllerIconId) override {
    events_.Add(
        fmt::format("controller link icon {} {} {}", controllerId, iconUUID, controllerIconId));
    if (failWith) return fail(*failWith);
    // Restoring appends without searching for an existing row, so restoring the same link twice
    // leaves two rows. The same holds for the instance, room and section links below.
    model::ControllerIconXref x{controllerId, iconUUID, {}};
    x.Params.ControllerIconID = controllerIconId;
    iconXrefs.push_back(x);
    return ok();
  }
  Status RestoreControllerInstance(int32_t controllerId, int32_t instanceId,
                                   int32_t controllerDeviceId,
                                   const model::ControllerInstanceXrefRIRIParams& riri) override {
    std::vector<std::string> names;
    for (const auto& [name, item] : riri.ValuesMap) names.push_back(name);
    events_.Add(fmt::format("controller link instance {} {} {} [{}]", controllerId, instanceId,
                            controllerDeviceId, fmt::join(names, " ")));
    if (failWith) return fail(*failWith);
    model::ControllerInstanceXref x{controllerId, instanceId, {}};
    // The cast selects the RIRI part of Params as the target, so the caller's RIRI parameters are
    // copied in one go and the rest of Params keeps its defaults. The device id is assigned after
    // the copy, so the argument is what the row ends up with.
    static_cast<model::ControllerInstanceXrefRIRIParams&>(x.Params) = riri;
    x.Params.ControllerDeviceID = controllerDeviceId;
    instanceXrefs.push_back(x);
    return ok();
  }
  Status RestoreControllerRoom(int32_t controllerId, int32_t roomId,
                               int32_t controllerRoomId) override {
    events_.Add(
        fmt::format("controller link room {} {} {}", controllerId, roomId, controllerRoomId));
    if (failWith) return fail(*failWith);
    model::ControllerRoomXref x{controllerId, roomId, {}};
    x.Params.ControllerRoomID = controllerRoomId;
    roomXrefs.push_back(x);
    return ok();
  }
  Status RestoreControllerSection(int32_t controllerId, int32_t sectionId,
                                  int32_t controllerSectionId) override {
    events_.Add(fmt::format("controller link section {} {} {}", controllerId, sectionId,
                            controllerSectionId));
    if (failWith) return fail(*failWith);
    model::ControllerSectionXref x{controllerId, sectionId, {}};
    x.Params.ControllerSectionID = controllerSectionId;
    sectionXrefs.push_back(x);
    return ok();
  }

  // Stays in force for later calls until the test resets it.
  std::optional<Error> failWith;
  std::optional<Error> failCreate;
  int32_t nextId = 1;
  // The rows, in the order they were created or given.
  std::vector<model::Controller> controllers;
  std::vector<model::ControllerInstanceXref> instanceXrefs;
  std::vector<model::ControllerSectionXref> sectionXrefs;
  std::vector<model::ControllerRoomXref> roomXrefs;
  std::vector<model::ControllerIconXref> iconXrefs;
  std::vector<service::DiscoveredController> discovered;

 private:
  // Shared by the calls that look a controller up by id; id 7 gives "no controller 7".
  static Error missing(int32_t id) { return Error(fmt::format("no controller {}", id)); }
  // Copies the rows of one controller in their stored order. With rows for controllers 1, 2, 1,
  // asking for 1 gives the first and the third. A controller without links, or one that does not
  // exist, gives an empty list and not an error. Any row type with a ControllerID member fits.
  template <typename Row>
  Result<std::vector<Row>> of(const std::vector<Row>& rows, int32_t controllerId) const {
    if (failWith) return fail(*failWith);
    std::vector<Row> out;
    for (const auto& row : rows) {
      if (row.ControllerID == controllerId) out.push_back(row);
    }
    return out;
  }

  EventSink& events_;
};

}  // namespace zorian::testing
