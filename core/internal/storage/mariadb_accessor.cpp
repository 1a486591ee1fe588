#include "core/internal/storage/mariadb_accessor.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/internal/storage/sql_text.h"
#include "core/pkg/logger/logger.h"

namespace zorian::storage {
namespace {

using namespace model;

// ---- column codecs ----------------------------------------------------------

ColumnValue toColumnValue(const SqlCell& cell) {
  struct Visitor {
    ColumnValue operator()(SqlNull) const { return nullptr; }
    ColumnValue operator()(int64_t v) const { return v; }
    ColumnValue operator()(uint64_t v) const { return v; }
    ColumnValue operator()(double v) const { return v; }
    ColumnValue operator()(const std::string& v) const { return ColumnBytes{v}; }
    ColumnValue operator()(const Time& v) const { return v; }
  };
  return std::visit(Visitor{}, cell);
}

template <typename J>
Status scanJson(const SqlRow& row, size_t i, J& into) {
  auto scanned = into.Scan(toColumnValue(row.Cell(i)));
  if (!scanned) return fail(wrap(scanned.error(), fmt::format("sql: Scan error on column index {}", i)));
  return ok();
}

// A JSON column value; an encoding failure is the argument's conversion
// error, and the statement is not run.
template <typename J>
Result<SqlParam> jsonArg(const J& value, int position) {
  auto text = value.Value();
  if (!text) return fail(wrap(text.error(), fmt::format("sql: converting argument ${} type", position)));
  return SqlParam(std::move(*text));
}

SqlParam id(int32_t v) { return static_cast<int64_t>(v); }

// ---- row scanners, columns in table order ---------------------------------------

constexpr const char* kControllerColumns = "id, type, name, settings, info";
Result<Controller> scanController(const SqlRow& r) {
  Controller c;
  c.ID = TRY(r.Int32(0));
  c.Type = TRY(r.Text(1));
  c.Name = TRY(r.Text(2));
  TRY(scanJson(r, 3, c.Settings));
  TRY(scanJson(r, 4, c.Info));
  return c;
}

Result<ControllerInstanceXref> scanInstanceXref(const SqlRow& r) {
  ControllerInstanceXref x;
  x.ControllerID = TRY(r.Int32(0));
  x.InstanceID = TRY(r.Int32(1));
  TRY(scanJson(r, 2, x.Params));
  return x;
}
Result<ControllerSectionXref> scanSectionXref(const SqlRow& r) {
  ControllerSectionXref x;
  x.ControllerID = TRY(r.Int32(0));
  x.SectionID = TRY(r.Int32(1));
  TRY(scanJson(r, 2, x.Params));
  return x;
}
Result<ControllerRoomXref> scanRoomXref(const SqlRow& r) {
  ControllerRoomXref x;
  x.ControllerID = TRY(r.Int32(0));
  x.RoomID = TRY(r.Int32(1));
  TRY(scanJson(r, 2, x.Params));
  return x;
}
Result<ControllerIconXref> scanIconXref(const SqlRow& r) {
  ControllerIconXref x;
  x.ControllerID = TRY(r.Int32(0));
  x.IconUUID = TRY(r.Text(1));
  TRY(scanJson(r, 2, x.Params));
  return x;
}

constexpr const char* kBusColumns = "id, name, is_default, type, params";
Result<HardwareBus> scanBus(const SqlRow& r) {
  HardwareBus b;
  b.ID = TRY(r.Int32(0));
  b.Name = TRY(r.Text(1));
  b.IsDefault = TRY(r.Bool(2));
  b.Type = TRY(r.Text(3));
  TRY(scanJson(r, 4, b.Params));
  return b;
}

constexpr const char* kIconColumns = "uuid, name, path, tags, is_local";
Result<Icon> scanIcon(const SqlRow& r) {
  Icon i;
  i.UUID = TRY(r.Text(0));
  i.Name = TRY(r.Text(1));
  i.Path = TRY(r.Text(2));
  TRY(scanJson(r, 3, i.Tags));
  i.IsLocal = TRY(r.Bool(4));
  return i;
}

// A stored template column, decoded through the cache of decoded templates;
// a cell that is not text takes the plain scan, which reports it.
Status scanTemplate(const SqlRow& row, size_t i, TemplateCache& cache, DeviceTemplate& into) {
  const auto* text = std::get_if<std::string>(&row.Cell(i));
  if (text == nullptr) return scanJson(row, i, into);
  auto decoded = cache.Decode(*text);
  if (!decoded) return fail(wrap(decoded.error(), fmt::format("sql: Scan error on column index {}", i)));
  into = std::move(*decoded);
  return ok();
}

constexpr const char* kDeviceColumns =
    "id, uuid, template, is_local, is_committed, is_archived, vimbrel_status";
Result<Device> scanDevice(const SqlRow& r, TemplateCache& templates) {
  Device d;
  d.ID = TRY(r.Int32(0));
  d.UUID = TRY(r.Text(1));
  TRY(scanTemplate(r, 2, templates, d.Template));
  d.IsLocal = TRY(r.Bool(3));
  d.IsCommitted = TRY(r.Bool(4));
  d.IsArchived = TRY(r.Bool(5));
  d.VimbrelStatus = TRY(r.Text(6));
  return d;
}

constexpr const char* kInstanceColumns =
    "id, room_id, device_uuid, hardware_bus_id, state_id, device_data, configuration";
Result<Instance> scanInstance(const SqlRow& r, TemplateCache& templates) {
  Instance i;
  i.ID = TRY(r.Int32(0));
  i.RoomID = TRY(r.OptionalInt32(1));
  i.DeviceUUID = TRY(r.OptionalText(2));
  i.HardwareBusID = TRY(r.OptionalInt32(3));
  i.StateID = TRY(r.Int32(4));
  TRY(scanTemplate(r, 5, templates, i.Device));
  TRY(scanJson(r, 6, i.Configuration));
  return i;
}

constexpr const char* kUserColumns = "id, login, password, name, email, admin";
Result<User> scanUser(const SqlRow& r) {
  User u;
  u.ID = TRY(r.Int32(0));
  u.Username = TRY(r.Text(1));
  u.PasswordHash = TRY(r.Text(2));
  u.Name = TRY(r.Text(3));
  u.Email = TRY(r.OptionalText(4));
  u.IsAdmin = TRY(r.Bool(5));
  return u;
}

constexpr const char* kLogColumns = "id, timestamp, logType, severity, messageKey, params";
Result<Log> scanLog(const SqlRow& r) {
  Log l;
  l.ID = TRY(r.Int32(0));
  l.Timestamp = TRY(r.DateTime(1));
  l.LogType = TRY(r.Text(2));
  l.Severity = TRY(r.Int32(3));
  l.MessageKey = TRY(r.Text(4));
  TRY(scanJson(r, 5, l.Params));
  return l;
}

constexpr const char* kSectionColumns = "id, name, is_local, is_default";
Result<Section> scanSection(const SqlRow& r) {
  Section s;
  s.ID = TRY(r.Int32(0));
  s.Name = TRY(r.Text(1));
  s.IsLocal = TRY(r.Bool(2));
  s.IsDefault = TRY(r.Bool(3));
  return s;
}

constexpr const char* kRoomColumns = "id, name, section_id, is_local, is_default";
Result<Room> scanRoom(const SqlRow& r) {
  Room room;
  room.ID = TRY(r.Int32(0));
  room.Name = TRY(r.Text(1));
  room.SectionID = TRY(r.Int32(2));
  room.IsLocal = TRY(r.Bool(3));
  room.IsDefault = TRY(r.Bool(4));
  return room;
}

constexpr const char* kVendorColumns =
    "uuid, name, long_name, country_code, logo_url, website_url, is_local";
Result<Vendor> scanVendor(const SqlRow& r) {
  Vendor v;
  v.UUID = TRY(r.Text(0));
  v.Name = TRY(r.Text(1));
  v.LongName = TRY(r.Text(2));
  v.CountryCode = TRY(r.Text(3));
  v.LogoURL = TRY(r.Text(4));
  v.WebsiteURL = TRY(r.Text(5));
  v.IsLocal = TRY(r.Bool(6));
  return v;
}

constexpr const char* kCategoryColumns = "category, parent_category, translations, is_local";
Result<Category> scanCategory(const SqlRow& r) {
  Category c;
  c.Key = TRY(r.Text(0));
  c.ParentCategory = TRY(r.OptionalText(1));
  TRY(scanJson(r, 2, c.Translations));
  c.IsLocal = TRY(r.Bool(3));
  return c;
}

constexpr const char* kUpdateLogColumns =
    "id, timestamp, from_date, source, `trigger`, status, changes";
Result<UpdateLog> scanUpdateLog(const SqlRow& r) {
  UpdateLog u;
  u.ID = TRY(r.Int32(0));
  u.Timestamp = TRY(r.DateTime(1));
  u.FromDate = TRY(r.OptionalDateTime(2));
  u.Source = TRY(r.Text(3));
  u.Trigger = TRY(r.Text(4));
  u.Status = TRY(r.Text(5));
  TRY(scanJson(r, 6, u.Changes));
  return u;
}

constexpr const char* kTemplateStateColumns = "id, timestamp, template_uuid, state, is_synced";
Result<TemplateStateChange> scanTemplateState(const SqlRow& r) {
  TemplateStateChange t;
  t.ID = TRY(r.Int32(0));
  t.Timestamp = TRY(r.DateTime(1));
  t.TemplateUUID = TRY(r.Text(2));
  t.NewState = TRY(r.Text(3));
  t.IsSynced = TRY(r.Bool(4));
  return t;
}

constexpr const char* kFirmwareColumns =
    "id, timestamp, repository, old_version, new_version, is_synced";
Result<FirmwareUpdateLog> scanFirmware(const SqlRow& r) {
  FirmwareUpdateLog f;
  f.ID = TRY(r.Int32(0));
  f.Timestamp = TRY(r.DateTime(1));
  f.Repository = TRY(r.Text(2));
  f.OldVersion = TRY(r.Text(3));
  f.NewVersion = TRY(r.Text(4));
  f.IsSynced = TRY(r.Bool(5));
  return f;
}

// ---- search statements ---------------------------------------------------------

// Conditions joined with AND, with their bound values in order.
struct Conditions {
  std::vector<std::string> parts;
  SqlParams params;

