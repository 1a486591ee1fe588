#pragma once
// Routes of the device-template catalogue: search, read, create, edit,
// clone, commit, and template archives in and out of the gateway.

#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/device_service.h"
#include "core/pkg/httpserver/response_writer.h"

namespace zorian::httphandler {

using service::archives::TemplateArchiveService;

http::JsonHandler PostDeviceSearch(service::DeviceService& devices);
http::JsonHandler GetDevicesLocal(service::DeviceService& devices);
http::JsonHandler GetDeviceByUUID(service::DeviceService& devices);
http::JsonHandler GetDeviceByID(service::DeviceService& devices);
http::JsonHandler PutDevice(service::DeviceService& devices);
http::JsonHandler DeleteDevice(service::DeviceService& devices);
http::JsonHandler PostDeviceCreate(service::DeviceService& devices);
http::JsonHandler PostDeviceCreateFromJson(service::DeviceService& devices);
http::JsonHandler PostDeviceCloneNew(service::DeviceService& devices);
http::JsonHandler PostDeviceCloneUpdate(service::DeviceService& devices);
http::JsonHandler PostDeviceCommit(service::DeviceService& devices);
http::JsonHandler PostDeviceArchive();
http::FileHandler GetDeviceFile(service::DeviceService& devices, TemplateArchiveService& archives);
http::JsonHandler PostDeviceImport(TemplateArchiveService& archives);

// The download name of a template archive: blanks as "-", then ".zod".
std::string DeviceArchiveFileName(const std::string& deviceName);

}  // namespace zorian::httphandler
