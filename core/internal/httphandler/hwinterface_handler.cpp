/*
 * Turns HTTP requests about hardware buses into calls on HardwareBusService, and the rows it
 * returns into wire records. A handler reads the path id first, then the body, and calls the
 * service only once both have parsed, so a malformed request is answered 400 without reaching it;
 * an error of the service becomes 500. The handlers keep no state and hold the service by pointer,
 * so it must outlive the routes. RegisterHardwareBusRoutes mounts the same handlers in two groups
 * that differ in which id segments they accept.
 */
#include "core/internal/httphandler/hwinterface_handler.h"

#include <string>
#include <vector>

#include "core/internal/httphandler/handler_support.h"
#include "core/pkg/logger/logger.h"

namespace zorian::httphandler {

namespace {

// TRY returns the first error, from reading or from decoding, and the callers answer both with
// 400.
Result<dto::HardwareBusRequestDTO> DecodeRequest(const http::Request& request) {
  auto text = TRY(ReadBody(request));
  return DecodeBody<dto::HardwareBusRequestDTO>(text);
}

// The stored row of a create or update request; the default flag is never
// taken from a client.
model::HardwareBus RowFromRequest(const dto::HardwareBusRequestDTO& r, bool withAddress) {
  // ID and IsDefault keep the row's initial values. The two update handlers set ID from the body
  // afterwards; PostInterface does not, so an id in a posted bus is dropped.
  model::HardwareBus row;
  row.Name = r.Name;
  row.Type = r.Type;
  // Without the address the row keeps its initial one: an address of 33 sent to the default RS485
  // route reaches the service as 0.
  if (withAddress) row.Params.Address = r.Properties.Address;
  row.Params.PortPath = r.Properties.PortPath;
  row.Params.Baud = r.Properties.Baud;
  row.Params.Parity = r.Properties.Parity;
  row.Params.Data = r.Properties.Data;
  row.Params.Stop = r.Properties.Stop;
  row.Params.Protocol = r.Properties.Protocol;
  row.Params.TerminatorEnabled = r.Properties.Terminator;
  row.Params.SwapAB = r.Properties.SwapAB;
  return row;
}

}  // namespace

// The reverse of RowFromRequest, plus the id and the default flag, which goes out as isLocal. A
// new bus property has to be added to both functions, or it is accepted from clients and never
// shown to them.
dto::HardwareBusDTO MakeHardwareBusDTO(const model::HardwareBus& bus) {
  dto::HardwareBusDTO out;
  out.ID = bus.ID;
  out.Name = bus.Name;
  out.Type = bus.Type;
  out.IsLocal = bus.IsDefault;
  out.Properties.Address = bus.Params.Address;
  out.Properties.PortPath = bus.Params.PortPath;
  out.Properties.Baud = bus.Params.Baud;
  out.Properties.Parity = bus.Params.Parity;
  out.Properties.Data = bus.Params.Data;
  out.Properties.Stop = bus.Params.Stop;
  out.Properties.Terminator = bus.Params.TerminatorEnabled;
  out.Properties.Protocol = bus.Params.Protocol;
  out.Properties.SwapAB = bus.Params.SwapAB;
  return out;
}

http::JsonHandler GetInterfaces(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    // A missing and an empty interfaceType both list every bus; of a repeated parameter the first
    // one counts.
    auto type = QueryValue(request, "interfaceType");
    auto rows = type && !type->empty() ? buses->GetInterfacesByType(*type) : buses->GetInterfaces();
    if (!rows) return http::ReplyError(500, rows.error());
    std::vector<dto::HardwareBusDTO> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(MakeHardwareBusDTO(row));
    return http::Reply(dto::ToJson(out, /*nullWhenEmpty=*/true));
  };
}

http::JsonHandler PostInterface(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    auto body = DecodeRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    // The result carries an id and a status, and the id decides when the status failed: {6, error}
    // is logged and answered 201, {0, error} is answered 500.
    auto added = buses->AddInterface(RowFromRequest(*body, true));
    if (!added.Error) {
      if (added.ID == 0) return http::ReplyError(500, added.Error.error());
      // The bus is stored and the transceiver daemon loads every bus when it
      // starts; a failure answer would only make the client send the bus
      // again and store it twice.
      log::Warning("hardware bus stored, its reload notice failed",
                   {{"id", added.ID}, {"error", added.Error.error().message()}});
    }
    return http::ReplyStatus(201);
  };
}

http::JsonHandler GetInterfaceByID(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "hwInterfaceId");
    if (!id) return http::ReplyError(400, id.error());
    // A bus that does not exist comes back as a service error like any other, so it is answered
    // 500 and not 404.
    auto row = buses->GetInterfaceByID(*id);
    if (!row) return http::ReplyError(500, row.error());
    return http::Reply(dto::ToJson(MakeHardwareBusDTO(*row)));
  };
}

http::JsonHandler PutInterface(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "hwInterfaceId");
    if (!id) return http::ReplyError(400, id.error());
    auto body = DecodeRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    model::HardwareBus row = RowFromRequest(*body, true);
    // The path id selects the bus and the body id only travels in the row: PUT /5 with "id":9
    // calls UpdateInterface(5, row with ID 9).
    row.ID = body->ID;
    if (auto st = buses->UpdateInterface(*id, row); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(201);
  };
}

http::JsonHandler DeleteInterface(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    auto id = PathID(request, "hwInterfaceId");
    if (!id) return http::ReplyError(400, id.error());
    if (auto st = buses->DeleteInterface(*id); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(204);
  };
}

http::JsonHandler PutDefaultRS485(service::HardwareBusService& buses) {
  return [buses = &buses](http::Request& request) -> http::JsonReply {
    auto body = DecodeRequest(request);
    if (!body) return http::ReplyError(400, body.error());
    model::HardwareBus row = RowFromRequest(*body, false);
    // This path has no id, so the body's id is the only one the service gets.
    row.ID = body->ID;
    if (auto st = buses->UpdateDefaultRS485Bus(row); !st) return http::ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

void RegisterHardwareBusRoutes(http::RouteGroup& hwInterface, http::RouteGroup& hardwareBus,
                               service::HardwareBusService& buses) {
  hwInterface.Get("", http::ResponseHandler(GetInterfaces(buses)));
  hwInterface.Post("", http::ResponseHandler(PostInterface(buses)));
  // This pattern takes any segment, so "abc" or "default-rs485" reaches the handler and fails
  // there in ParseID with 400.
  hwInterface.Get("/{hwInterfaceId}", http::ResponseHandler(GetInterfaceByID(buses)));
  hwInterface.Put("/{hwInterfaceId}", http::ResponseHandler(PutInterface(buses)));
  hwInterface.Delete("/{hwInterfaceId}", http::ResponseHandler(DeleteInterface(buses)));

  hardwareBus.Get("", http::ResponseHandler(GetInterfaces(buses)));
  hardwareBus.Post("", http::ResponseHandler(PostInterface(buses)));
  hardwareBus.Put("/default-rs485", http::ResponseHandler(PutDefaultRS485(buses)));
  // Only digits match, so "abc" and "-1" find no route and get 404. A number such as 99999999999
  // does match and is then refused by ParseID with 400.
  hardwareBus.Get("/{hwInterfaceId:\\d+}", http::ResponseHandler(GetInterfaceByID(buses)));
  hardwareBus.Put("/{hwInterfaceId:\\d+}", http::ResponseHandler(PutInterface(buses)));
  hardwareBus.Delete("/{hwInterfaceId:\\d+}", http::ResponseHandler(DeleteInterface(buses)));
}

}  // namespace zorian::httphandler
