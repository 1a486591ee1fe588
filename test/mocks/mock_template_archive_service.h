/*
 * Scripts the export and import of template archives, so callers can be tested without real
 * archive files.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/template_archive_service.h"

namespace zorian::testing {

class MockTemplateArchiveService : public service::archives::TemplateArchiveService {
 public:
  MOCK_METHOD(Result<std::string>, ExportDeviceToFile, (int32_t id), (override));
  // The stream arrives by reference and is not read unless a scripted action does so. Streams
  // cannot be copied, so match one with Ref(stream) or a wildcard, not by value.
  MOCK_METHOD(Result<service::NewDevice>, ImportDeviceFormFile, (std::istream & archive),
              (override));
  MOCK_METHOD(Result<model::UpdateLog>, PatchStarterPackFromFile, (std::istream & archive),
              (override));
  MOCK_METHOD(Result<service::archives::DeviceFileResult>, processDeviceFile,
              (std::istream & archive), (override));
  MOCK_METHOD(Result<model::UpdateLogChanges>, processUpdateFile, (std::istream & archive),
              (override));
  MOCK_METHOD(Result<model::UpdateLogChanges>, processStarterPackFile, (std::istream & archive),
              (override));
};

}  // namespace zorian::testing
