/*
 * Turns the store's flat category rows into "parent.key" strings or a two-level tree, finds the
 * translations behind such a string, and writes imported rows. Nothing is cached: each call goes
 * to the store, and TRY hands a store error straight back to the caller.
 */
#include "core/internal/service/app/catalogue/category_service_impl.h"

#include "core/internal/service/app/not_found.h"

namespace zorian::service::catalogue {

CategoryServiceImpl::CategoryServiceImpl(storage::Accessor& dbAccessor) : dbAccessor_(dbAccessor) {}

Result<std::vector<DeviceCategory>> CategoryServiceImpl::GetAllDeviceCategories() {
  const auto rows = TRY(dbAccessor_.GetAllCategories());
  std::vector<DeviceCategory> out;
  // Rows without a parent are main categories and are left out; "switch" under "lighting" gives
  // "lighting.switch".
  for (const auto& row : rows)
    if (row.ParentCategory) out.push_back(*row.ParentCategory + "." + row.Key);
  return out;
}

Result<std::vector<DeviceCategory>> CategoryServiceImpl::GetLocalDeviceCategories() {
  const auto rows = TRY(dbAccessor_.GetAllCategories());
  std::vector<DeviceCategory> out;
  for (const auto& row : rows) {
    if (!row.IsLocal) continue;
    // A main category has no sub-category to name, so "energy" becomes "energy.*".
    out.push_back(row.ParentCategory ? *row.ParentCategory + "." + row.Key : row.Key + ".*");
  }
  return out;
}

Result<model::CategoryTranslations> CategoryServiceImpl::GetCategoryTranslations(
    const DeviceCategory& category) {
  std::string key = SubcategoryName(category);
  // For "lighting.*" the row wanted is the main category itself, so the part before the dot
  // becomes the key.
  if (key == "*") key = BaseCategoryName(category);
  const model::Category row = TRY(MarkNotFound(dbAccessor_.GetCategory(key)));
  return row.Translations;
}

Result<CategoryTree> CategoryServiceImpl::GetCategoriesTree() {
  const auto rows = TRY(dbAccessor_.GetAllCategories());
  CategoryTree tree;
  for (const auto& main : rows) {
    if (main.ParentCategory) continue;
    CategoryTreeMainCategory entry{
        .Name = main.Key, .Translations = main.Translations, .IsLocal = main.IsLocal};
    // Scans all rows again for each main category, so a sub-category may come before its parent.
    // One whose parent is not a main category appears nowhere in the tree.
    for (const auto& sub : rows)
      if (sub.ParentCategory && *sub.ParentCategory == main.Key)
        entry.Categories.push_back(
            {.Name = sub.Key, .Translations = sub.Translations, .IsLocal = sub.IsLocal});
    tree.MainCategories.push_back(std::move(entry));
  }
  return tree;
}

// Returns true when a stored row was updated and false when a new one was added.
Result<bool> CategoryServiceImpl::ImportCategory(const model::Category& category, bool overwrite) {
  if (!overwrite) {
    TRY(dbAccessor_.AddCategory(category));
    return false;
  }
  auto existing = dbAccessor_.GetCategory(category.Key);
  if (!existing) {
    // Only a missing row may lead to an insert; other read errors go back to the caller.
    if (!is(existing.error(), storage::ErrNoRows)) return fail(existing.error());
    TRY(dbAccessor_.AddCategory(category));
    return false;
  }
  TRY(dbAccessor_.UpdateCategory(category));
  return true;
}

}  // namespace zorian::service::catalogue
