#pragma once
// BackupServiceImpl: backups made from the other services' reads, local
// backup files in the backup directory, and the restore onto a gateway that
// it factory-resets first (see backup_service.h).
//
// No lock and no transaction: a creation reads the services one after the
// other, so a backup taken while the state changes may mix before and after.
// The only state is the restore flag, an atomic that lets one restore run at
// a time; a second one fails at once, before it resets anything.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/internal/service/auth_service.h"
#include "core/internal/service/backup_service.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/configuration_service.h"
#include "core/internal/service/controller_service.h"
#include "core/internal/service/device_service.h"
#include "core/internal/service/hardware_bus_service.h"
#include "core/internal/service/icon_service.h"
#include "core/internal/service/instance_service.h"
#include "core/internal/service/network_service.h"
#include "core/internal/service/repository_service.h"
#include "core/internal/service/room_service.h"
#include "core/internal/service/system_service.h"
#include "core/internal/service/vendor_service.h"
#include "core/internal/service/vimbrel_sync_service.h"
#include "core/pkg/config/configuration.h"

namespace zorian::service {

// The services a backup reads and restores; each must outlive the service.
struct BackupServiceDeps {
  ConfigurationService& configurationService;
  NetworkService& networkService;
  ControllerService& controllerService;
  HardwareBusService& hardwareBusService;
  RoomService& roomService;
  InstanceService& instanceService;
  AuthService& authService;
  DeviceService& deviceService;
  IconService& iconService;
  VendorService& vendorService;
  CategoryService& categoryService;
  SystemService& systemService;
  RepositoryService& repositoryService;
  VimbrelSyncService& vimbrelSyncService;
  // The time of new backups and of uploaded files; empty: Time::Now.
  std::function<Time()> now;
  // Identifiers of new local backup files; empty: random version-4 UUIDs.
  std::function<Result<std::string>()> newUUID;
};

class BackupServiceImpl final : public BackupService {
 public:
  // Creates the backup directory (and its parents) when it is missing; a
  // failure is left for the file operations to report.
  BackupServiceImpl(const config::Configuration& configuration, BackupServiceDeps deps);

  Status CreateAndStoreLocalBackup(const std::string& name) override;
  Result<BackupEntry> CreateCloudBackup(const std::string& name) override;
  Result<BackupEntry> CreateFullBackup(const std::string& name) override;
  Result<LocalBackupFile> GetLocalBackupFile(const std::string& uuid) override;
  Result<std::vector<BackupBase>> ListLocalBackups() override;
  Result<BackupEntry> OpenLocalBackup(const std::string& uuid) override;
  Status RemoveLocalBackup(const std::string& uuid) override;
  Status RestoreBackup(const BackupEntry& entry) override;
  Status RestoreLocalBackup(const std::string& uuid) override;
  Status RestoreLocalBackupFromFile(std::istream& file) override;
  Status StoreLocalBackup(const BackupEntry& entry) override;

 private:
  enum class Scope { Full, Cloud };
  Result<BackupEntry> createBackup(const std::string& name, Scope scope);
  Status addControllers(proto::Backup& backup);
  Status addCatalogue(proto::Backup& backup, Scope scope);
  Status restore(const proto::Backup& backup);
  // backupPath/<uuid>.zob, or a not-found error for an identifier that is
  // not a canonical UUID (it would name some other file).
  Result<std::string> backupFilePath(const std::string& uuid) const;
  Result<BackupEntry> parseLocalBackup(std::string_view content) const;
  Time now() const;

  config::Configuration configuration_;
  BackupServiceDeps deps_;
  std::atomic<bool> restoring_{false};
};

std::unique_ptr<BackupService> NewBackupService(const config::Configuration& configuration,
                                                BackupServiceDeps deps);

}  // namespace zorian::service