  void add(std::string sql, SqlParams values = {}) {
    parts.push_back(std::move(sql));
    for (auto& v : values) params.push_back(std::move(v));
  }
  void addIn(const std::string& expr, const std::vector<std::string>& values) {
    SqlParams ps(values.begin(), values.end());
    add(expr + " IN (" + Placeholders(values.size()) + ")", std::move(ps));
  }
  std::string where() const {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? " WHERE " : " AND ") + parts[i];
    return out;
  }
};

std::string describe(std::string_view sql, const SqlParams& params) {
  std::string out(sql);
  if (params.empty()) return out;
  out += " [";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + DescribeParam(params[i]);
  return out + "]";
}

Status checkPage(int64_t pageId, int64_t pageSize) {
  if (pageId < 0 || pageSize < 0)
    return failf("invalid page: pageId {} and pageSize {} must not be negative", pageId, pageSize);
  return ok();
}

// ORDER BY id keeps pages stable from one request to the next.
std::string pageClause(int64_t pageId, int64_t pageSize) {
  std::string out = " ORDER BY id";
  if (pageSize <= 0) return out;
  out += fmt::format(" LIMIT {}", pageSize);
  // Both numbers come from a request: a first row number too large for
  // int64 lies beyond every table, so that page is empty rather than wrapped.
  int64_t offset = 0;
  if (__builtin_mul_overflow(pageId, pageSize, &offset)) offset = std::numeric_limits<int64_t>::max();
  if (offset > 0) out += fmt::format(" OFFSET {}", offset);
  return out;
}

int64_t pageCount(int64_t total, int64_t pageSize) {
  if (pageSize <= 0) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(total) / static_cast<double>(pageSize)));
}

Time toSecond(const Time& t) { return Time::FromUnix(t.UnixSeconds()); }

}  // namespace

// ---- life cycle -------------------------------------------------------------------

MySQLAccessor::MySQLAccessor(MySQLAccessorOptions options)
    : options_(std::move(options)), templates_(options_.templateCacheEntries) {}

std::function<Result<Device>(const SqlRow&)> MySQLAccessor::deviceScanner() {
  return [this](const SqlRow& r) { return scanDevice(r, templates_); };
}

std::function<Result<Instance>(const SqlRow&)> MySQLAccessor::instanceScanner() {
  return [this](const SqlRow& r) { return scanInstance(r, templates_); };
}

MySQLAccessor::~MySQLAccessor() {
  if (auto pool = currentPool()) pool->Close();
}

MariaDbConnectOptions MySQLAccessor::connectOptions(bool selectDatabase, bool multi) const {
  MariaDbConnectOptions o;
  o.host = options_.host;
  o.user = options_.user;
  o.password = options_.password;
  if (selectDatabase) o.database = options_.dbName;
  o.multiStatements = multi;
  o.connectTimeout = options_.connectTimeout;
  o.ioTimeout = multi ? options_.migrationIoTimeout : options_.ioTimeout;
  return o;
}

std::shared_ptr<ConnectionPool> MySQLAccessor::currentPool() const {
  std::lock_guard lock(poolMu_);
  return pool_;
}

