#pragma once
// Routes of the building's sections and rooms.

#include <memory>

#include "core/internal/service/room_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetSections(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler PostSection(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler PutSection(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler DeleteSection(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler PostRoom(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler PutRoom(std::shared_ptr<service::RoomService> rooms);
http::JsonHandler DeleteRoom(std::shared_ptr<service::RoomService> rooms);

// The guarded /section and /room groups.
void RegisterRoomRoutes(http::RouteGroup& sectionGroup, http::RouteGroup& roomGroup,
                        std::shared_ptr<service::RoomService> rooms);

}  // namespace zorian::httphandler
