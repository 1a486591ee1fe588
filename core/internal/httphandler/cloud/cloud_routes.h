#pragma once
// Routes of the cloud link (/vimbrel), the backups (/backup) and the cloud
// diagnostics (/debug) of the user API.
//
// Routes that hand out or replace the gateway's whole state (backup as
// text, decode, download, every restore) need the admin role. Uploaded
// backup files above the server's memory budget wait in an unlinked
// temporary file and reach the backup service as a stream.

#include <cstddef>
#include <memory>

#include "core/internal/service/backup_service.h"
#include "core/internal/service/repository_service.h"
#include "core/internal/service/vimbrel_client.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/token_verifier.h"

namespace zorian::httphandler {

// Each must outlive the router; a group's routes are declared only when
// the services they use are all given.
struct CloudServices {
  service::VimbrelClient* client = nullptr;
  service::VimbrelSyncService* sync = nullptr;
  service::RepositoryService* repository = nullptr;
  service::BackupService* backups = nullptr;
};

// The largest backup a route accepts: a backup text (base64) or an
// uploaded local backup file.
inline constexpr size_t kBackupUploadLimit = 128u << 20;
// The largest local backup file a download reads.
inline constexpr size_t kBackupDownloadLimit = 128u << 20;

http::JsonHandler PostVimbrelLogin(service::VimbrelClient& client);
http::JsonHandler GetVimbrelActivationStatus(service::VimbrelSyncService& sync);
http::JsonHandler PostVimbrelActivateZorian(service::VimbrelSyncService& sync);
http::JsonHandler PostVimbrelUploadDevice(service::RepositoryService& repository);
http::JsonHandler PostVimbrelUpdateAll(service::RepositoryService& repository);
http::JsonHandler PostVimbrelUpdateMyTemplates(service::RepositoryService& repository);
http::JsonHandler PostVimbrelUpdateModeratedTemplates(service::RepositoryService& repository);
http::JsonHandler GetVimbrelLastUpdate(service::RepositoryService& repository);

http::JsonHandler PostBackupCreate(service::BackupService& backups);
http::JsonHandler PostBackupRestore(service::BackupService& backups);
http::JsonHandler PostBackupDecode();
http::JsonHandler GetBackupLocal(service::BackupService& backups);
http::JsonHandler PostBackupLocalCreate(service::BackupService& backups);
http::FileHandler GetLocalBackupDownload(service::BackupService& backups);
http::JsonHandler PostLocalBackupRestore(service::BackupService& backups);
http::JsonHandler PostLocalBackupRemove(service::BackupService& backups);
http::JsonHandler PostLocalBackupRestoreFromFile(service::BackupService& backups);
http::JsonHandler GetBackupCloud(service::VimbrelClient& client);
http::JsonHandler PostBackupCloudCreate(service::BackupService& backups,
                                        service::VimbrelClient& client);
http::JsonHandler PostBackupCloudRestore(service::BackupService& backups,
                                         service::VimbrelClient& client);

http::JsonHandler PostDebugForceVimbrelActivation(service::VimbrelClient& client);
http::JsonHandler PostDebugVimbrelTemplateStatus(service::VimbrelClient& client);
http::JsonHandler PostTestTransform();

// `vimbrel`, `backup`, `backupLocal`, `backupCloud` and `debug` are the
// groups /api/v1/vimbrel, /api/v1/backup, its /local and /cloud, and
// /api/v1/debug of the token-checked tree. Without `admins` nobody holds
// the admin role.
void RegisterCloudRoutes(http::RouteGroup& vimbrel, http::RouteGroup& backup,
                         http::RouteGroup& backupLocal, http::RouteGroup& backupCloud,
                         http::RouteGroup& debug, const CloudServices& services,
                         std::shared_ptr<http::AdminChecker> admins);

}  // namespace zorian::httphandler
