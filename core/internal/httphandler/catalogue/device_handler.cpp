/*
 * Turns device requests into calls on the device and archive services and their results into
 * replies. A handler typically checks the path id or body first and answers 400 on bad input, then
 * calls the service and maps its error to a status. The handlers hold plain pointers to the
 * services, which must outlive them. The one state kept between requests is the encoded list of
 * local templates.
 */
#include "core/internal/httphandler/catalogue/device_handler.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal/httphandler/catalogue/catalogue_dto.h"
#include "core/internal/httphandler/catalogue/upload_part.h"
#include "core/internal/httphandler/handler_support.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::httphandler {

using http::JsonReply;
using http::Reply;
using http::ReplyError;
using nlohmann::ordered_json;

namespace {

constexpr const char* kDeviceID = "deviceID";

JsonReply DeviceReply(const model::Device& device) {
  return Reply(dto::ToJson(ToDeviceDTO(device)));
}

// Failures to read and to parse both come back as one error, which the callers answer with 400.
Result<ordered_json> BodyJson(const http::Request& request) {
  auto text = TRY(ReadBody(request));
  return ParseJson(text);
}

// The answer text of the list of local templates, kept for the listings it
// was written from: the store hands out the same shared listings until a
// template changes, and the list is asked for far more often than that.
class LocalListAnswer {
 public:
  // Requires non-null listings. Encoding runs between the two locks, so a slow write holds up no
  // other request. Two requests may then encode the same list; each returns its own text and the
  // later one stays cached.
  Result<std::shared_ptr<const std::string>> For(const model::SharedDeviceList& listings) {
    {
      std::lock_guard lock(mu_);
      // Compares identity, not content. Once the old list is freed, lock() gives null, so a new
      // list that happens to reuse its address cannot match the stale text.
      if (text_ && listings_.lock() == listings) return text_;
    }
    DeviceSearchResultDTO result;
    for (const auto& device : *listings) result.Items.push_back(ToSearchResultItem(device));
    auto text = json::Write(ToJson(result));
    if (!text) return fail(wrap(text.error(), "error encoding response"));
    // The writer's contract: one JSON value followed by a newline.
    if (text->empty() || text->back() != '\n') text->push_back('\n');
    auto shared = std::make_shared<const std::string>(std::move(*text));
    std::lock_guard lock(mu_);
    listings_ = listings;
    text_ = shared;
    return shared;
  }

 private:
  std::mutex mu_;  // guards both fields
  // Weak, so the cache does not keep a replaced list of devices in memory.
  std::weak_ptr<const std::vector<model::Device>> listings_;
  // Shared, so a reply still being sent keeps its text when a newer one takes its place.
  std::shared_ptr<const std::string> text_;
};

}  // namespace

// Errors in the body or its search fields give 400, errors of the query itself 500. The list holds
// one page, while the totals come from the query result.
http::JsonHandler PostDeviceSearch(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto body = BodyJson(request);
    if (!body) return ReplyError(400, body.error());
    auto search = DecodeDeviceSearchRequest(*body);
    if (!search) return ReplyError(400, search.error());
    auto page = devices->FindDevices(ToDevicesQuery(*search));
    if (!page) return ReplyError(500, page.error());
    DeviceSearchResultDTO result;
    for (const auto& device : page->Items) result.Items.push_back(ToSearchResultItem(device));
    result.TotalItems = page->TotalCount;
    result.TotalPages = page->PageCount;
    return Reply(ToJson(result));
  };
}

http::JsonHandler GetDevicesLocal(service::DeviceService& devices) {
  // Created once per handler and held by shared_ptr, so copies of the handler use the same cache.
  // The mutex inside makes the object itself uncopyable.
  auto answer = std::make_shared<LocalListAnswer>();
  return [devices = &devices, answer](http::Request&) -> JsonReply {
    // Only the listed fields of each template are read.
    auto local = devices->GetLocalDeviceListings();
    if (!local) return ReplyError(500, local.error());
    // A null list becomes an empty one, as For dereferences its argument. This list is new on each
    // request, so its text is encoded afresh.
    if (!*local) *local = std::make_shared<const std::vector<model::Device>>();
    auto text = answer->For(*local);
    if (!text) return ReplyError(500, text.error());
    // Moves the pointer, not the text: the reply shares the cached string.
    return http::ReplyPieces({http::Piece(std::move(*text))});
  };
}

http::JsonHandler GetDeviceByUUID(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto device = devices->GetDeviceByUUID(request.PathParam("deviceUUID"));
    if (!device) return ReplyError(500, device.error());
    return DeviceReply(*device);
  };
}

http::JsonHandler GetDeviceByID(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return ReplyError(400, id.error());
    auto device = devices->GetDeviceByID(*id);
    if (!device) return ReplyError(500, device.error());
    return DeviceReply(*device);
  };
}

// The id in the path selects the device, and the body is read as a bare template without the
// general and vendor objects of the answer.
http::JsonHandler PutDevice(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return ReplyError(400, id.error());
    auto body = BodyJson(request);
    if (!body) return ReplyError(400, body.error());
    DeviceTemplate tmpl;
    if (auto st = FromJson(*body, tmpl); !st) return ReplyError(400, st.error());
    auto updated = devices->UpdateDevice(*id, tmpl);
    if (!updated) return ReplyError(404, updated.error());
    return DeviceReply(*updated);
  };
}

