// ControllerServiceImpl: bringing a Fibaro controller's sections and rooms
// into the gateway's, adding and renaming only.

#include <fmt/format.h>

#include "core/internal/service/app/controllers/service/controller_service_impl.h"
#include "core/pkg/logger/logger.h"

namespace zorian::service::controllers {

namespace controller_type = model::controller_type;

namespace {

std::string describe(const fibaro::FibaroSection& s) {
  // Doubled braces print as literal ones: section 5 named Hall with sort order 2 is logged as {5
  // Hall 2}.
  return fmt::format("{{{} {} {}}}", s.ID, s.Name, s.SortOrder);
}

std::string describe(const fibaro::FibaroRoom& r) {
  // The last number is the controller's section id, not the gateway's.
  return fmt::format("{{{} {} {}}}", r.ID, r.Name, r.SectionID);
}

// Takes the element at `i` out: the last one moves into its place.
template <typename T>
void takeOut(std::vector<T>& list, size_t i) {
  // `i` must be a valid index. Order is not kept: taking index 1 out of [a, b, c, d] leaves [a, d,
  // c]. When `i` is the last index, the element is moved onto itself and then dropped.
  list[i] = std::move(list.back());
  list.pop_back();
}

// Gives an index because takeOut needs one. It holds until the next takeOut on the list; with a
// repeated id the first match wins.
template <typename T>
std::optional<size_t> findByID(const std::vector<T>& list, int32_t id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return i;
  }
  return std::nullopt;
}

}  // namespace

// Sections come before rooms, since a room is written with the gateway id of its section. In both
// passes a linked entry is matched and taken out of the fetched list, so what remains has no link
// yet and is created. An error from a read ends the call before anything is written; later errors
// on single rows are logged and the call still returns ok.
Status ControllerServiceImpl::SynchronizeRooms(int32_t controllerId) {
  auto controller = TRY(GetController(controllerId));
  std::vector<fibaro::FibaroSection> sections;
  std::vector<fibaro::FibaroRoom> rooms;
  if (controller.Type == controller_type::FibaroHC2) {
    sections = TRY(deps_.fibaroHC2Client.GetSections(controller.Settings.FibaroHC2));
    rooms = TRY(deps_.fibaroHC2Client.GetRooms(controller.Settings.FibaroHC2));
  } else if (controller.Type == controller_type::FibaroHC3) {
    sections = TRY(deps_.fibaroHC3Client.GetSections(controller.Settings.FibaroHC3));
    rooms = TRY(deps_.fibaroHC3Client.GetRooms(controller.Settings.FibaroHC3));
  } else {
    return fail("unsupported controller type");
  }
  auto linkedSections = TRY(deps_.dbAccessor.GetControllerWithSections(controllerId));
  auto linkedRooms = TRY(deps_.dbAccessor.GetControllerWithRooms(controllerId));

  // Controller section id to gateway section id.
  std::map<int32_t, int32_t> sectionOf;
  // A section missing from the map, for instance one whose AddSection failed, gives 0.
  auto gatewaySection = [&](int32_t controllerSection) {
    auto it = sectionOf.find(controllerSection);
    return it == sectionOf.end() ? 0 : it->second;
  };

  for (const auto& linked : linkedSections.Sections) {
    auto i = findByID(sections, linked.XrefParams.ControllerSectionID);
    // The controller no longer lists this section; the gateway keeps its own, as nothing is
    // deleted here.
    if (!i) continue;
    const auto& remote = sections[*i];
    // Recorded even when the name is unchanged or the update fails, as the rooms below need the
    // mapping either way.
    sectionOf[remote.ID] = linked.Section.ID;
    if (linked.Section.Name != remote.Name) {
      log::Debugf("TODO: updating section name: {} {} {}", linked.Section.ID, linked.Section.Name,
                  remote.Name);
      model::Section renamed = linked.Section;
      renamed.Name = remote.Name;
      if (auto st = deps_.dbAccessor.UpdateSection(linked.Section.ID, renamed); !st) {
        log::Errorf("error while updating section: {}, {}", describe(remote), st.error());
      }
    }
    // Must stay the last step: `remote` refers into `sections`, and this overwrites or drops that
    // element.
    takeOut(sections, *i);
  }

  for (const auto& remote : sections) {
    log::Debugf("creating section: {}", describe(remote));
    auto id = deps_.dbAccessor.AddSection(model::Section{.Name = remote.Name});
    if (!id) {
      log::Errorf("error while adding section: {}, {}", describe(remote), id.error());
      continue;
    }
    const auto sectionId = static_cast<int32_t>(*id);
    // Set before the link is written, so the section's rooms are placed in it even when linking
    // fails.
    sectionOf[remote.ID] = sectionId;
    model::ControllerSectionXref link{.ControllerID = controllerId, .SectionID = sectionId};
    link.Params.ControllerSectionID = remote.ID;
    if (auto st = deps_.dbAccessor.AddControllerSectionXref(link); !st) {
      log::Errorf("error while adding section: {}, {}", describe(remote), st.error());
    }
  }

  for (const auto& linked : linkedRooms.Rooms) {
    auto i = findByID(rooms, linked.XrefParams.ControllerRoomID);
    if (!i) continue;
    const auto& remote = rooms[*i];
    if (linked.Room.Name != remote.Name) {
      log::Infof("TODO: update room name: {} {} {}", linked.Room.ID, linked.Room.Name, remote.Name);
      model::Room renamed = linked.Room;
      renamed.Name = remote.Name;
      // The section is carried over along with a new name; a room whose name is unchanged is not
      // written.
      renamed.SectionID = gatewaySection(remote.SectionID);
      if (auto st = deps_.dbAccessor.UpdateRoom(linked.Room.ID, renamed); !st) {
        log::Errorf("error while updating room: {}, {}", describe(remote), st.error());
      }
    }
    takeOut(rooms, *i);
  }

  for (const auto& remote : rooms) {
    log::Debugf("creating room: {}", describe(remote));
    auto id = deps_.dbAccessor.AddRoom(
        model::Room{.Name = remote.Name, .SectionID = gatewaySection(remote.SectionID)});
    if (!id) {
      log::Errorf("error while adding room: {}, {}", describe(remote), id.error());
      continue;
    }
    model::ControllerRoomXref link{.ControllerID = controllerId,
                                   .RoomID = static_cast<int32_t>(*id)};
    link.Params.ControllerRoomID = remote.ID;
    if (auto st = deps_.dbAccessor.AddControllerRoomXref(link); !st) {
      log::Errorf("error while adding room: {}, {}", describe(remote), st.error());
    }
  }
  return ok();
}

}  // namespace zorian::service::controllers
