/*
 * Converts the catalogue's wire records from and to JSON, and the service and model records into
 * wire form. A search body goes through DecodeDeviceSearchRequest and ToDevicesQuery to the
 * service; devices come back through ToSearchResultItem, and ToJson writes the page. For the
 * search records, Visit overloads pair JSON keys with fields and jsoncodec works from these pairs.
 * The other answers are built by hand in ordered JSON, where the order of assignment is the order
 * of the keys sent.
 */
#include "core/internal/httphandler/catalogue/catalogue_dto.h"

#include <concepts>
#include <map>

#include "core/pkg/sharedtypes/json_codec.h"

namespace zorian::httphandler {

using jsoncodec::OJ;

// Defines the key table of one record. R may be Type or const Type, so a single table serves both
// decoding into a record and encoding a read-only one. The exact type match keeps an overload from
// accepting other types that merely convert to it.
#define ZORIAN_VISIT(Type)                            \
  template <typename V, typename R>                   \
  requires std::same_as<std::remove_const_t<R>, Type> \
  static void Visit(V& v, R& r)

// Filters are nested objects, so a category search reads {"category":{"$in":["a","b"]}}.
ZORIAN_VISIT(DeviceSearchRequestDTO::InFilter) { v("$in", r.In); }
ZORIAN_VISIT(DeviceSearchRequestDTO::EqualInFilter) {
  v("$eq", r.Equal);
  v("$in", r.In);
}
ZORIAN_VISIT(DeviceSearchRequestDTO::LikeFilter) { v("$like", r.Like); }
// Equal is optional, which keeps a filter that was not given apart from an explicit false.
ZORIAN_VISIT(DeviceSearchRequestDTO::BoolFilter) { v("$eq", r.Equal); }
ZORIAN_VISIT(DeviceSearchRequestDTO) {
  v("category", r.Category);
  v("vendorUUID", r.VendorUUID);
  v("name", r.Name);
  v("modelName", r.ModelName);
  v("vimbrelStatus", r.VimbrelStatus);
  v("isCommitted", r.IsCommitted);
  v("pageId", r.PageID);
  v("pageSize", r.PageSize);
}
ZORIAN_VISIT(DeviceSearchResultItemDTO) {
  v("id", r.ID);
  v("uuid", r.UUID);
  v("templateName", r.TemplateName);
  v("vendorUUID", r.VendorUUID);
  v("categories", r.Categories);
  v("modelNames", r.ModelNames);
  v("isLocal", r.IsLocal);
  v("isCommitted", r.IsCommitted);
  v("isArchived", r.IsArchived);
  v("commitNumber", r.CommitNumber);
  v("vimbrelStatus", r.VimbrelStatus);
  v("baseTemplateUUID", r.BaseTemplateUUID);
  v("parentTemplateUUID", r.ParentTemplateUUID);
  v("deviceIcon", r.DeviceIcon);
}
#undef ZORIAN_VISIT

Result<DeviceSearchRequestDTO> DecodeDeviceSearchRequest(const OJ& json) {
  DeviceSearchRequestDTO out;
  TRY(jsoncodec::DecodeDocument(json, out, "DeviceSearchRequestDTO"));
  return out;
}

// Copies the values without checking them or filling in defaults: a request without paging carries
// PageID 0 and PageSize 0 on to the service.
service::DevicesQuery ToDevicesQuery(const DeviceSearchRequestDTO& request) {
  service::DevicesQuery query;
  query.Category.In = request.Category.In;
  query.VendorUUID.Equal = request.VendorUUID.Equal;
  query.VendorUUID.In = request.VendorUUID.In;
  query.Name.Like = request.Name.Like;
  query.ModelName.Like = request.ModelName.Like;
  query.VimbrelStatus.Equal = request.VimbrelStatus.Equal;
  query.VimbrelStatus.In = request.VimbrelStatus.In;
  query.IsCommitted.Equal = request.IsCommitted.Equal;
  query.PageID = request.PageID;
  query.PageSize = request.PageSize;
  return query;
}

// Identity, flags and status come from the device row; names, categories, commit number and the
// base and parent links come from its template document.
DeviceSearchResultItemDTO ToSearchResultItem(const model::Device& device) {
  const DeviceTemplate& t = device.Template;
  DeviceSearchResultItemDTO item;
  item.ID = device.ID;
  item.UUID = device.UUID;
  item.TemplateName = t.DeviceName;
  item.VendorUUID = t.VendorUUID;
  item.Categories = t.Categories;
  item.ModelNames = t.DeviceModels;
  item.IsLocal = device.IsLocal;
  item.IsCommitted = device.IsCommitted;
  item.IsArchived = device.IsArchived;
  item.CommitNumber = t.CommitNumber;
  item.VimbrelStatus = device.VimbrelStatus;
  item.BaseTemplateUUID = t.BaseTemplateUUID;
  item.ParentTemplateUUID = t.ParentTemplateUUID;
  // The icon is that of the first state with StateID 0. With states 2, 0, 0 the second entry wins;
  // without a state 0 the icon stays empty.
  for (const auto& state : t.States) {
    if (state.StateID == 0) {
      item.DeviceIcon = state.Icon;
      break;
    }
  }
  return item;
}

OJ ToJson(const DeviceSearchResultDTO& result) {
  // Starts as an array because a default JSON value is null, and an empty result must be written
  // as [].
  OJ list = OJ::array();
  for (const auto& item : result.Items) list.push_back(jsoncodec::Encode(item));
  OJ out = OJ::object();
  out["list"] = std::move(list);
  out["totalItems"] = result.TotalItems;
  out["totalPages"] = result.TotalPages;
  return out;
}

dto::DeviceDTO ToDeviceDTO(const model::Device& device) {
  dto::DeviceDTO out;
  out.General.ID = device.ID;
  out.General.IsLocal = device.IsLocal;
  out.General.IsCommitted = device.IsCommitted;
  out.General.IsArchived = device.IsArchived;
  out.General.VimbrelStatus = device.VimbrelStatus;
  out.Template = device.Template;
  return out;
}

OJ NewDeviceJson(const service::NewDevice& device) {
  OJ out = OJ::object();
  out["deviceId"] = device.ID;
  out["deviceUUID"] = device.UUID;
  return out;
}

namespace {

OJ Translations(const model::CategoryTranslations& translations) {
  return model::ToJson(translations);
}

}  // namespace

OJ CategoriesTreeJson(const service::CategoryTree& tree) {
  // Map keys are written sorted, like every other map of the answers.
  std::map<std::string, OJ> mains;
  // The JSON type keeps insertion order, so entries are collected in a std::map first and copied
  // over sorted. The order is by byte value: "Zeta" comes before "alpha". When two main
  // categories, or two sub-categories of one main category, share a name, the later one replaces
  // the earlier.
  for (const auto& main : tree.MainCategories) {
    std::map<std::string, OJ> subs;
    for (const auto& sub : main.Categories) {
      OJ s = OJ::object();
      s["translations"] = Translations(sub.Translations);
      s["isLocal"] = sub.IsLocal;
      subs[sub.Name] = std::move(s);
    }
    // Created as an object so that a main category without sub-categories gets {} and not null.
    OJ categories = OJ::object();
    for (auto& [name, s] : subs) categories[name] = std::move(s);
    OJ m = OJ::object();
    m["translations"] = Translations(main.Translations);
    m["categories"] = categories;
    m["isLocal"] = main.IsLocal;
    mains[main.Name] = std::move(m);
  }
  OJ mainCategories = OJ::object();
  for (auto& [name, m] : mains) mainCategories[name] = std::move(m);
  OJ out = OJ::object();
  out["mainCategories"] = std::move(mainCategories);
  return out;
}

dto::VendorDTO ToVendorDTO(const model::Vendor& vendor) {
  // Filled by position. Most of these fields are text, so a swapped pair would compile unnoticed;
  // keep the order equal to the declaration of VendorDTO.
  return dto::VendorDTO{vendor.UUID,    vendor.Name,       vendor.LongName, vendor.CountryCode,
                        vendor.LogoURL, vendor.WebsiteURL, vendor.IsLocal};
}

OJ VendorJson(const dto::VendorDTO& vendor) { return dto::ToJson(vendor); }

Result<dto::VendorDTO> DecodeVendor(const OJ& json) {
  dto::VendorDTO out;
  TRY(dto::FromJson(json, out));
  return out;
}

OJ IconJson(const model::Icon& icon, const std::string& path) {
  OJ out = OJ::object();
  out["uuid"] = icon.UUID;
  out["name"] = icon.Name;
  out["tags"] = model::ToJson(icon.Tags);
  out["path"] = path;
  return out;
}

OJ UpdateLogJson(const model::UpdateLog& entry) {
  OJ out = OJ::object();
  out["timestamp"] = entry.Timestamp.FormatRFC3339();
  // Without a start date the key is still written, as null. Both branches are wrapped in OJ
  // because the conditional operator needs a common type.
  out["fromDate"] = entry.FromDate ? OJ(entry.FromDate->FormatRFC3339()) : OJ(nullptr);
  out["source"] = entry.Source;
  out["trigger"] = entry.Trigger;
  out["status"] = entry.Status;
  out["changes"] = model::ToJson(entry.Changes);
  return out;
}

}  // namespace zorian::httphandler
