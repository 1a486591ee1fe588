/*
 * Scripts icon calls without touching image files. Uploads arrive as streams and are left unread
 * unless an action reads them.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/icon_service.h"

namespace zorian::testing {

class MockIconService : public service::IconService {
 public:
  // Match the stream with Ref or a wildcard, as it has no equality. To check the image bytes, read
  // them in the action, while the caller's stream still exists.
  MOCK_METHOD(Result<std::string>, AddIcon,
              (std::istream & image, const std::string& name, const model::IconTags& tags),
              (override));
  MOCK_METHOD(Result<service::IconFile>, GetFileForIcon, (const model::Icon& icon), (override));
  MOCK_METHOD(Result<model::Icon>, GetIcon, (const std::string& uuid), (override));
  MOCK_METHOD(Result<service::IconWithFile>, GetIconFile, (const std::string& uuid), (override));
  MOCK_METHOD(Result<std::vector<model::Icon>>, GetIcons, (), (override));
  MOCK_METHOD(Result<std::vector<model::Icon>>, GetLocalIcons, (), (override));
  MOCK_METHOD(Result<bool>, ImportIcon,
              (std::istream & image, const std::string& uuid, const std::string& name,
               const model::IconTags& tags, bool overwrite),
              (override));
};

}  // namespace zorian::testing