Status MySQLAccessor::InitializeDatabase() {
  log::Info("Initializing MariaDB");
  TRY(ValidateDatabaseName(options_.dbName));
  {
    auto admin = MariaDbConnection::Open(connectOptions(false, true));
    if (!admin) return fail(wrap(admin.error(), "error opening database"));
    auto created = (*admin)->ExecuteScript(fmt::format(
        "CREATE SCHEMA IF NOT EXISTS {} DEFAULT CHARACTER SET utf8mb4;", QuoteIdentifier(options_.dbName)));
    if (!created) return fail(wrap(created.error(), "error creating database"));
    auto closed = (*admin)->Close();
    if (!closed) return fail(wrap(closed.error(), "error closing database"));
  }
  {
    auto conn = MariaDbConnection::Open(connectOptions(true, true));
    if (!conn)
      return fail(wrap(conn.error(), fmt::format("error opening database {}", options_.dbName)));
    auto runner = MigrationRunner::Create(**conn, options_.dbName, options_.migration);
    if (!runner) return fail(wrap(runner.error(), "error creating MySQL driver"));
    auto files = TRY(ReadMigrationSource(options_.migrationPath));
    auto applied = runner->Up(files);
    if (!applied) return fail(wrap(applied.error(), "error processing migrations"));
    auto closed = (*conn)->Close();
    if (!closed) return fail(wrap(closed.error(), "error closing database"));
  }
  auto pool = ConnectionPool::Open(connectOptions(true, false), options_.pool);
  if (!pool) {
    log::Error("opening the pooled database connection failed", {{"error", pool.error().message()}});
    return fail("error opening pooled database connection");
  }
  std::shared_ptr<ConnectionPool> old;
  {
    std::lock_guard lock(poolMu_);
    old = std::move(pool_);
    pool_ = std::move(*pool);
  }
  if (old) old->Close();
  return ok();
}

Result<bool> MySQLAccessor::GetConnectionState() {
  auto conn = TRY(MariaDbConnection::Open(connectOptions(false, false)));
  TRY(conn->Ping());
  TRY(conn->Close());
  return true;
}

Status MySQLAccessor::ResetDatabase() {
  TRY(ValidateDatabaseName(options_.dbName));
  auto admin = TRY(MariaDbConnection::Open(connectOptions(false, true)));
  TRY(admin->ExecuteScript(fmt::format("DROP DATABASE {};", QuoteIdentifier(options_.dbName))));
  if (auto pool = currentPool()) pool->Close();
  auto initialized = InitializeDatabase();
  (void)admin->Close();
  return initialized;
}

Status MySQLAccessor::CloseDatabase() {
  if (auto pool = currentPool()) pool->Close();
  return ok();
}

// ---- statement helpers ----------------------------------------------------------------

Result<SqlResult> MySQLAccessor::query(std::string_view sql, const SqlParams& params) {
  auto pool = currentPool();
  if (!pool) return fail(ErrDatabaseClosed);
  auto conn = TRY(pool->Acquire());
  return conn->Query(sql, params);
}

Result<ExecResult> MySQLAccessor::exec(std::string_view sql, const SqlParams& params) {
  auto pool = currentPool();
  if (!pool) return fail(ErrDatabaseClosed);
  auto conn = TRY(pool->Acquire());
  return conn->Exec(sql, params);
}

template <typename T>
Result<T> MySQLAccessor::queryOne(std::string_view sql, const SqlParams& params,
                                  const std::function<Result<T>(const SqlRow&)>& scan) {
  auto result = TRY(query(sql, params));
  if (result.rows.empty()) return fail(ErrNoRows);
  return scan(result.rows.front());
}

template <typename T>
Result<std::vector<T>> MySQLAccessor::queryList(std::string_view sql, const SqlParams& params,
                                                const std::function<Result<T>(const SqlRow&)>& scan) {
  auto result = TRY(query(sql, params));
  std::vector<T> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) out.push_back(TRY(scan(row)));
  return out;
}

#define ZORIAN_SELECT(columns, rest) fmt::format("SELECT {} {}", columns, rest)

// ---- configuration rows -----------------------------------------------------------------

Result<ZorianConfiguration> MySQLAccessor::GetZorianConfiguration() {
  return queryOne<ZorianConfiguration>(
      "SELECT params FROM configuration WHERE name = ?", {std::string(kConfigurationZorian)},
      [](const SqlRow& r) -> Result<ZorianConfiguration> {
        ZorianConfiguration c;
        TRY(scanJson(r, 0, c));
        return c;
      });
}

Status MySQLAccessor::UpdateZorianConfiguration(const ZorianConfiguration& config) {
  auto params = TRY(jsonArg(config, 1));
  TRY(exec("UPDATE configuration SET params = ? WHERE name = ?", {params, std::string(kConfigurationZorian)}));
  return ok();
}

Result<VimbrelActivationStatusRecord> MySQLAccessor::GetVimbrelActivationState() {
  return queryOne<VimbrelActivationStatusRecord>(
      "SELECT id, name, params FROM configuration WHERE name = ?",
      {std::string(kConfigurationVimbrelActivation)},
      [](const SqlRow& r) -> Result<VimbrelActivationStatusRecord> {
        VimbrelActivationStatusRecord rec;
        rec.ID = TRY(r.Int32(0));
        rec.Name = TRY(r.Text(1));
        TRY(scanJson(r, 2, rec.Params));
        return rec;
      });
}

Status MySQLAccessor::UpsertVimbrelActivationState(const VimbrelActivationStatus& status) {
  auto params = TRY(jsonArg(status, 2));
  TRY(exec("INSERT INTO configuration (name, params) VALUES (?, ?) "
           "ON DUPLICATE KEY UPDATE params = VALUES(params)",
           {std::string(kConfigurationVimbrelActivation), params}));
  return ok();
}

Status MySQLAccessor::UpdateVimbrelActivationState(const VimbrelActivationStatus& status) {
  auto params = TRY(jsonArg(status, 1));
  TRY(exec("UPDATE configuration SET params = ? WHERE name = ?",
           {params, std::string(kConfigurationVimbrelActivation)}));
  return ok();
}

Result<VimbrelStarterPackStatus> MySQLAccessor::GetVimbrelStarterPackState() {
  auto got = queryOne<VimbrelStarterPackStatus>(
      "SELECT params FROM configuration WHERE name = ?", {std::string(kConfigurationVimbrelStarterPack)},
      [](const SqlRow& r) -> Result<VimbrelStarterPackStatus> {
        VimbrelStarterPackStatus s;
        TRY(scanJson(r, 0, s));
        return s;
      });
  if (!got && is(got.error(), ErrNoRows)) return VimbrelStarterPackStatus{};
  return got;
}

Status MySQLAccessor::UpdateVimbrelStarterPackState(const VimbrelStarterPackStatus& status) {
  auto params = TRY(jsonArg(status, 2));
  TRY(exec("INSERT INTO configuration (name, params) VALUES (?, ?) "
           "ON DUPLICATE KEY UPDATE params = VALUES(params)",
           {std::string(kConfigurationVimbrelStarterPack), params}));
  return ok();
}

// ---- controllers ------------------------------------------------------------------------

Result<std::vector<Controller>> MySQLAccessor::GetControllers() {
  return queryList<Controller>(ZORIAN_SELECT(kControllerColumns, "FROM controller"), {}, scanController);
}

