#pragma once
// Routes of the hardware buses (RS485 lines, DALI lines). Each tree has them
// under /hw-interface (any id segment, parsed by the handler) and under
// /hardware-bus (digits only, plus the default RS485 bus).

#include "core/internal/service/hardware_bus_service.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

dto::HardwareBusDTO MakeHardwareBusDTO(const model::HardwareBus& bus);

http::JsonHandler GetInterfaces(service::HardwareBusService& buses);
http::JsonHandler PostInterface(service::HardwareBusService& buses);
http::JsonHandler GetInterfaceByID(service::HardwareBusService& buses);
http::JsonHandler PutInterface(service::HardwareBusService& buses);
http::JsonHandler DeleteInterface(service::HardwareBusService& buses);
http::JsonHandler PutDefaultRS485(service::HardwareBusService& buses);

// `hwInterface` is a tree's /hw-interface group, `hardwareBus` its
// /hardware-bus group.
void RegisterHardwareBusRoutes(http::RouteGroup& hwInterface, http::RouteGroup& hardwareBus,
                               service::HardwareBusService& buses);

}  // namespace zorian::httphandler
