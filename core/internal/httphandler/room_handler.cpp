/*
 * Translates HTTP requests for sections and rooms into calls on a RoomService, and its results
 * into JSON replies. A change decodes the path id and the body first, so unusable input ends with
 * 400 before the service is called, while a service error ends with 500. A read builds a tree:
 * sections, their rooms, and the controller links of both. The handlers share just a pointer to
 * the service, which must outlive them.
 */
#include "core/internal/httphandler/room_handler.h"

#include <string>

#include "core/internal/httphandler/handler_support.h"

namespace zorian::httphandler {

using nlohmann::ordered_json;

namespace {

// Body of both create and update. A key left out keeps the initializer, so {} decodes to an empty
// name and false.
struct SectionCreateRequest {
  std::string Name;
  bool IsLocal = false;
};
struct RoomCreateRequest {
  std::string Name;
  int32_t SectionID = 0;
  bool IsLocal = false;
};

Result<SectionCreateRequest> DecodeSection(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "SectionCreateRequestDTO"));
  SectionCreateRequest out;
  // Stops at the first key that fails: {"name":1} returns an error here and isLocal is not looked
  // at.
  TRY(Field(body, "name", out.Name));
  TRY(Field(body, "isLocal", out.IsLocal));
  return out;
}

Result<RoomCreateRequest> DecodeRoom(const http::Request& request) {
  auto body = TRY(ParseObjectBody(request, "RoomCreateRequestDTO"));
  RoomCreateRequest out;
  TRY(Field(body, "name", out.Name));
  TRY(Field(body, "sectionId", out.SectionID));
  TRY(Field(body, "isLocal", out.IsLocal));
  return out;
}

Result<ordered_json> RoomJson(service::RoomService& rooms, const model::Room& room) {
  auto xrefs = rooms.GetControllerRoomXrefsByRoomID(room.ID);
  if (!xrefs)
    return fail(
        wrap(xrefs.error(), fmt::format("cannot get room-controller xrefs for room {}", room.ID)));
  // Made an array up front because a default ordered_json is null; a room without links must give
  // [], not null.
  ordered_json controllers = ordered_json::array();
  for (const auto& x : *xrefs) {
    controllers.push_back(ordered_json{{"controllerId", x.ControllerID},
                                       {"controllerRoomId", x.Params.ControllerRoomID}});
  }
  // ordered_json writes keys in insertion order, so the order of these assignments is the order on
  // the wire.
  ordered_json out = ordered_json::object();
  out["id"] = room.ID;
  out["name"] = room.Name;
  out["sectionId"] = room.SectionID;
  out["isLocal"] = room.IsLocal;
  out["isDefault"] = room.IsDefault;
  out["controllers"] = std::move(controllers);
  return out;
}

// Asks the service once for the rooms, once per room through RoomJson and once for the section's
// links. With GetSections' own call, two sections holding one room in total cost 1 + 2*2 + 1 = 6
// calls.
Result<ordered_json> SectionJson(service::RoomService& rooms, const model::Section& section) {
  auto sectionRooms = rooms.GetRoomsBySectionID(section.ID);
  if (!sectionRooms) {
    return fail(
        wrap(sectionRooms.error(), fmt::format("cannot get rooms for section {}", section.ID)));
  }
  ordered_json roomList = ordered_json::array();
  // A failing room leaves the whole function with RoomJson's message as it is, so the error names
  // the room and not the section.
  for (const auto& room : *sectionRooms) roomList.push_back(TRY(RoomJson(rooms, room)));
  auto xrefs = rooms.GetControllerSectionXrefsBySectionID(section.ID);
  if (!xrefs) {
    return fail(wrap(xrefs.error(),
                     fmt::format("cannot get room-controller xrefs for section {}", section.ID)));
  }
  ordered_json controllers = ordered_json::array();
  for (const auto& x : *xrefs) {
    controllers.push_back(ordered_json{{"controllerId", x.ControllerID},
                                       {"controllerSectionId", x.Params.ControllerSectionID}});
  }
  ordered_json out = ordered_json::object();
  out["id"] = section.ID;
  out["name"] = section.Name;
  out["isLocal"] = section.IsLocal;
  out["isDefault"] = section.IsDefault;
  out["rooms"] = std::move(roomList);
  out["controllers"] = std::move(controllers);
  return out;
}

}  // namespace

