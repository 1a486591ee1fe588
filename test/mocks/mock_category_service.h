/*
 * Serves category lookups and imports from scripted results, so an imported category is not found
 * by later lookups by itself.
 */
#pragma once

#include <gmock/gmock.h>

#include "core/internal/service/category_service.h"

namespace zorian::testing {

class MockCategoryService : public service::CategoryService {
 public:
  MOCK_METHOD(Result<std::vector<DeviceCategory>>, GetAllDeviceCategories, (), (override));
  MOCK_METHOD(Result<service::CategoryTree>, GetCategoriesTree, (), (override));
  MOCK_METHOD(Result<model::CategoryTranslations>, GetCategoryTranslations,
              (const DeviceCategory& category), (override));
  MOCK_METHOD(Result<std::vector<DeviceCategory>>, GetLocalDeviceCategories, (), (override));
  // A test has three outcomes to cover: an error, true and false. Success alone does not mean
  // true.
  MOCK_METHOD(Result<bool>, ImportCategory, (const model::Category& category, bool overwrite),
              (override));
};

}  // namespace zorian::testing
