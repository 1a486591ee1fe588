/*
 * Factory functions that tie a catalogue service to the request handler of one route. GetIconFile
 * yields a FileHandler and the others a JsonHandler, so the route table wraps it with
 * FileResponseHandler and the others with ResponseHandler. The services are taken by reference and
 * are not owned here.
 */
#pragma once
// Routes of the category tree, vendors, icons and the starter pack.

#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/service/vendor_service.h"
#include "core/pkg/httpserver/response_writer.h"

namespace zorian::httphandler {

http::JsonHandler GetCategories(service::CategoryService& categories);
http::JsonHandler GetVendors(service::VendorService& vendors);
http::JsonHandler PostVendor(service::VendorService& vendors);
http::JsonHandler GetIcons(service::IconService& icons);
http::JsonHandler GetIcon(service::IconService& icons);
http::FileHandler GetIconFile(service::IconService& icons);
http::JsonHandler PostIconFile(service::IconService& icons);
http::JsonHandler PostUploadStarterPack(service::archives::TemplateArchiveService& archives);

}  // namespace zorian::httphandler