Result<Controller> MySQLAccessor::GetController(int32_t cid) {
  return queryOne<Controller>(ZORIAN_SELECT(kControllerColumns, "FROM controller WHERE id = ?"),
                              {id(cid)}, scanController);
}

Result<int64_t> MySQLAccessor::AddController(const Controller& c) {
  auto settings = TRY(jsonArg(c.Settings, 3));
  auto info = TRY(jsonArg(c.Info, 4));
  auto r = TRY(exec("INSERT INTO controller (type, name, settings, info) VALUES (?, ?, ?, ?)",
                    {c.Type, c.Name, settings, info}));
  return static_cast<int64_t>(r.lastInsertId);
}

Status MySQLAccessor::UpdateController(int32_t cid, const Controller& c) {
  auto settings = TRY(jsonArg(c.Settings, 3));
  auto info = TRY(jsonArg(c.Info, 4));
  TRY(exec("UPDATE controller SET type = ?, name = ?, settings = ?, info = ? WHERE id = ?",
           {c.Type, c.Name, settings, info, id(cid)}));
  return ok();
}

Status MySQLAccessor::DeleteController(int32_t cid) {
  TRY(exec("DELETE FROM controller WHERE id = ?", {id(cid)}));
  return ok();
}

// ---- controller links --------------------------------------------------------------------

Result<std::vector<ControllerInstanceXref>> MySQLAccessor::GetControllerInstanceXrefsByInstanceID(int32_t instanceId) {
  return queryList<ControllerInstanceXref>(
      "SELECT controller_id, instance_id, params FROM controller_instance_xref WHERE instance_id = ?",
      {id(instanceId)}, scanInstanceXref);
}

Result<std::vector<ControllerInstanceXref>> MySQLAccessor::GetControllerInstanceXrefsByControllerID(int32_t controllerId) {
  return queryList<ControllerInstanceXref>(
      "SELECT controller_id, instance_id, params FROM controller_instance_xref WHERE controller_id = ?",
      {id(controllerId)}, scanInstanceXref);
}

Result<ControllerInstanceXref> MySQLAccessor::GetControllerInstanceXref(int32_t controllerId, int32_t instanceId) {
  return queryOne<ControllerInstanceXref>(
      "SELECT controller_id, instance_id, params FROM controller_instance_xref "
      "WHERE controller_id = ? AND instance_id = ?",
      {id(controllerId), id(instanceId)}, scanInstanceXref);
}

Status MySQLAccessor::UpsertControllerInstanceXref(const ControllerInstanceXref& x) {
  auto params = TRY(jsonArg(x.Params, 3));
  TRY(exec("INSERT INTO controller_instance_xref (instance_id, controller_id, params) VALUES (?, ?, ?) "
           "ON DUPLICATE KEY UPDATE params = VALUES(params)",
           {id(x.InstanceID), id(x.ControllerID), params}));
  return ok();
}

Status MySQLAccessor::DeleteControllerInstanceXref(int32_t controllerId, int32_t instanceId) {
  TRY(exec("DELETE FROM controller_instance_xref WHERE controller_id = ? AND instance_id = ?",
           {id(controllerId), id(instanceId)}));
  return ok();
}

Result<std::vector<ControllerSectionXref>> MySQLAccessor::GetControllerSectionXrefsBySectionID(int32_t sectionId) {
  return queryList<ControllerSectionXref>(
      "SELECT controller_id, section_id, params FROM controller_section_xref WHERE section_id = ?",
      {id(sectionId)}, scanSectionXref);
}

Result<std::vector<ControllerSectionXref>> MySQLAccessor::GetControllerSectionXrefsByControllerID(int32_t controllerId) {
  return queryList<ControllerSectionXref>(
      "SELECT controller_id, section_id, params FROM controller_section_xref WHERE controller_id = ?",
      {id(controllerId)}, scanSectionXref);
}

Status MySQLAccessor::AddControllerSectionXref(const ControllerSectionXref& x) {
  auto params = TRY(jsonArg(x.Params, 3));
  TRY(exec("INSERT INTO controller_section_xref (section_id, controller_id, params) VALUES (?, ?, ?)",
           {id(x.SectionID), id(x.ControllerID), params}));
  return ok();
}

Result<std::vector<ControllerRoomXref>> MySQLAccessor::GetControllerRoomXrefsByRoomID(int32_t roomId) {
  return queryList<ControllerRoomXref>(
      "SELECT controller_id, room_id, params FROM controller_room_xref WHERE room_id = ?",
      {id(roomId)}, scanRoomXref);
}

Result<std::vector<ControllerRoomXref>> MySQLAccessor::GetControllerRoomXrefsByControllerID(int32_t controllerId) {
  return queryList<ControllerRoomXref>(
      "SELECT controller_id, room_id, params FROM controller_room_xref WHERE controller_id = ?",
      {id(controllerId)}, scanRoomXref);
}

Result<ControllerRoomXref> MySQLAccessor::GetControllerRoomXref(int32_t controllerId, int32_t roomId) {
  return queryOne<ControllerRoomXref>(
      "SELECT controller_id, room_id, params FROM controller_room_xref WHERE controller_id = ? AND room_id = ?",
      {id(controllerId), id(roomId)}, scanRoomXref);
}

Status MySQLAccessor::AddControllerRoomXref(const ControllerRoomXref& x) {
  auto params = TRY(jsonArg(x.Params, 3));
  TRY(exec("INSERT INTO controller_room_xref (room_id, controller_id, params) VALUES (?, ?, ?)",
           {id(x.RoomID), id(x.ControllerID), params}));
  return ok();
}

Result<ControllerIconXref> MySQLAccessor::GetControllerIconXref(int32_t controllerId, const std::string& iconUuid) {
  return queryOne<ControllerIconXref>(
      "SELECT controller_id, icon_uuid, params FROM controller_icon_xref WHERE controller_id = ? AND icon_uuid = ?",
      {id(controllerId), iconUuid}, scanIconXref);
}

Result<std::vector<ControllerIconXref>> MySQLAccessor::GetControllerIconXrefsByControllerID(int32_t controllerId) {
  return queryList<ControllerIconXref>(
      "SELECT controller_id, icon_uuid, params FROM controller_icon_xref WHERE controller_id = ?",
      {id(controllerId)}, scanIconXref);
}

Status MySQLAccessor::UpsertControllerIconXref(const ControllerIconXref& x) {
  auto params = TRY(jsonArg(x.Params, 3));
  TRY(exec("INSERT INTO controller_icon_xref (icon_uuid, controller_id, params) VALUES (?, ?, ?) "
           "ON DUPLICATE KEY UPDATE params = VALUES(params)",
           {x.IconUUID, id(x.ControllerID), params}));
  return ok();
}

namespace {
Result<Controller> scanControllerHead(const SqlRow& r) {
  Controller c;
  c.ID = TRY(r.Int32(0));
  c.Type = TRY(r.Text(1));
  TRY(scanJson(r, 2, c.Info));
  TRY(scanJson(r, 3, c.Settings));
  return c;
}
}  // namespace

