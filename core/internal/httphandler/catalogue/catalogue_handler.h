#pragma once
// Routes of the category tree, vendors, icons and the starter pack.

#include <memory>

#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/service/vendor_service.h"
#include "core/pkg/httpserver/response_writer.h"

namespace zorian::httphandler {

http::JsonHandler GetCategories(std::shared_ptr<service::CategoryService> categories);
http::JsonHandler GetVendors(std::shared_ptr<service::VendorService> vendors);
http::JsonHandler PostVendor(std::shared_ptr<service::VendorService> vendors);
http::JsonHandler GetIcons(std::shared_ptr<service::IconService> icons);
http::JsonHandler GetIcon(std::shared_ptr<service::IconService> icons);
http::FileHandler GetIconFile(std::shared_ptr<service::IconService> icons);
http::JsonHandler PostIconFile(std::shared_ptr<service::IconService> icons);
http::JsonHandler PostUploadStarterPack(
    std::shared_ptr<service::archives::TemplateArchiveService> archives);

}  // namespace zorian::httphandler