http::JsonHandler DeleteDevice(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return ReplyError(400, id.error());
    if (auto st = devices->DeleteDevice(*id); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

http::JsonHandler PostDeviceCreate(service::DeviceService& devices) {
  return [devices = &devices](http::Request&) -> JsonReply {
    auto created = devices->CreateNewDevice();
    if (!created) return ReplyError(400, created.error());
    return Reply(NewDeviceJson(*created));
  };
}

http::JsonHandler PostDeviceCreateFromJson(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto body = BodyJson(request);
    if (!body) return ReplyError(400, body.error());
    dto::DeviceDTO decoded;
    if (auto st = dto::FromJson(*body, decoded); !st) return ReplyError(400, st.error());
    // Only the id and the document count; flags, cloud status and vendor
    // of the body are the service's to decide.
    model::Device row;
    row.ID = decoded.General.ID;
    // The UUID must be copied before the next line moves the template out of decoded.
    row.UUID = decoded.Template.TemplateUUID;
    row.Template = std::move(decoded.Template);
    auto created = devices->ImportLegacyDevice(row);
    if (!created) return ReplyError(400, created.error());
    return Reply(NewDeviceJson(*created));
  };
}

namespace {

using CloneCall = Result<service::NewDevice> (service::DeviceService::*)(int32_t);

// Shared by both clone routes, which differ only in the service method passed as call. Any error
// of that method is answered with 400.
http::JsonHandler CloneHandler(service::DeviceService& devices, CloneCall call) {
  return [devices = &devices, call](http::Request& request) -> JsonReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return ReplyError(400, id.error());
    // The inner parentheses are required, because a function call binds tighter than the .*
    // operator.
    auto created = ((*devices).*call)(*id);
    if (!created) return ReplyError(400, created.error());
    return Reply(NewDeviceJson(*created));
  };
}

}  // namespace

http::JsonHandler PostDeviceCloneNew(service::DeviceService& devices) {
  return CloneHandler(devices, &service::DeviceService::CloneDeviceAsNew);
}

http::JsonHandler PostDeviceCloneUpdate(service::DeviceService& devices) {
  return CloneHandler(devices, &service::DeviceService::CloneDeviceAsUpdate);
}

http::JsonHandler PostDeviceCommit(service::DeviceService& devices) {
  return [devices = &devices](http::Request& request) -> JsonReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return ReplyError(400, id.error());
    if (auto st = devices->CommitDevice(*id); !st) return ReplyError(500, st.error());
    return http::ReplyStatus(200);
  };
}

// No device is looked up or changed: a valid id gets 501, an invalid one 400.
http::JsonHandler PostDeviceArchive() {
  return [](http::Request& request) -> JsonReply {
    if (auto id = PathID(request, kDeviceID); !id) return ReplyError(400, id.error());
    return http::ReplyStatus(501);
  };
}

// Replaces spaces only and then appends the extension: "Energy meter 3 phase" becomes
// Energy-meter-3-phase.zod, and an empty name gives just .zod.
std::string DeviceArchiveFileName(const std::string& deviceName) {
  std::string name = deviceName;
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name + ".zod";
}

// The device is read first, for its name, so an unknown id ends the request before an archive is
// written. Every failure here is answered with 400 and no file.
http::FileHandler GetDeviceFile(service::DeviceService& devices, TemplateArchiveService& archives) {
  return [devices = &devices, archives = &archives](http::Request& request) -> http::FileReply {
    auto id = PathID(request, kDeviceID);
    if (!id) return {std::nullopt, "", 400, id.error()};
    auto device = devices->GetDeviceByID(*id);
    if (!device) return {std::nullopt, "", 400, device.error()};
    auto archive = archives->ExportDeviceToFile(*id);
    if (!archive) return {std::nullopt, "", 400, archive.error()};
    return {std::move(*archive), DeviceArchiveFileName(device->Template.DeviceName), 200,
            std::nullopt};
  };
}

http::JsonHandler PostDeviceImport(TemplateArchiveService& archives) {
  return [archives = &archives](http::Request& request) -> JsonReply {
    auto form = ParseUploadForm(request);
    if (!form) return ReplyError(400, form.error());
    auto part = RequireFilePart(*form, "file");
    if (!part) return ReplyError(400, part.error());
    // Reads the archive out of the uploaded part instead of a separate copy. The part is reached
    // through form, which therefore has to stay alive until the import returns.
    PartStream archive(**part);
    auto imported = archives->ImportDeviceFormFile(archive);
    if (!imported) return ReplyError(500, imported.error());
    // The archive was read but its template could not be stored (the reason
    // is in the update log): that is no creation to answer 201 for.
    if (imported->UUID.empty()) return ReplyError(500, Error("template archive not imported"));
    return Reply(NewDeviceJson(*imported), 201);
  };
}

}  // namespace zorian::httphandler
