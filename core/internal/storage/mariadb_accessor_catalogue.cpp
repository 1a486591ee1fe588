// MySQLAccessor: the template catalogue: device templates and their search,
// icons, vendors, categories and the log of template updates.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/internal/storage/mariadb_accessor_reads.h"
#include "core/internal/storage/sql_text.h"

namespace zorian::storage {

using namespace model;
using namespace tables;

// ---- device templates ---------------------------------------------------------------------------

Result<Device> MySQLAccessor::GetDeviceByID(int32_t deviceId) {
  return row(kDevices, "WHERE id = ?", {Id(deviceId)});
}

Result<Device> MySQLAccessor::GetDeviceByUUID(const std::string& uuid) {
  return row(kDevices, "WHERE uuid = ?", {uuid});
}

Result<SearchPage<Device>> MySQLAccessor::FindDevices(const DevicesQuery& q) {
  // The page is checked before any condition is built, so a rejected page or size returns its
  // error without a query.
  TRY(CheckPage(q.PageID, q.PageSize));
  SearchConditions where;
  // The category keys form one parenthesised group, so a device matches on any of them while the
  // group stays whole beside the other conditions. Two keys give (JSON_CONTAINS(...) OR
  // JSON_CONTAINS(...)) and two bound values; an empty list adds nothing, as a bare closing
  // bracket would break the SQL.
  if (!q.Category.In.empty()) {
    std::string any;
    SqlParams keys;
    // JSON_CONTAINS expects a JSON document as its candidate, so a key such as light is bound with
    // its quotes, as "light". The placeholders and the values grow together, one of each per key.
    for (const auto& key : q.Category.In) {
      any +=
          (any.empty() ? "(" : " OR ") + std::string("JSON_CONTAINS(template, ?, '$.categories')");
      // A key that is not UTF-8 cannot be stored either; its replacement
      // characters simply match nothing.
      keys.push_back(
          nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    where.Add(any + ")", std::move(keys));
  }
  // Equal and In are tested independently, here and for vimbrel_status, so a query that sets both
  // adds both conditions.
  if (!q.VendorUUID.Equal.empty())
    where.Add("JSON_VALUE(template, '$.vendorUUID') = ?", {q.VendorUUID.Equal});
  if (!q.VendorUUID.In.empty())
    where.AddIn("JSON_VALUE(template, '$.vendorUUID')", ParamsOf(q.VendorUUID.In));
  // Both sides are lowered so that letter case does not decide the match.
  if (!q.Name.Like.empty())
    where.Add(
        fmt::format("LOWER(JSON_VALUE(template, '$.deviceName')) LIKE LOWER(?) {}", kLikeEscape),
        {ContainsPattern(q.Name.Like)});
  if (!q.VimbrelStatus.In.empty()) where.AddIn("vimbrel_status", ParamsOf(q.VimbrelStatus.In));
  if (!q.VimbrelStatus.Equal.empty()) where.Add("vimbrel_status = ?", {q.VimbrelStatus.Equal});
  // Each model is matched on its own, so a text never matches across two
  // models or the list's JSON punctuation.
  if (!q.ModelName.Like.empty())
    where.Add(
        fmt::format(
            "EXISTS (SELECT 1 FROM JSON_TABLE(device.template, '$.deviceModels[*]' "
            "COLUMNS (model TEXT PATH '$')) AS models WHERE LOWER(models.model) LIKE LOWER(?) {})",
            kLikeEscape),
        {ContainsPattern(q.ModelName.Like)});
  // Equal is tested for presence first and then for its value: unset adds no condition, while a
  // present false still filters, to the uncommitted devices.
  if (q.IsCommitted.Equal)
    where.Add(*q.IsCommitted.Equal ? "is_committed IS TRUE" : "is_committed IS FALSE");
  return page(kDevices, where, q.PageID, q.PageSize, "device");
}

Result<std::vector<Device>> MySQLAccessor::GetDevices() { return rows(kDevices); }

Result<std::vector<Device>> MySQLAccessor::GetLocalDevices() {
  return rows(kDevices, "WHERE is_local IS TRUE");
}

namespace {

// The template keys a list of templates shows; the server takes each out of
// the stored text, so the rest of the text never leaves it.
constexpr std::array<std::string_view, 8> kListingKeys = {
    "deviceName",   "vendorUUID",       "categories",         "deviceModels",
    "commitNumber", "baseTemplateUUID", "parentTemplateUUID", "states"};
// Columns 0 to 5 of ListingSelect are id to vimbrel_status, so the eight keys stand at 6 to 13. A
// plain column added before them must raise this number too.
constexpr size_t kListingFirstKey = 6;
// Where the template column stands in kDevices, for the text of a decoding
// failure.
constexpr size_t kTemplateColumn = 2;

// Appends one JSON_EXTRACT per key, in the order of kListingKeys, which the decoder relies on to
// pair column and key. JSON_EXTRACT yields JSON text, so strings keep their quotes and lists their
// brackets, where JSON_VALUE would strip the quotes and could not return a list.
std::string ListingSelect() {
  std::string sql = "SELECT id, uuid, is_local, is_committed, is_archived, vimbrel_status";
  for (std::string_view key : kListingKeys)
    sql += fmt::format(", JSON_EXTRACT(template, '$.{}')", key);
  return sql + " FROM device WHERE is_local IS TRUE";
}

}  // namespace

// Each row's listing keys become a template text of their own, decoded by the
// template decoder, so a field reads exactly as in the whole template; a key
// the stored template lacks stays absent.
Result<SharedDeviceList> MySQLAccessor::GetLocalDeviceListings() {
  // The text depends on constants alone, so it is built once, on the first call, and reused.
  static const std::string sql = ListingSelect();
  auto decode = [&](const SqlRow& r) -> Result<Device> {
    Device d;
    const CellReader cells(r, templates_);
    TRY(cells.Read(0, d.ID));
    TRY(cells.Read(1, d.UUID));
    TRY(cells.Read(2, d.IsLocal));
    TRY(cells.Read(3, d.IsCommitted));
    TRY(cells.Read(4, d.IsArchived));
    TRY(cells.Read(5, d.VimbrelStatus));
    // The object is put together by hand from values that are already JSON. A row with only a
    // deviceName of Lamp and an empty categories list becomes
    // {"deviceName":"Lamp","categories":[]}.
    std::string text = "{";
    for (size_t k = 0; k < kListingKeys.size(); ++k) {
      const size_t i = kListingFirstKey + k;
      // JSON_EXTRACT gives SQL NULL for a path that is not there, so that key is skipped instead
      // of being written as null.
      if (r.IsNull(i)) continue;
      const std::string value = TRY(r.Text(i));
      // The size is 1 while only the opening brace is there. Testing the text and not k matters
      // when the first keys are skipped: with deviceName absent, a test of k > 0 would put a comma
      // before vendorUUID.
      if (text.size() > 1) text += ',';
      // The value goes in as it is; quoting it again would turn lists and numbers into strings.
      text.append("\"").append(kListingKeys[k]).append("\":").append(value);
    }
    text += '}';
    auto decoded = DecodeDeviceTemplate(text);
    // The error names column 2, the template's place in kDevices, because the text was assembled
    // from several columns; in this SELECT, column 2 is is_local.
    if (!decoded) return fail(CellError(decoded.error(), kTemplateColumn));
    d.Template = std::move(*decoded);
    return d;
  };
  // The inner TRY obtains the pool and the outer one the rows, so a failure of either returns from
  // here.
  auto read = TRY(TRY(pool())->QueryRows(sql, {}, decode));
  // The list is const behind a shared pointer, so holders can share one copy and none can change
  // it through that pointer.
  return std::make_shared<const std::vector<Device>>(std::move(read));
}

Result<Device> MySQLAccessor::AddDevice(const Device& d) {
  // The template is the second bound value, after the uuid, hence 2; both updates below bind it
  // first and pass 1.
  auto tmpl = TRY(JsonParam(d.Template, 2));
  const int64_t newId = TRY(insert(
      "INSERT INTO device (uuid, template, is_local, is_committed, is_archived, vimbrel_status) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {d.UUID, tmpl, d.IsLocal, d.IsCommitted, d.IsArchived, d.VimbrelStatus}));
  // The row is read back by its new id, so the caller gets the device as stored, with its ID, and
  // not the argument.
  return GetDeviceByID(static_cast<int32_t>(newId));
}

Status MySQLAccessor::DeleteDevice(int32_t deviceId) {
  return run("DELETE FROM device WHERE id = ?", {Id(deviceId)});
}

// The uuid is never changed.
Status MySQLAccessor::UpdateDevice(int32_t deviceId, const Device& d) {
  auto tmpl = TRY(JsonParam(d.Template, 1));
  return run(
      "UPDATE device SET template = ?, is_local = ?, is_committed = ?, is_archived = ?, "
      "vimbrel_status = ? WHERE id = ?",
      {tmpl, d.IsLocal, d.IsCommitted, d.IsArchived, d.VimbrelStatus, Id(deviceId)});
}

// Writes the template column alone, leaving the flags and vimbrel_status as they are, then reads
// the row back to return the whole device.
Result<Device> MySQLAccessor::UpdateDeviceTemplate(int32_t deviceId, const DeviceTemplate& t) {
  auto tmpl = TRY(JsonParam(t, 1));
  TRY(run("UPDATE device SET template = ? WHERE id = ?", {tmpl, Id(deviceId)}));
  return GetDeviceByID(deviceId);
}

Status MySQLAccessor::SetTemplateVimbrelState(const std::string& uuid,
                                              const DeviceVimbrelStatus& status) {
  return run("UPDATE device SET vimbrel_status = ? WHERE uuid = ?", {status, uuid});
}

// ---- icons --------------------------------------------------------------------------------------

Result<std::vector<Icon>> MySQLAccessor::GetIcons() { return rows(kIcons); }

Result<std::vector<Icon>> MySQLAccessor::GetLocalIcons() {
  return rows(kIcons, "WHERE is_local IS TRUE");
}

Result<Icon> MySQLAccessor::GetIconByUUID(const std::string& uuid) {
  return row(kIcons, "WHERE uuid = ?", {uuid});
}

Status MySQLAccessor::AddIcon(const Icon& icon) {
  // Tags are bound fourth on insert; UpdateIcon binds them third, as the uuid moves to the end to
  // select the row.
  auto tags = TRY(JsonParam(icon.Tags, 4));
  return run("INSERT INTO icon (uuid, name, path, tags, is_local) VALUES (?, ?, ?, ?, ?)",
             {icon.UUID, icon.Name, icon.Path, tags, icon.IsLocal});
}

// The local flag is never changed.
Status MySQLAccessor::UpdateIcon(const Icon& icon) {
  auto tags = TRY(JsonParam(icon.Tags, 3));
  return run("UPDATE icon SET name = ?, path = ?, tags = ? WHERE uuid = ?",
             {icon.Name, icon.Path, tags, icon.UUID});
}

// ---- vendors and categories ---------------------------------------------------------------------

Result<std::vector<Vendor>> MySQLAccessor::GetVendors() { return rows(kVendors); }

Result<std::vector<Vendor>> MySQLAccessor::GetLocalVendors() {
  return rows(kVendors, "WHERE is_local IS TRUE");
}

Result<Vendor> MySQLAccessor::GetVendor(const std::string& uuid) {
  return row(kVendors, "WHERE uuid = ?", {uuid});
}

Status MySQLAccessor::AddVendor(const Vendor& v) {
  return run(
      "INSERT INTO vendor (uuid, name, long_name, country_code, logo_url, website_url, is_local) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {v.UUID, v.Name, v.LongName, v.CountryCode, v.LogoURL, v.WebsiteURL, v.IsLocal});
}

// Unlike UpdateIcon, this also overwrites is_local, so the caller must pass a fully filled vendor,
// not just the changed fields.
Status MySQLAccessor::UpdateVendor(const Vendor& v) {
  return run(
      "UPDATE vendor SET name = ?, long_name = ?, country_code = ?, logo_url = ?, website_url = ?, "
      "is_local = ? WHERE uuid = ?",
      {v.Name, v.LongName, v.CountryCode, v.LogoURL, v.WebsiteURL, v.IsLocal, v.UUID});
}

Result<std::vector<Category>> MySQLAccessor::GetAllCategories() { return rows(kCategories); }

Result<Category> MySQLAccessor::GetCategory(const std::string& key) {
  return row(kCategories, "WHERE category = ?", {key});
}

Status MySQLAccessor::AddCategory(const Category& c) {
  auto translations = TRY(JsonParam(c.Translations, 3));
  return run(
      "INSERT INTO category (category, parent_category, translations, is_local) VALUES (?, ?, ?, "
      "?)",
      {c.Key, OptionalParam(c.ParentCategory), translations, c.IsLocal});
}

// The key only selects the row and cannot be renamed here; the parent, translations and local flag
// are all replaced.
Status MySQLAccessor::UpdateCategory(const Category& c) {
  auto translations = TRY(JsonParam(c.Translations, 2));
  return run(
      "UPDATE category SET parent_category = ?, translations = ?, is_local = ? WHERE category = ?",
      {OptionalParam(c.ParentCategory), translations, c.IsLocal, c.Key});
}

// ---- template update log ------------------------------------------------------------------------

Status MySQLAccessor::AddUpdateLog(const UpdateLog& u) {
  // Changes is the sixth bound value. In the statement below, trigger stands in backticks because
  // it is a reserved word in SQL.
  auto changes = TRY(JsonParam(u.Changes, 6));
  return run(
      "INSERT INTO update_log (timestamp, source, `trigger`, status, from_date, changes) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {u.Timestamp, u.Source, u.Trigger, u.Status, OptionalParam(u.FromDate), changes});
}

Result<UpdateLog> MySQLAccessor::GetLastVimbrelUpdateLog() {
  // The id breaks ties between equal timestamps: of entries 7 and 8 logged at the same time, 8 is
  // returned.
  return row(kUpdateLogs, "WHERE source = ? ORDER BY timestamp DESC, id DESC LIMIT 1",
             {std::string(update_log_source::Vimbrel)});
}

// Whatever the trigger, manual or automatic.
Result<UpdateLog> MySQLAccessor::GetMostRecentAutoVimbrelUpdateLog() {
  // The status filter applies before the ordering, so a newer entry that did not succeed is passed
  // over for the last successful one.
  return row(kUpdateLogs,
             "WHERE source = ? AND status = ? ORDER BY timestamp DESC, id DESC LIMIT 1",
             {std::string(update_log_source::Vimbrel), std::string(update_log_status::Success)});
}

}  // namespace zorian::storage
