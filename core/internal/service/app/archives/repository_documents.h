#pragma once
// The JSON documents inside template archives (icons.json, vendors.json,
// categories.json) and the empty change summary the imports start from.

#include <string>
#include <string_view>

#include "core/internal/model/json_columns.h"
#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/nullable.h"

namespace zorian::service::archives {

struct RepositoryIcon {
  std::string File;        // "file": name inside the archive's icons/ directory
  std::string UUID;        // "uuid": the reference templates use
  std::string Name;        // "name"
  List<std::string> Tags;  // "tags", null when the icon has none
  bool operator==(const RepositoryIcon&) const = default;
};
using RepositoryIcons = List<RepositoryIcon>;

struct RepositoryVendor {
  std::string UUID;         // "uuid"
  std::string Name;         // "name"
  std::string LongName;     // "longName"
  std::string CountryCode;  // "countryCode"
  std::string LogoURL;      // "logoUrl"
  std::string WebsiteURL;   // "websiteUrl"
  bool operator==(const RepositoryVendor&) const = default;
};

// "meta" is always written as {} and ignored on reading.
struct RepositoryTemplateVendors {
  List<RepositoryVendor> Vendors;  // "vendors"
  bool operator==(const RepositoryTemplateVendors&) const = default;
};

struct RepositoryCategories {
  Map<LocalizedTextField> Categories;  // "categories": key to translations
  bool operator==(const RepositoryCategories&) const = default;
};

Result<std::string> EncodeRepositoryIcons(const RepositoryIcons& icons);
Result<RepositoryIcons> DecodeRepositoryIcons(std::string_view text);
Result<std::string> EncodeRepositoryTemplateVendors(const RepositoryTemplateVendors& vendors);
Result<RepositoryTemplateVendors> DecodeRepositoryTemplateVendors(std::string_view text);
Result<std::string> EncodeRepositoryCategories(const RepositoryCategories& categories);
Result<RepositoryCategories> DecodeRepositoryCategories(std::string_view text);

RepositoryVendor ToRepositoryVendor(const model::Vendor& vendor);
// A vendor from an archive is never local.
model::Vendor FromRepositoryVendor(const RepositoryVendor& vendor);

// Every list present and empty, so an untouched section is written as [].
model::UpdateLogChangesSection NewUpdateLogChangesSection();
model::UpdateLogChanges NewUpdateLogChanges();
bool HasFailures(const model::UpdateLogChanges& changes);

}  // namespace zorian::service::archives
