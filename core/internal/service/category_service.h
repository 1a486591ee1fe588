#pragma once
// CategoryService: the two-level catalogue of template categories over the
// flat category table (a sub-category names its main category as parent).

#include <string>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/device_category.h"

namespace zorian::service {

struct CategoryTreeSubCategory {
  std::string Name;
  model::CategoryTranslations Translations;
  bool IsLocal = false;
  bool operator==(const CategoryTreeSubCategory&) const = default;
};

struct CategoryTreeMainCategory {
  std::string Name;
  model::CategoryTranslations Translations;
  std::vector<CategoryTreeSubCategory> Categories;
  bool IsLocal = false;
  bool operator==(const CategoryTreeMainCategory&) const = default;
};

struct CategoryTree {
  std::vector<CategoryTreeMainCategory> MainCategories;
  bool operator==(const CategoryTree&) const = default;
};

class CategoryService {
 public:
  virtual ~CategoryService() = default;

  // "parent.key" for every sub-category, in the store's row order.
  virtual Result<std::vector<DeviceCategory>> GetAllDeviceCategories() = 0;
  // Main categories in row order, each with its sub-categories in row order;
  // a row whose parent is no main category appears nowhere.
  virtual Result<CategoryTree> GetCategoriesTree() = 0;
  // "base.*" gives the main category's translations, "base.sub" the
  // sub-category's; anything else looks up "undefined".
  virtual Result<model::CategoryTranslations> GetCategoryTranslations(
      const DeviceCategory& category) = 0;
  // Every local row: "parent.key", or "key.*" for a main category.
  virtual Result<std::vector<DeviceCategory>> GetLocalDeviceCategories() = 0;
  // True when a stored row of the same key was replaced (overwrite only).
  virtual Result<bool> ImportCategory(const model::Category& category, bool overwrite) = 0;
};

}  // namespace zorian::service
