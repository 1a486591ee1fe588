#pragma once
// TemplateArchiveServiceImpl: keeps no state between calls and takes no
// lock; each import works in a temporary directory of its own, removed on
// every way out, and writes records through the catalogue services.

#include <functional>
#include <set>
#include <string>

#include "core/internal/service/app/archives/repository_documents.h"
#include "core/internal/service/app/archives/tar_unpacker.h"
#include "core/internal/service/template_archive_service.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/device_service.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/service/vendor_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::archives {

struct TemplateArchiveOptions {
  // Where the unpacking directories are made; empty: the system's
  // directory for temporary files.
  std::string tempDirectory;
  UnpackLimits limits;
  // The time of update-log rows.
  std::function<Time()> now = Time::Now;
};

class TemplateArchiveServiceImpl final : public TemplateArchiveService {
 public:
  TemplateArchiveServiceImpl(storage::Accessor& dbAccessor, CategoryService& categoryService,
                             VendorService& vendorsService, DeviceService& deviceService,
                             IconService& iconService, TemplateArchiveOptions options = {});

  Result<std::string> ExportDeviceToFile(int32_t id) override;
  Result<NewDevice> ImportDeviceFormFile(std::istream& archive) override;
  Result<model::UpdateLog> PatchStarterPackFromFile(std::istream& archive) override;

  Result<DeviceFileResult> processDeviceFile(std::istream& archive) override;
  Result<model::UpdateLogChanges> processUpdateFile(std::istream& archive) override;
  Result<model::UpdateLogChanges> processStarterPackFile(std::istream& archive) override;

  // Each fills one section of a summary; the error only says that the
  // document itself could not be read.
  Result<model::UpdateLogChangesSection> loadVendorsFile(const std::string& path);
  Result<model::UpdateLogChangesSection> loadCategoriesFile(const std::string& path);
  Result<model::UpdateLogChangesSection> loadIconsDirectory(const std::string& directory);

 private:
  // Imports every icon of the list from `directory`/icons/.
  void importIcons(const std::string& directory, const RepositoryIcons& icons, bool overwrite,
                   model::UpdateLogChangesSection& section);

  storage::Accessor& dbAccessor_;
  CategoryService& categoryService_;
  VendorService& vendorsService_;
  DeviceService& deviceService_;
  IconService& iconService_;
  TemplateArchiveOptions options_;
};

// The icon references of a template: state icons, slider icons of slider
// rows and button icons of button rows, each once.
std::set<std::string> TemplateIconReferences(const DeviceTemplate& tmpl);

}  // namespace zorian::service::archives
