#pragma once
// IconServiceImpl: icon rows in the store plus one image file per icon in
// the icons directory. Only checked names reach the file system: an icon
// UUID must be canonical before it names a file, and a stored file name
// must be one plain component. Icon-file writes are serialised under
// `fileWriteMutex_` and go through a temporary file that is renamed into
// place, so a failed copy never leaves a half-replaced image.

#include <mutex>
#include <string>

#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::catalogue {

class IconServiceImpl final : public IconService {
 public:
  IconServiceImpl(storage::Accessor& dbAccessor, std::string iconsPath,
                  UuidSource newUuid = NewRandomUUID);

  Result<std::string> AddIcon(std::istream& image, const std::string& name,
                              const model::IconTags& tags) override;
  Result<IconFile> GetFileForIcon(const model::Icon& icon) override;
  Result<model::Icon> GetIcon(const std::string& uuid) override;
  Result<IconWithFile> GetIconFile(const std::string& uuid) override;
  Result<std::vector<model::Icon>> GetIcons() override;
  Result<std::vector<model::Icon>> GetLocalIcons() override;
  Result<bool> ImportIcon(std::istream& image, const std::string& uuid, const std::string& name,
                          const model::IconTags& tags, bool overwrite) override;

  // Writes the icon images built into the daemon, those the built-in DALI
  // templates show, into the icons directory where one is missing or
  // differs. Their rows come with the store's schema. Run at start-up.
  Status InstallBuiltinIconFiles();

 private:
  // Replaces the file `fileName` in the icons directory with the stream.
  Status writeIconFile(const std::string& fileName, std::istream& image);
  Result<IconFile> openIconFile(const std::string& fileName);

  storage::Accessor& dbAccessor_;
  std::string iconsPath_;
  UuidSource newUuid_;
  std::mutex fileWriteMutex_;
};

// "<uuid without dashes>.png"
std::string IconFileName(const std::string& uuid);

}  // namespace zorian::service::catalogue
