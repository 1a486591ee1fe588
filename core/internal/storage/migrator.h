#pragma once
// The schema migration runner. Migration files are named
// "<version>_<title>.up.<ext>" (".down." files are ignored: the daemon only
// moves forward). The version table holds one row: the version last applied
// and a dirty flag that is set while a file runs, so a file that failed
// halfway leaves the database marked and every later start refuses it until
// someone repairs the schema by hand. A named server lock (GET_LOCK) keeps two
// daemons from migrating one database at the same time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/storage/mariadb_connection.h"

namespace zorian::storage {

struct MigrationFile {
  uint64_t version = 0;
  std::string title;
  std::string path;
};

// The up-migrations in `dir`, ascending by version. A missing or unreadable
// directory, or two files with one version, is an error.
Result<std::vector<MigrationFile>> ReadMigrationSource(const std::string& dir);

struct MigrationState {
  std::optional<uint64_t> version;  // absent: nothing applied yet
  bool dirty = false;
};

struct MigrationOptions {
  std::string table = "schema_migrations";
  // How long a second runner waits for the first one to finish.
  std::chrono::seconds lockWait{60};
};

class MigrationRunner {
 public:
  // Creates the version table when it is missing. `conn` must have the
  // database selected, allow several statements per request, and outlive
  // the runner.
  static Result<MigrationRunner> Create(MariaDbConnection& conn, std::string databaseName,
                                        MigrationOptions options = {});

  Result<MigrationState> State();
  // Applies every file newer than the recorded version, in order, under the
  // lock. Returns how many were applied (0: nothing was pending).
  Result<int> Up(const std::vector<MigrationFile>& files);

 private:
  MigrationRunner(MariaDbConnection& conn, std::string db, MigrationOptions options)
      : conn_(&conn), db_(std::move(db)), options_(std::move(options)) {}
  Status lock();
  void unlock();
  Status setVersion(uint64_t version, bool dirty);
  Result<int> applyPending(const std::vector<MigrationFile>& files);

  MariaDbConnection* conn_;
  std::string db_;
  MigrationOptions options_;
};

}  // namespace zorian::storage