Result<ControllerWithRooms> MySQLAccessor::GetControllerWithRooms(int32_t controllerId) {
  ControllerWithRooms out;
  static_cast<Controller&>(out) = TRY(queryOne<Controller>(
      "SELECT id, type, info, settings FROM controller WHERE id = ?", {id(controllerId)}, scanControllerHead));
  auto rooms = query(
      "SELECT r.id, r.name, r.is_local, r.is_default, r.section_id, x.params "
      "FROM room r JOIN controller_room_xref x ON x.room_id = r.id WHERE x.controller_id = ?",
      {id(controllerId)});
  if (!rooms) return fail(rooms.error());
  for (const auto& row : rooms->rows) {
    ControllerRoom entry;
    auto scanned = [&]() -> Status {
      entry.Room.ID = TRY(row.Int32(0));
      entry.Room.Name = TRY(row.Text(1));
      entry.Room.IsLocal = TRY(row.Bool(2));
      entry.Room.IsDefault = TRY(row.Bool(3));
      entry.Room.SectionID = TRY(row.Int32(4));
      TRY(scanJson(row, 5, entry.XrefParams));
      return ok();
    }();
    if (!scanned) return fail(scanned.error());
    out.Rooms.push_back(std::move(entry));
  }
  return out;
}

Result<ControllerWithSections> MySQLAccessor::GetControllerWithSections(int32_t controllerId) {
  ControllerWithSections out;
  static_cast<Controller&>(out) = TRY(queryOne<Controller>(
      "SELECT id, type, info, settings FROM controller WHERE id = ?", {id(controllerId)}, scanControllerHead));
  auto sections = query(
      "SELECT s.id, s.name, s.is_local, s.is_default, x.params "
      "FROM section s JOIN controller_section_xref x ON x.section_id = s.id WHERE x.controller_id = ?",
      {id(controllerId)});
  if (!sections) return fail(sections.error());
  for (const auto& row : sections->rows) {
    ControllerSection entry;
    auto scanned = [&]() -> Status {
      entry.Section.ID = TRY(row.Int32(0));
      entry.Section.Name = TRY(row.Text(1));
      entry.Section.IsLocal = TRY(row.Bool(2));
      entry.Section.IsDefault = TRY(row.Bool(3));
      TRY(scanJson(row, 4, entry.XrefParams));
      return ok();
    }();
    if (!scanned) return fail(scanned.error());
    out.Sections.push_back(std::move(entry));
  }
  return out;
}

// ---- hardware buses -------------------------------------------------------------------------

Result<std::vector<HardwareBus>> MySQLAccessor::GetInterfaces() {
  return queryList<HardwareBus>(ZORIAN_SELECT(kBusColumns, "FROM hardware_bus"), {}, scanBus);
}

Result<std::vector<HardwareBus>> MySQLAccessor::GetInterfacesByType(const HardwareBusType& type) {
  return queryList<HardwareBus>(ZORIAN_SELECT(kBusColumns, "FROM hardware_bus WHERE type = ?"), {type}, scanBus);
}

Result<HardwareBus> MySQLAccessor::GetInterfaceByID(int32_t busId) {
  return queryOne<HardwareBus>(ZORIAN_SELECT(kBusColumns, "FROM hardware_bus WHERE id = ?"), {id(busId)}, scanBus);
}

Result<int64_t> MySQLAccessor::AddInterface(const HardwareBus& b) {
  auto params = TRY(jsonArg(b.Params, 4));
  auto r = TRY(exec("INSERT INTO hardware_bus (name, type, is_default, params) VALUES (?, ?, ?, ?)",
                    {b.Name, b.Type, b.IsDefault, params}));
  return static_cast<int64_t>(r.lastInsertId);
}

Status MySQLAccessor::UpdateInterface(int32_t busId, const HardwareBus& b) {
  auto params = TRY(jsonArg(b.Params, 3));
  TRY(exec("UPDATE hardware_bus SET name = ?, type = ?, params = ? WHERE id = ?",
           {b.Name, b.Type, params, id(busId)}));
  return ok();
}

Status MySQLAccessor::DeleteInterface(int32_t busId) {
  TRY(exec("DELETE FROM hardware_bus WHERE id = ?", {id(busId)}));
  return ok();
}

Result<HardwareBus> MySQLAccessor::GetDefaultRS485HardwareBus() {
  return queryOne<HardwareBus>(
      ZORIAN_SELECT(kBusColumns, "FROM hardware_bus WHERE type = ? AND is_default IS TRUE LIMIT 1"),
      {std::string(hardware_bus_type::RS485)}, scanBus);
}

// ---- icons -------------------------------------------------------------------------------------

Result<std::vector<Icon>> MySQLAccessor::GetIcons() {
  return queryList<Icon>(ZORIAN_SELECT(kIconColumns, "FROM icon"), {}, scanIcon);
}

Result<std::vector<Icon>> MySQLAccessor::GetLocalIcons() {
  return queryList<Icon>(ZORIAN_SELECT(kIconColumns, "FROM icon WHERE is_local IS TRUE"), {}, scanIcon);
}

Result<Icon> MySQLAccessor::GetIconByUUID(const std::string& uuid) {
  return queryOne<Icon>(ZORIAN_SELECT(kIconColumns, "FROM icon WHERE uuid = ?"), {uuid}, scanIcon);
}

Status MySQLAccessor::AddIcon(const Icon& icon) {
  auto tags = TRY(jsonArg(icon.Tags, 4));
  TRY(exec("INSERT INTO icon (uuid, name, path, tags, is_local) VALUES (?, ?, ?, ?, ?)",
           {icon.UUID, icon.Name, icon.Path, tags, icon.IsLocal}));
  return ok();
}

Status MySQLAccessor::UpdateIcon(const Icon& icon) {
  auto tags = TRY(jsonArg(icon.Tags, 3));
  TRY(exec("UPDATE icon SET name = ?, path = ?, tags = ? WHERE uuid = ?",
           {icon.Name, icon.Path, tags, icon.UUID}));
  return ok();
}

// ---- device templates -------------------------------------------------------------------------

Result<Device> MySQLAccessor::GetDeviceByID(int32_t deviceId) {
  return queryOne<Device>(ZORIAN_SELECT(kDeviceColumns, "FROM device WHERE id = ?"), {id(deviceId)}, deviceScanner());
}

Result<Device> MySQLAccessor::GetDeviceByUUID(const std::string& uuid) {
  return queryOne<Device>(ZORIAN_SELECT(kDeviceColumns, "FROM device WHERE uuid = ?"), {uuid}, deviceScanner());
}

