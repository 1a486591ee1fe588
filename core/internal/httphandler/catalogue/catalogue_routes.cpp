/*
 * Maps methods and URL patterns of the guarded group to handlers built from the catalogue
 * services. Each factory runs once, at registration, and the handler it returns serves the later
 * requests. JSON handlers pass through ResponseHandler and downloads through FileResponseHandler,
 * while upload routes also carry their own body limit.
 */
#include "core/internal/httphandler/catalogue/catalogue_routes.h"

#include "core/internal/httphandler/catalogue/catalogue_handler.h"
#include "core/internal/httphandler/catalogue/device_handler.h"

namespace zorian::httphandler {

using http::FileResponseHandler;
using http::ResponseHandler;

void RegisterCatalogueRoutes(http::RouteGroup& guarded, const CatalogueServices& s) {
  // This check comes before the services are dereferenced below. A single null pointer leaves the
  // group without any catalogue route, and nothing is reported to the caller.
  if (!s.devices || !s.categories || !s.vendors || !s.icons || !s.archives) return;

  // Built by the same factory as /device/search, so both paths answer alike.
  guarded.Post("/debug/device-search", ResponseHandler(PostDeviceSearch(*s.devices)));

  guarded.Get("/vendor", ResponseHandler(GetVendors(*s.vendors)));
  guarded.Post("/vendor", ResponseHandler(PostVendor(*s.vendors)));
  guarded.Get("/category", ResponseHandler(GetCategories(*s.categories)));

  guarded.Post("/device/import", ResponseHandler(PostDeviceImport(*s.archives)),
               {.bodyLimit = kDeviceImportLimit});
  guarded.Post("/device/search", ResponseHandler(PostDeviceSearch(*s.devices)));
  guarded.Get("/device/local", ResponseHandler(GetDevicesLocal(*s.devices)));
  guarded.Get("/device/by-uuid/{deviceUUID}", ResponseHandler(GetDeviceByUUID(*s.devices)));
  guarded.Post("/device/create", ResponseHandler(PostDeviceCreate(*s.devices)));
  guarded.Post("/device/from-json", ResponseHandler(PostDeviceCreateFromJson(*s.devices)));
  // The pattern admits digits only, so /device/local or /device/by-uuid cannot be taken for an id.
  // The handler still parses the number and answers 400 when that fails.
  guarded.Get("/device/{deviceID:\\d+}", ResponseHandler(GetDeviceByID(*s.devices)));
  guarded.Put("/device/{deviceID:\\d+}", ResponseHandler(PutDevice(*s.devices)));
  guarded.Delete("/device/{deviceID:\\d+}", ResponseHandler(DeleteDevice(*s.devices)));
  guarded.Post("/device/{deviceID:\\d+}/clone-new",
               ResponseHandler(PostDeviceCloneNew(*s.devices)));
  guarded.Post("/device/{deviceID:\\d+}/clone-update",
               ResponseHandler(PostDeviceCloneUpdate(*s.devices)));
  guarded.Post("/device/{deviceID:\\d+}/commit", ResponseHandler(PostDeviceCommit(*s.devices)));
  // Takes no service: the handler checks the id and then answers 501.
  guarded.Post("/device/{deviceID:\\d+}/archive", ResponseHandler(PostDeviceArchive()));
  guarded.Get("/device/{deviceID:\\d+}/file",
              FileResponseHandler(GetDeviceFile(*s.devices, *s.archives)));

  guarded.Post("/repository/starter-pack/upload",
               ResponseHandler(PostUploadStarterPack(*s.archives)),
               {.bodyLimit = kStarterPackUploadLimit});

  guarded.Get("/icon", ResponseHandler(GetIcons(*s.icons)));
  guarded.Post("/icon", ResponseHandler(PostIconFile(*s.icons)), {.bodyLimit = kIconUploadLimit});
  guarded.Get("/icon/{iconID}", ResponseHandler(GetIcon(*s.icons)));
  guarded.Get("/icon/{iconID}/file", FileResponseHandler(GetIconFile(*s.icons)));
}

}  // namespace zorian::httphandler
