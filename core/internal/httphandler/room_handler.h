/*
 * Declares the factories that build one handler each for reading and changing sections and rooms,
 * and the function that binds them to routes.
 */
#pragma once
// Routes of the building's sections and rooms.

#include "core/internal/service/room_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

// The returned handler keeps a pointer to rooms, so the service must outlive it.
http::JsonHandler GetSections(service::RoomService& rooms);
http::JsonHandler PostSection(service::RoomService& rooms);
http::JsonHandler PutSection(service::RoomService& rooms);
http::JsonHandler DeleteSection(service::RoomService& rooms);
http::JsonHandler PostRoom(service::RoomService& rooms);
http::JsonHandler PutRoom(service::RoomService& rooms);
http::JsonHandler DeleteRoom(service::RoomService& rooms);

// The guarded /section and /room groups.
void RegisterRoomRoutes(http::RouteGroup& sectionGroup, http::RouteGroup& roomGroup,
                        service::RoomService& rooms);

}  // namespace zorian::httphandler