Result<SearchPage<Device>> MySQLAccessor::FindDevices(const DevicesQuery& q) {
  TRY(checkPage(q.PageID, q.PageSize));
  Conditions c;
  if (!q.Category.In.empty()) {
    std::string any;
    SqlParams keys;
    for (const auto& key : q.Category.In) {
      any += (any.empty() ? "(" : " OR ") + std::string("JSON_CONTAINS(template, ?, '$.categories')");
      // A key that is not UTF-8 cannot be stored either; its replacement
      // characters simply match nothing.
      keys.push_back(nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    c.add(any + ")", std::move(keys));
  }
  if (!q.VendorUUID.Equal.empty())
    c.add("JSON_VALUE(template, '$.vendorUUID') = ?", {q.VendorUUID.Equal});
  if (!q.VendorUUID.In.empty()) c.addIn("JSON_VALUE(template, '$.vendorUUID')", q.VendorUUID.In);
  if (!q.Name.Like.empty())
    c.add(fmt::format("LOWER(JSON_VALUE(template, '$.deviceName')) LIKE LOWER(?) {}", kLikeEscape),
          {ContainsPattern(q.Name.Like)});
  if (!q.VimbrelStatus.In.empty()) c.addIn("vimbrel_status", q.VimbrelStatus.In);
  if (!q.VimbrelStatus.Equal.empty()) c.add("vimbrel_status = ?", {q.VimbrelStatus.Equal});
  if (!q.ModelName.Like.empty())
    c.add(fmt::format("EXISTS (SELECT 1 FROM JSON_TABLE(device.template, '$.deviceModels[*]' "
                      "COLUMNS (model TEXT PATH '$')) AS models WHERE LOWER(models.model) LIKE LOWER(?) {})",
                      kLikeEscape),
          {ContainsPattern(q.ModelName.Like)});
  if (q.IsCommitted.Equal) c.add(*q.IsCommitted.Equal ? "is_committed IS TRUE" : "is_committed IS FALSE");

  const std::string rowsSql = fmt::format("SELECT {} FROM device{}{}", kDeviceColumns, c.where(),
                                          pageClause(q.PageID, q.PageSize));
  log::Tracef("device query: {}", describe(rowsSql, c.params));
  SearchPage<Device> page;
  auto rows = queryList<Device>(rowsSql, c.params, deviceScanner());
  if (!rows) return fail(rows.error());
  const std::string countSql = "SELECT COUNT(*) AS cnt FROM device" + c.where();
  log::Tracef("device query: {}", describe(countSql, c.params));
  auto count = query(countSql, c.params);
  if (!count) return fail(count.error());
  page.TotalCount = count->rows.empty() ? 0 : TRY(count->rows[0].Int64(0));
  page.Items = std::move(*rows);
  page.PageCount = pageCount(page.TotalCount, q.PageSize);
  log::Tracef("count: {}", page.TotalCount);
  return page;
}

Result<std::vector<Device>> MySQLAccessor::GetDevices() {
  return queryList<Device>(ZORIAN_SELECT(kDeviceColumns, "FROM device"), {}, deviceScanner());
}

Result<std::vector<Device>> MySQLAccessor::GetLocalDevices() {
  return queryList<Device>(ZORIAN_SELECT(kDeviceColumns, "FROM device WHERE is_local IS TRUE"), {}, deviceScanner());
}

Result<Device> MySQLAccessor::AddDevice(const Device& d) {
  auto tmpl = TRY(jsonArg(d.Template, 2));
  auto r = TRY(exec("INSERT INTO device (uuid, template, is_local, is_committed, is_archived, vimbrel_status) "
                    "VALUES (?, ?, ?, ?, ?, ?)",
                    {d.UUID, tmpl, d.IsLocal, d.IsCommitted, d.IsArchived, d.VimbrelStatus}));
  return GetDeviceByID(static_cast<int32_t>(r.lastInsertId));
}

Status MySQLAccessor::DeleteDevice(int32_t deviceId) {
  TRY(exec("DELETE FROM device WHERE id = ?", {id(deviceId)}));
  return ok();
}

Status MySQLAccessor::UpdateDevice(int32_t deviceId, const Device& d) {
  auto tmpl = TRY(jsonArg(d.Template, 1));
  TRY(exec("UPDATE device SET template = ?, is_local = ?, is_committed = ?, is_archived = ?, "
           "vimbrel_status = ? WHERE id = ?",
           {tmpl, d.IsLocal, d.IsCommitted, d.IsArchived, d.VimbrelStatus, id(deviceId)}));
  return ok();
}

Result<Device> MySQLAccessor::UpdateDeviceTemplate(int32_t deviceId, const DeviceTemplate& t) {
  auto tmpl = TRY(jsonArg(t, 1));
  TRY(exec("UPDATE device SET template = ? WHERE id = ?", {tmpl, id(deviceId)}));
  return GetDeviceByID(deviceId);
}

Status MySQLAccessor::SetTemplateVimbrelState(const std::string& uuid, const DeviceVimbrelStatus& status) {
  TRY(exec("UPDATE device SET vimbrel_status = ? WHERE uuid = ?", {status, uuid}));
  return ok();
}

// ---- instances ----------------------------------------------------------------------------------

Result<std::vector<Instance>> MySQLAccessor::GetInstances(std::optional<int32_t> busId,
                                                          const ConnectorType& connector) {
  if (busId)
    return queryList<Instance>(ZORIAN_SELECT(kInstanceColumns, "FROM instance WHERE hardware_bus_id = ?"),
                               {id(*busId)}, instanceScanner());
  if (!connector.empty())
    return queryList<Instance>(
        ZORIAN_SELECT(kInstanceColumns, "FROM instance WHERE JSON_VALUE(configuration, '$.activeConnector') = ?"),
        {connector}, instanceScanner());
  return queryList<Instance>(ZORIAN_SELECT(kInstanceColumns, "FROM instance"), {}, instanceScanner());
}

Result<Instance> MySQLAccessor::GetInstanceByID(int32_t instanceId) {
  return queryOne<Instance>(ZORIAN_SELECT(kInstanceColumns, "FROM instance WHERE id = ?"), {id(instanceId)},
                            instanceScanner());
}

Result<Instance> MySQLAccessor::AddInstance(const Instance& i) {
  auto data = TRY(jsonArg(i.Device, 1));
  auto config = TRY(jsonArg(i.Configuration, 2));
  auto r = TRY(exec("INSERT INTO instance (device_data, configuration, state_id, device_uuid, room_id, "
                    "hardware_bus_id) VALUES (?, ?, ?, ?, ?, ?)",
                    {data, config, id(i.StateID), OptionalParam(i.DeviceUUID), OptionalParam(i.RoomID),
                     OptionalParam(i.HardwareBusID)}));
  return GetInstanceByID(static_cast<int32_t>(r.lastInsertId));
}

Status MySQLAccessor::UpdateInstanceConfiguration(int32_t instanceId, const InstanceConfiguration& config) {
  auto json = TRY(jsonArg(config, 1));
  TRY(exec("UPDATE instance SET configuration = ?, room_id = ? WHERE id = ?",
           {json, id(config.RoomID), id(instanceId)}));
  return ok();
}

Status MySQLAccessor::UpdateInstanceState(int32_t instanceId, int32_t state) {
  TRY(exec("UPDATE instance SET state_id = ? WHERE id = ?", {id(state), id(instanceId)}));
  return ok();
}

Status MySQLAccessor::DeleteInstanceByID(int32_t instanceId) {
  TRY(exec("DELETE FROM instance WHERE id = ?", {id(instanceId)}));
  return ok();
}

// ---- users -----------------------------------------------------------------------------------------

Result<User> MySQLAccessor::GetUserByUsername(const std::string& login) {
  return queryOne<User>(ZORIAN_SELECT(kUserColumns, "FROM `user` WHERE login = ?"), {login}, scanUser);
}

Result<std::vector<User>> MySQLAccessor::GetAllUsers() {
  return queryList<User>(ZORIAN_SELECT(kUserColumns, "FROM `user`"), {}, scanUser);
}

Status MySQLAccessor::AddUser(const User& u) {
  TRY(exec("INSERT INTO `user` (login, name, email, password, admin) VALUES (?, ?, ?, ?, ?)",
           {u.Username, u.Name, OptionalParam(u.Email), u.PasswordHash, u.IsAdmin}));
  return ok();
}

Status MySQLAccessor::UpdateUser(const std::string& login, const User& u) {
  TRY(exec("UPDATE `user` SET login = ?, name = ?, email = ?, password = ?, admin = ? WHERE login = ?",
           {u.Username, u.Name, OptionalParam(u.Email), u.PasswordHash, u.IsAdmin, login}));
  return ok();
}

Status MySQLAccessor::DeleteUserByUsername(const std::string& login) {
  TRY(exec("DELETE FROM `user` WHERE login = ?", {login}));
  return ok();
}

// ---- event log ---------------------------------------------------------------------------------------

Status MySQLAccessor::AddLog(const Log& entry) {
  auto params = TRY(entry.Params.Value());
  TRY(exec("INSERT INTO log (logType, severity, messageKey, params) VALUES (?, ?, ?, ?)",
           {entry.LogType, id(entry.Severity), entry.MessageKey, params}));
  return ok();
}

Result<SearchPage<Log>> MySQLAccessor::GetLogs(const LogSearchRequest& q) {
  TRY(checkPage(q.PageID, q.PageSize));
  Conditions c;
  if (!q.Category.In.empty()) c.addIn("logType", q.Category.In);
  const auto& d = q.Date;
  if (d.Equal) c.add("timestamp = ?", {toSecond(*d.Equal)});
  if (d.GreaterThan) c.add("timestamp > ?", {toSecond(*d.GreaterThan)});
  if (d.GreaterThanEqual) c.add("timestamp >= ?", {toSecond(*d.GreaterThanEqual)});
  if (d.LessThan) c.add("timestamp < ?", {toSecond(*d.LessThan)});
  if (d.LessThanEqual) c.add("timestamp <= ?", {toSecond(*d.LessThanEqual)});
  const auto& s = q.Severity;
  if (!s.In.empty()) {
    SqlParams values;
    for (int32_t v : s.In) values.push_back(id(v));
    c.add("severity IN (" + Placeholders(s.In.size()) + ")", std::move(values));
  }
  if (s.Equal) c.add("severity = ?", {id(*s.Equal)});
  if (s.GreaterThan) c.add("severity > ?", {id(*s.GreaterThan)});
  if (s.GreaterThanEqual) c.add("severity >= ?", {id(*s.GreaterThanEqual)});
  if (s.LessThan) c.add("severity < ?", {id(*s.LessThan)});
  if (s.LessThanEqual) c.add("severity <= ?", {id(*s.LessThanEqual)});

  const std::string rowsSql =
      fmt::format("SELECT {} FROM log{}{}", kLogColumns, c.where(), pageClause(q.PageID, q.PageSize));
  log::Tracef("log query: {}", describe(rowsSql, c.params));
  SearchPage<Log> page;
  auto rows = queryList<Log>(rowsSql, c.params, scanLog);
  if (!rows) return fail(rows.error());
  const std::string countSql = "SELECT COUNT(*) AS cnt FROM log" + c.where();
  log::Tracef("log query: {}", describe(countSql, c.params));
  auto count = query(countSql, c.params);
  if (!count) return fail(count.error());
  page.TotalCount = count->rows.empty() ? 0 : TRY(count->rows[0].Int64(0));
  page.Items = std::move(*rows);
  page.PageCount = pageCount(page.TotalCount, q.PageSize);
  log::Tracef("count: {}", page.TotalCount);
  return page;
}

Result<std::vector<Log>> MySQLAccessor::GetRecentLogs(int64_t n) {
  if (n <= 0) return std::vector<Log>{};
  return queryList<Log>(
      fmt::format("SELECT {0} FROM (SELECT {0} FROM log ORDER BY timestamp DESC, id DESC LIMIT ?) AS newest "
                  "ORDER BY timestamp, id",
                  kLogColumns),
      {n}, scanLog);
}

// ---- sections and rooms -------------------------------------------------------------------------------

Result<std::vector<Section>> MySQLAccessor::GetSections() {
  return queryList<Section>(ZORIAN_SELECT(kSectionColumns, "FROM section"), {}, scanSection);
}

Result<int64_t> MySQLAccessor::AddSection(const Section& s) {
  auto r = TRY(exec("INSERT INTO section (name, is_local, is_default) VALUES (?, ?, ?)",
                    {s.Name, s.IsLocal, s.IsDefault}));
  return static_cast<int64_t>(r.lastInsertId);
}

Status MySQLAccessor::UpdateSection(int32_t sectionId, const Section& s) {
  TRY(exec("UPDATE section SET name = ?, is_local = ? WHERE id = ?", {s.Name, s.IsLocal, id(sectionId)}));
  return ok();
}

Status MySQLAccessor::DeleteSection(int32_t sectionId) {
  TRY(exec("DELETE FROM section WHERE id = ?", {id(sectionId)}));
  return ok();
}

Result<std::vector<Room>> MySQLAccessor::GetRooms() {
  return queryList<Room>(ZORIAN_SELECT(kRoomColumns, "FROM room"), {}, scanRoom);
}

Result<std::vector<Room>> MySQLAccessor::GetRoomsBySectionID(int32_t sectionId) {
  return queryList<Room>(ZORIAN_SELECT(kRoomColumns, "FROM room WHERE section_id = ?"), {id(sectionId)}, scanRoom);
}

Result<Room> MySQLAccessor::GetRoomByID(int32_t roomId) {
  return queryOne<Room>(ZORIAN_SELECT(kRoomColumns, "FROM room WHERE id = ?"), {id(roomId)}, scanRoom);
}

Result<int64_t> MySQLAccessor::AddRoom(const Room& r) {
  auto done = TRY(exec("INSERT INTO room (name, section_id, is_local, is_default) VALUES (?, ?, ?, ?)",
                       {r.Name, id(r.SectionID), r.IsLocal, r.IsDefault}));
  return static_cast<int64_t>(done.lastInsertId);
}

Status MySQLAccessor::UpdateRoom(int32_t roomId, const Room& r) {
  TRY(exec("UPDATE room SET name = ?, section_id = ?, is_local = ? WHERE id = ?",
           {r.Name, id(r.SectionID), r.IsLocal, id(roomId)}));
  return ok();
}

Status MySQLAccessor::DeleteRoom(int32_t roomId) {
  TRY(exec("DELETE FROM room WHERE id = ?", {id(roomId)}));
  return ok();
}

// ---- vendors and categories -------------------------------------------------------------------------------

Result<std::vector<Vendor>> MySQLAccessor::GetVendors() {
  return queryList<Vendor>(ZORIAN_SELECT(kVendorColumns, "FROM vendor"), {}, scanVendor);
}

Result<std::vector<Vendor>> MySQLAccessor::GetLocalVendors() {
  return queryList<Vendor>(ZORIAN_SELECT(kVendorColumns, "FROM vendor WHERE is_local IS TRUE"), {}, scanVendor);
}

Result<Vendor> MySQLAccessor::GetVendor(const std::string& uuid) {
  return queryOne<Vendor>(ZORIAN_SELECT(kVendorColumns, "FROM vendor WHERE uuid = ?"), {uuid}, scanVendor);
}

Status MySQLAccessor::AddVendor(const Vendor& v) {
  TRY(exec("INSERT INTO vendor (uuid, name, long_name, country_code, logo_url, website_url, is_local) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           {v.UUID, v.Name, v.LongName, v.CountryCode, v.LogoURL, v.WebsiteURL, v.IsLocal}));
  return ok();
}

Status MySQLAccessor::UpdateVendor(const Vendor& v) {
  TRY(exec("UPDATE vendor SET name = ?, long_name = ?, country_code = ?, logo_url = ?, website_url = ?, "
           "is_local = ? WHERE uuid = ?",
           {v.Name, v.LongName, v.CountryCode, v.LogoURL, v.WebsiteURL, v.IsLocal, v.UUID}));
  return ok();
}

Result<std::vector<Category>> MySQLAccessor::GetAllCategories() {
  return queryList<Category>(ZORIAN_SELECT(kCategoryColumns, "FROM category"), {}, scanCategory);
}

Result<Category> MySQLAccessor::GetCategory(const std::string& key) {
  return queryOne<Category>(ZORIAN_SELECT(kCategoryColumns, "FROM category WHERE category = ?"), {key},
                            scanCategory);
}

Status MySQLAccessor::AddCategory(const Category& c) {
  auto translations = TRY(jsonArg(c.Translations, 3));
  TRY(exec("INSERT INTO category (category, parent_category, translations, is_local) VALUES (?, ?, ?, ?)",
           {c.Key, OptionalParam(c.ParentCategory), translations, c.IsLocal}));
  return ok();
}

Status MySQLAccessor::UpdateCategory(const Category& c) {
  auto translations = TRY(jsonArg(c.Translations, 2));
  TRY(exec("UPDATE category SET parent_category = ?, translations = ?, is_local = ? WHERE category = ?",
           {OptionalParam(c.ParentCategory), translations, c.IsLocal, c.Key}));
  return ok();
}

// ---- template update log -------------------------------------------------------------------------------------

Status MySQLAccessor::AddUpdateLog(const UpdateLog& u) {
  auto changes = TRY(jsonArg(u.Changes, 6));
  TRY(exec("INSERT INTO update_log (timestamp, source, `trigger`, status, from_date, changes) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {u.Timestamp, u.Source, u.Trigger, u.Status, OptionalParam(u.FromDate), changes}));
  return ok();
}

Result<UpdateLog> MySQLAccessor::GetLastVimbrelUpdateLog() {
  return queryOne<UpdateLog>(
      ZORIAN_SELECT(kUpdateLogColumns, "FROM update_log WHERE source = ? ORDER BY timestamp DESC, id DESC LIMIT 1"),
      {std::string(update_log_source::Vimbrel)}, scanUpdateLog);
}

Result<UpdateLog> MySQLAccessor::GetMostRecentAutoVimbrelUpdateLog() {
  return queryOne<UpdateLog>(
      ZORIAN_SELECT(kUpdateLogColumns,
                    "FROM update_log WHERE source = ? AND status = ? ORDER BY timestamp DESC, id DESC LIMIT 1"),
      {std::string(update_log_source::Vimbrel), std::string(update_log_status::Success)}, scanUpdateLog);
}

// ---- cloud backlogs ------------------------------------------------------------------------------------------

Status MySQLAccessor::AddVimbrelTemplateStateChange(const TemplateStateChange& t) {
  // Only a collision with the unique key is skipped; every other failure
  // is still reported (INSERT IGNORE would hide those as warnings).
  TRY(exec("INSERT INTO template_state_log (timestamp, template_uuid, state, is_synced) VALUES (?, ?, ?, ?) "
           "ON DUPLICATE KEY UPDATE id = id",
           {t.Timestamp, t.TemplateUUID, t.NewState, t.IsSynced}));
  return ok();
}

Result<std::vector<TemplateStateChange>> MySQLAccessor::GetTemplateStateChangesNotSynced() {
  return queryList<TemplateStateChange>(
      ZORIAN_SELECT(kTemplateStateColumns, "FROM template_state_log WHERE is_synced = 0"), {}, scanTemplateState);
}

Status MySQLAccessor::SetTemplateStateChangesToSynced(const std::vector<TemplateStateChange>& changes) {
  if (changes.empty()) return ok();
  SqlParams ids;
  for (const auto& c : changes) ids.push_back(id(c.ID));
  TRY(exec("UPDATE template_state_log SET is_synced = 1 WHERE id IN (" + Placeholders(ids.size()) + ")", ids));
  return ok();
}

Status MySQLAccessor::AddFirmwareUpdateLog(const FirmwareUpdateLog& f) {
  TRY(exec("INSERT INTO firmware_update_log (timestamp, repository, old_version, new_version, is_synced) "
           "VALUES (?, ?, ?, ?, ?)",
           {f.Timestamp, f.Repository, f.OldVersion, f.NewVersion, f.IsSynced}));
  return ok();
}

Result<std::vector<FirmwareUpdateLog>> MySQLAccessor::GetFirmwareUpdateLogsNotSynced() {
  return queryList<FirmwareUpdateLog>(
      ZORIAN_SELECT(kFirmwareColumns, "FROM firmware_update_log WHERE is_synced = 0"), {}, scanFirmware);
}

Status MySQLAccessor::SetFirmwareUpdateLogsToSynced(const std::vector<FirmwareUpdateLog>& entries) {
  if (entries.empty()) return ok();
  SqlParams ids;
  for (const auto& e : entries) ids.push_back(id(e.ID));
  TRY(exec("UPDATE firmware_update_log SET is_synced = 1 WHERE id IN (" + Placeholders(ids.size()) + ")", ids));
  return ok();
}

#undef ZORIAN_SELECT

}  // namespace zorian::storage
