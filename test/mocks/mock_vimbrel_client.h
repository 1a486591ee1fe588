/*
 * Replaces the remote client, so services that sign in, fetch archives or upload data can be
 * tested without a network. Each method is scripted on its own: the token that SignIn returns is
 * not checked by the calls that take a userToken, so a test that cares has to match that argument.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/vimbrel_client.h"

namespace zorian::testing {

class MockVimbrelClient : public service::VimbrelClient {
 public:
  MOCK_METHOD(Result<model::ActivationState>, ActivateZorian, (), (override));
  MOCK_METHOD(Result<service::VimbrelTemplateStateMap>, FetchAllTemplateStates, (), (override));
  // The archive is held by a unique_ptr, which cannot be copied, so a scripted answer has to be
  // moved out. Return(ByMove(...)) serves one call; for repeated calls use an action that builds a
  // new archive each time.
  MOCK_METHOD(Result<std::unique_ptr<service::DownloadedArchive>>, FetchModeratedTemplatesArchive,
              (const std::string& userToken), (override));
  MOCK_METHOD(Result<service::VimbrelTemplateStateMap>, FetchMyTemplateStates,
              (const std::string& userToken), (override));
  MOCK_METHOD(Result<std::unique_ptr<service::DownloadedArchive>>, FetchMyTemplatesArchive,
              (const std::string& userToken), (override));
  MOCK_METHOD(Result<std::unique_ptr<service::DownloadedArchive>>, FetchStarterPackArchive, (),
              (override));
  // Both bounds are optional and of the same type, with until ahead of since; match them
  // separately to catch swapped arguments.
  MOCK_METHOD(Result<std::unique_ptr<service::DownloadedArchive>>, FetchUpdateArchive,
              (std::optional<Time> until, std::optional<Time> since), (override));
  MOCK_METHOD(Result<service::TimezoneData>, GetTimeZoneData, (), (override));
  MOCK_METHOD(Result<std::vector<protomodel::BackupBase>>, GetBackupList, (), (override));
  MOCK_METHOD(Result<protomodel::BackupEntry>, FetchBackup, (const std::string& uuid), (override));
  MOCK_METHOD(Status, UploadBackup, (const protomodel::BackupEntry& entry), (override));
  MOCK_METHOD(Status, RegisterZorianFirmwareUpdate, (const model::FirmwareUpdateLog& entry),
              (override));
  MOCK_METHOD(Result<service::VimbrelAuthToken>, SignIn,
              (const std::string& email, const std::string& password), (override));
  MOCK_METHOD(Status, UploadTemplate, (const std::string& userToken, std::istream& archive),
              (override));
  MOCK_METHOD(Status, UploadTemplatesStatesChanges,
              (const std::vector<model::TemplateStateChange>& changes), (override));
};

}  // namespace zorian::testing
