/*
 * Records backup calls and returns scripted results, without creating or restoring anything. A
 * backup stored through one method does not appear in ListLocalBackups unless the test sets that
 * list.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/backup_service.h"

namespace zorian::testing {

class MockBackupService : public service::BackupService {
 public:
  MOCK_METHOD(Status, CreateAndStoreLocalBackup, (const std::string& name), (override));
  MOCK_METHOD(Result<service::BackupEntry>, CreateCloudBackup, (const std::string& name),
              (override));
  MOCK_METHOD(Result<service::BackupEntry>, CreateFullBackup, (const std::string& name),
              (override));
  MOCK_METHOD(Result<service::LocalBackupFile>, GetLocalBackupFile, (const std::string& uuid),
              (override));
  MOCK_METHOD(Result<std::vector<service::BackupBase>>, ListLocalBackups, (), (override));
  MOCK_METHOD(Result<service::BackupEntry>, OpenLocalBackup, (const std::string& uuid), (override));
  MOCK_METHOD(Status, RemoveLocalBackup, (const std::string& uuid), (override));
  MOCK_METHOD(Status, RestoreBackup, (const service::BackupEntry& entry), (override));
  MOCK_METHOD(Status, RestoreLocalBackup, (const std::string& uuid), (override));
  // A stream can't be copied or compared, so match it with Ref or a wildcard. An action that reads
  // it moves the position the caller sees afterwards.
  MOCK_METHOD(Status, RestoreLocalBackupFromFile, (std::istream & file), (override));
  // The entry arrives by reference; a test that inspects it after the call has to copy it, for
  // example with SaveArg.
  MOCK_METHOD(Status, StoreLocalBackup, (const service::BackupEntry& entry), (override));
};

}  // namespace zorian::testing
