#pragma once
// Routes of the device-template catalogue: search, read, create, edit,
// clone, commit, and template archives in and out of the gateway.

#include <memory>

#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/device_service.h"
#include "core/pkg/httpserver/response_writer.h"

namespace zorian::httphandler {

using service::archives::TemplateArchiveService;

http::JsonHandler PostDeviceSearch(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler GetDevicesLocal(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler GetDeviceByUUID(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler GetDeviceByID(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PutDevice(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler DeleteDevice(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceCreate(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceCreateFromJson(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceCloneNew(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceCloneUpdate(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceCommit(std::shared_ptr<service::DeviceService> devices);
http::JsonHandler PostDeviceArchive();
http::FileHandler GetDeviceFile(std::shared_ptr<service::DeviceService> devices,
                                std::shared_ptr<TemplateArchiveService> archives);
http::JsonHandler PostDeviceImport(std::shared_ptr<TemplateArchiveService> archives);

// The download name of a template archive: blanks as "-", then ".zod".
std::string DeviceArchiveFileName(const std::string& deviceName);

}  // namespace zorian::httphandler
