#pragma once
// Wire records of the catalogue routes (templates, categories, vendors,
// icons, starter pack) and their conversions from the service records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/internal/model/records.h"
#include "core/internal/service/category_service.h"
#include "core/internal/service/device_service.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/nullable.h"

namespace zorian::httphandler {

struct DeviceSearchRequestDTO {
  struct InFilter {
    List<std::string> In;  // "$in"
  };
  struct EqualInFilter {
    std::string Equal;     // "$eq"
    List<std::string> In;  // "$in"
  };
  struct LikeFilter {
    std::string Like;  // "$like"
  };
  struct BoolFilter {
    std::optional<bool> Equal;  // "$eq"
  };
  InFilter Category;            // "category"
  EqualInFilter VendorUUID;     // "vendorUUID"
  LikeFilter Name;              // "name"
  LikeFilter ModelName;         // "modelName"
  EqualInFilter VimbrelStatus;  // "vimbrelStatus"
  BoolFilter IsCommitted;       // "isCommitted"
  int64_t PageID = 0;           // "pageId"
  int64_t PageSize = 0;         // "pageSize"
};

struct DeviceSearchResultItemDTO {
  int32_t ID = 0;                   // "id"
  std::string UUID;                 // "uuid"
  std::string TemplateName;         // "templateName"
  std::string VendorUUID;           // "vendorUUID"
  List<DeviceCategory> Categories;  // "categories"
  List<std::string> ModelNames;     // "modelNames"
  bool IsLocal = false;             // "isLocal"
  bool IsCommitted = false;         // "isCommitted"
  bool IsArchived = false;          // "isArchived"
  int32_t CommitNumber = 0;         // "commitNumber"
  std::string VimbrelStatus;        // "vimbrelStatus"
  std::string BaseTemplateUUID;     // "baseTemplateUUID"
  std::string ParentTemplateUUID;   // "parentTemplateUUID"
  std::string DeviceIcon;           // "deviceIcon"
};

struct DeviceSearchResultDTO {
  std::vector<DeviceSearchResultItemDTO> Items;  // "list", [] when empty
  int64_t TotalItems = 0;                        // "totalItems"
  int64_t TotalPages = 0;                        // "totalPages"
};

Result<DeviceSearchRequestDTO> DecodeDeviceSearchRequest(const nlohmann::ordered_json& json);
service::DevicesQuery ToDevicesQuery(const DeviceSearchRequestDTO& request);
DeviceSearchResultItemDTO ToSearchResultItem(const model::Device& device);
nlohmann::ordered_json ToJson(const DeviceSearchResultDTO& result);

// "general" from the row, the document at the top level, "vendor" empty.
dto::DeviceDTO ToDeviceDTO(const model::Device& device);
// {"deviceId", "deviceUUID"}
nlohmann::ordered_json NewDeviceJson(const service::NewDevice& device);

// Sub-categories and main categories under their names, keys sorted.
nlohmann::ordered_json CategoriesTreeJson(const service::CategoryTree& tree);

dto::VendorDTO ToVendorDTO(const model::Vendor& vendor);
nlohmann::ordered_json VendorJson(const dto::VendorDTO& vendor);
Result<dto::VendorDTO> DecodeVendor(const nlohmann::ordered_json& json);

// `path` as given: the file name in lists, "static/icons/<file>" singly.
nlohmann::ordered_json IconJson(const model::Icon& icon, const std::string& path);

nlohmann::ordered_json UpdateLogJson(const model::UpdateLog& entry);

}  // namespace zorian::httphandler
