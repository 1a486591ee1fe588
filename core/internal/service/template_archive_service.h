#pragma once
// TemplateArchiveService: carries device templates, with the icons, vendor
// and categories they refer to, into and out of the gateway as tar archives.
// The template repository service delegates its archive operations here;
// the cloud transfers run the same procedures on downloaded archives.

#include <cstdint>
#include <istream>
#include <string>

#include "core/internal/model/records.h"
#include "core/internal/service/device_service.h"
#include "core/pkg/errors/error.h"

namespace zorian::service::archives {

// What the single-template import learned: the template's identity (empty
// when it was not imported) and the change summary.
struct DeviceFileResult {
  NewDevice Device;
  model::UpdateLogChanges Changes;
};

class TemplateArchiveService {
 public:
  virtual ~TemplateArchiveService() = default;

  // The template archive of one committed template, built in memory.
  virtual Result<std::string> ExportDeviceToFile(int32_t id) = 0;
  // Imports a single-template archive and stores its update-log row. The
  // result names the imported template (ID 0 and an empty UUID when the
  // template itself could not be imported).
  virtual Result<NewDevice> ImportDeviceFormFile(std::istream& archive) = 0;
  // Imports a starter pack archive and stores its update-log row.
  virtual Result<model::UpdateLog> PatchStarterPackFromFile(std::istream& archive) = 0;

  // The procedures behind the imports, also used on downloaded archives.
  // An error means the archive could not be unpacked (or, for a single
  // template, its template.json or icons.json could not be read); the
  // summary is then the empty one.
  virtual Result<DeviceFileResult> processDeviceFile(std::istream& archive) = 0;
  virtual Result<model::UpdateLogChanges> processUpdateFile(std::istream& archive) = 0;
  virtual Result<model::UpdateLogChanges> processStarterPackFile(std::istream& archive) = 0;
};

}  // namespace zorian::service::archives