http::JsonHandler GetSections(service::RoomService& rooms) {
  // Captures the address of the service, not the reference parameter, whose scope ends when this
  // function returns.
  return [rooms = &rooms](http::Request&) -> http::JsonReply {
    auto sections = rooms->GetSections();
    if (!sections) return http::ReplyError(500, wrap(sections.error(), "cannot get sections"));
    ordered_json out = ordered_json::array();
    for (const auto& section : *sections) {
      auto one = SectionJson(*rooms, section);
      // One failing section drops the whole list; the message already says what failed, so it is
      // not wrapped again.
      if (!one) return http::ReplyError(500, one.error());
      out.push_back(std::move(*one));
    }
    return http::Reply(std::move(out));
  };
}

http::JsonHandler PostSection(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    auto body = DecodeSection(request);
    if (!body) return http::ReplyError(400, body.error());
    if (auto id = rooms->AddSection(body->Name, body->IsLocal); !id)
      return http::ReplyError(500, id.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PutSection(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    // The route admits digits only, yet 99999999999 matches it and does not fit a 32-bit id, so
    // the conversion can still fail and gives 400.
    auto id = PathID(request, "sectionID");
    if (!id) return http::ReplyError(400, id.error());
    auto body = DecodeSection(request);
    if (!body) return http::ReplyError(400, body.error());
    // A full replacement, not a merge: a PUT that omits isLocal sends false. IsDefault is not
    // taken from the request.
    model::Section section;
    section.ID = *id;
    section.Name = body->Name;
    section.IsLocal = body->IsLocal;
    if (auto st = rooms->UpdateSection(*id, section); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler DeleteSection(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "sectionID");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = rooms->RemoveSection(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostRoom(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    auto body = DecodeRoom(request);
    if (!body) return http::ReplyError(400, body.error());
    if (auto id = rooms->AddRoom(body->SectionID, body->Name, body->IsLocal); !id) {
      return http::ReplyError(500, id.error());
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler PutRoom(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "roomID");
    if (!id) return http::ReplyError(400, id.error());
    auto body = DecodeRoom(request);
    if (!body) return http::ReplyError(400, body.error());
    // The path supplies the ID and the body the section, so a PUT can move a room, and one without
    // sectionId sends 0.
    model::Room room;
    room.ID = *id;
    room.Name = body->Name;
    room.SectionID = body->SectionID;
    room.IsLocal = body->IsLocal;
    if (auto st = rooms->UpdateRoom(*id, room); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler DeleteRoom(service::RoomService& rooms) {
  return [rooms = &rooms](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "roomID");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = rooms->RemoveRoom(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

void RegisterRoomRoutes(http::RouteGroup& sectionGroup, http::RouteGroup& roomGroup,
                        service::RoomService& rooms) {
  sectionGroup.Get("", http::ResponseHandler(GetSections(rooms)));
  sectionGroup.Post("", http::ResponseHandler(PostSection(rooms)));
  sectionGroup.Put("/{sectionID:\\d+}", http::ResponseHandler(PutSection(rooms)));
  sectionGroup.Delete("/{sectionID:\\d+}", http::ResponseHandler(DeleteSection(rooms)));

  // Rooms have no GET of their own; clients read them inside GetSections.
  roomGroup.Post("", http::ResponseHandler(PostRoom(rooms)));
  roomGroup.Put("/{roomID:\\d+}", http::ResponseHandler(PutRoom(rooms)));
  roomGroup.Delete("/{roomID:\\d+}", http::ResponseHandler(DeleteRoom(rooms)));
}

}  // namespace zorian::httphandler
