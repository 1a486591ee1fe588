#pragma once
// Routes of the controllers the gateway feeds (Fibaro HC2, Fibaro HC3,
// RIRI): list, connection check, create, update, delete, discovery, room
// import, and exporting an instance to a controller or withdrawing it.
//
// A stored password never leaves the gateway through these routes: the list
// writes every "password" as "", and the debug line of a create or update
// blanks them.

#include "core/internal/service/controller_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetControllers(service::ControllerService& controllers);
http::JsonHandler PostControllerCheck(service::ControllerService& controllers);
http::JsonHandler PostControllerCreate(service::ControllerService& controllers);
http::JsonHandler PostControllerDiscover(service::ControllerService& controllers);
http::JsonHandler PutControllerUpdate(service::ControllerService& controllers);
http::JsonHandler DeleteController(service::ControllerService& controllers);
http::JsonHandler PostControllerSyncRooms(service::ControllerService& controllers);
http::JsonHandler GetControllerDevicePreview(service::ControllerService& controllers);
http::JsonHandler PostControllerCreateDevice(service::ControllerService& controllers);
http::JsonHandler DeleteControllerCreateDevice(service::ControllerService& controllers);
http::JsonHandler PostControllerRecreateDevice();

// The guarded /controller group.
void RegisterControllerRoutes(http::RouteGroup& group, service::ControllerService& controllers);

}  // namespace zorian::httphandler
