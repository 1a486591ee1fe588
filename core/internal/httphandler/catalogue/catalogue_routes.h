#pragma once
// Declares the catalogue routes of the user API: /device, /debug/device-search,
// /category, /vendor, /icon and /repository/starter-pack/upload.

#include <cstddef>

#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/device_service.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/service/vendor_service.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

// Each must outlive the router; routes are declared only when all are given.
struct CatalogueServices {
  service::DeviceService* devices = nullptr;
  service::CategoryService* categories = nullptr;
  service::VendorService* vendors = nullptr;
  service::IconService* icons = nullptr;
  service::archives::TemplateArchiveService* archives = nullptr;
};

// Body caps of the upload routes. Bodies above the server's memory budget
// (2 MiB) wait in an unlinked temporary file and are streamed from there.
inline constexpr size_t kIconUploadLimit = 8u << 20;
inline constexpr size_t kDeviceImportLimit = 32u << 20;
inline constexpr size_t kStarterPackUploadLimit = 128u << 20;

// `guarded` is the token-checked group at /api/v1. Nothing is declared
// unless every service is given (routers of tests that exercise other
// domains).
void RegisterCatalogueRoutes(http::RouteGroup& guarded, const CatalogueServices& services);

}  // namespace zorian::httphandler
