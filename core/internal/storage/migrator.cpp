/*
 * Turns a directory of numbered SQL files into a version-ordered list and runs those newer than
 * the version stored in the database. Create has to come first because it makes the table that
 * State reads and setVersion rewrites. Up then holds the server lock around applyPending, which
 * marks a version dirty, runs its file and marks it clean again. Everything goes through one
 * connection, which matters because the lock belongs to that session.
 */
#include "core/internal/storage/migrator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>

#include "core/internal/storage/sql_text.h"
#include "core/pkg/logger/logger.h"
#include "core/pkg/utils/files.h"
#include "core/pkg/utils/strings.h"

namespace zorian::storage {
namespace {

namespace fs = std::filesystem;

// "<digits>_<title>.up.<ext>"; nullopt for names that are not up-migrations.
std::optional<MigrationFile> parseName(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;
  // The last ".up." counts, so a title may contain one itself: "1_a.up.b.up.sql" gives version 1
  // and title "a.up.b".
  const auto up = name.rfind(".up.");
  if (up == std::string::npos || up <= digits || up + 4 >= name.size()) return std::nullopt;
  MigrationFile file;
  // Leading zeros vanish, so "0001" is version 1. A number too large for uint64_t gives nullopt,
  // like a malformed name.
  if (std::from_chars(name.data(), name.data() + digits, file.version).ec != std::errc{})
    return std::nullopt;
  file.title = name.substr(digits + 1, up - digits - 1);
  return file;
}

bool blank(std::string_view text) { return utils::Trim(text).empty(); }

// GET_LOCK names are server-wide: derive one per database.
std::string lockName(const std::string& db) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : db) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The fixed-width hash keeps the lock name at 31 characters however long the database name is.
  return fmt::format("zorian_migrate_{:016x}", h);
}

}  // namespace

Result<std::vector<MigrationFile>> ReadMigrationSource(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failf("open {}: {}", dir, ec.message());
  // Directory order is unspecified; the map sorts by number, putting 2 before 10, and exposes
  // duplicates, since emplace keeps the earlier entry.
  std::map<uint64_t, MigrationFile> byVersion;
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    auto file = parseName(entry.path().filename().string());
    if (!file) continue;
    file->path = entry.path().string();
    auto [pos, inserted] = byVersion.emplace(file->version, *file);
    if (!inserted)
      return failf("duplicate migration file: {} and {}", pos->second.path, file->path);
  }
  std::vector<MigrationFile> out;
  for (auto& [v, f] : byVersion) out.push_back(std::move(f));
  return out;
}

Result<MigrationRunner> MigrationRunner::Create(MariaDbConnection& conn, std::string db,
                                                MigrationOptions options) {
  // The table name becomes part of the statement text, as an identifier cannot be a bound
  // parameter, so it is checked first.
  TRY(ValidateDatabaseName(options.table));
  TRY(conn.ExecuteScript(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (version BIGINT NOT NULL PRIMARY KEY, dirty BOOLEAN NOT NULL)",
      QuoteIdentifier(options.table))));
  return MigrationRunner(conn, std::move(db), std::move(options));
}

Result<MigrationState> MigrationRunner::State() {
  auto result = TRY(conn_->Query(
      fmt::format("SELECT version, dirty FROM {} LIMIT 1", QuoteIdentifier(options_.table))));
  MigrationState state;
  if (result.rows.empty()) return state;
  state.version = static_cast<uint64_t>(TRY(result.rows[0].Int64(0)));
  state.dirty = TRY(result.rows[0].Bool(1));
  return state;
}

// GET_LOCK answers 1 when taken, 0 when the wait ran out and NULL on an error. `db_` feeds only
// the lock name and messages, so it must match the selected database for runners to exclude each
// other.
Status MigrationRunner::lock() {
  auto result = TRY(conn_->Query("SELECT GET_LOCK(?, ?)",
                                 {lockName(db_), static_cast<int64_t>(options_.lockWait.count())}));
  if (result.rows.empty() || result.rows[0].IsNull(0))
    return fail("can't acquire migration lock: the server refused it");
  if (TRY(result.rows[0].Int64(0)) != 1)
    return failf("can't acquire migration lock: another migration is running on {} (waited {} s)",
                 db_, options_.lockWait.count());
  return ok();
}

void MigrationRunner::unlock() {
  auto released = conn_->Query("SELECT RELEASE_LOCK(?)", {lockName(db_)});
  if (!released) log::Debugf("releasing the migration lock failed: {}", released.error());
}

// Replaces the single row in a transaction, so that a failed insert does not leave an empty table,
// which State would read as nothing applied.
Status MigrationRunner::setVersion(uint64_t version, bool dirty) {
  const std::string table = QuoteIdentifier(options_.table);
  TRY(conn_->ExecuteScript("START TRANSACTION"));
  // Inside the lambda, TRY returns only from the lambda, which leaves room for the rollback below.
  auto written = [&]() -> Status {
    TRY(conn_->Exec(fmt::format("DELETE FROM {}", table)));
    TRY(conn_->Exec(fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", table),
                    {static_cast<int64_t>(version), dirty}));
    return ok();
  }();
  if (!written) {
    (void)conn_->ExecuteScript("ROLLBACK");
    return written;
  }
  return conn_->ExecuteScript("COMMIT");
}

Result<int> MigrationRunner::Up(const std::vector<MigrationFile>& files) {
  TRY(lock());
  // Kept in a separate method so that its early error returns still reach unlock.
  auto applied = applyPending(files);
  unlock();
  return applied;
}

Result<int> MigrationRunner::applyPending(const std::vector<MigrationFile>& files) {
  // Read under the lock, so a runner that had to wait sees what the first one applied.
  const MigrationState state = TRY(State());
  if (state.dirty)
    return failf("Dirty database version {}. Fix and force version.", *state.version);
  int applied = 0;
  for (const auto& file : files) {
    // `state` is not updated in the loop; with version 1 recorded, files 1, 2 and 3 give two runs.
    // The files must be ascending, or the recorded version would end up below one already applied.
    if (state.version && file.version <= *state.version) continue;
    const std::string body = TRY(utils::ReadFile(file.path));
    const auto start = std::chrono::steady_clock::now();
    log::Debugf("Start migration {}/u {}", file.version, file.title);
    // Set before the body runs, because schema statements commit implicitly and cannot be rolled
    // back. The file was read earlier, so an unreadable one leaves no dirty mark.
    TRY(setVersion(file.version, true));
    // The server rejects an empty query, so a blank file is only recorded as applied.
    if (!blank(body)) {
      auto ran = conn_->ExecuteScript(body);
      if (!ran) return failf("migration {} failed: {}", file.path, ran.error());
    }
    TRY(setVersion(file.version, false));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log::Debugf("Finished {}/u {} ({} ms)", file.version, file.title, ms.count());
    ++applied;
  }
  if (applied == 0) log::Debug("no change");
  return applied;
}

}  // namespace zorian::storage
