#pragma once
// CategoryServiceImpl: category strings, the two-level tree and imports over
// the store's flat category table. No state, no lock.

#include "core/internal/service/category_service.h"
#include "core/internal/storage/accessor.h"

namespace zorian::service::catalogue {

class CategoryServiceImpl final : public CategoryService {
 public:
  explicit CategoryServiceImpl(storage::Accessor& dbAccessor);

  Result<std::vector<DeviceCategory>> GetAllDeviceCategories() override;
  Result<CategoryTree> GetCategoriesTree() override;
  Result<model::CategoryTranslations> GetCategoryTranslations(
      const DeviceCategory& category) override;
  Result<std::vector<DeviceCategory>> GetLocalDeviceCategories() override;
  Result<bool> ImportCategory(const model::Category& category, bool overwrite) override;

 private:
  storage::Accessor& dbAccessor_;
};

}  // namespace zorian::service::catalogue
