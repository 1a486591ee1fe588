/*
 * Exercises the migration reader on temporary directories and the runner on a real test server.
 * TempDir supplies the files, ScratchDatabase a database of its own for each runner test, and
 * Migrating joins that database to a connection and repeats the full read, create and run sequence
 * on each call. What one call leaves for the next is therefore only what the database holds, as
 * after a restart. Two tests add threads with separate connections to make runners compete for the
 * lock.
 */
#include "core/internal/storage/migrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/internal/storage/mariadb_test_support.h"

namespace zorian::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ScratchDatabase;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "migrations_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& body) const {
    std::ofstream(path_ + "/" + name) << body;
  }

 private:
  std::string path_;
};

// `db` is declared before `conn` so that the connection closes first and the database is dropped
// after it.
struct Migrating {
  ScratchDatabase db;
  std::unique_ptr<MariaDbConnection> conn;
  Migrating() {
    // Several statements per request must be allowed, since the migration bodies below hold more
    // than one.
    auto c = MariaDbConnection::Open(db.options(true));
    if (!c) throw std::runtime_error(c.error().message());
    conn = std::move(*c);
  }
  // Builds a new runner each time, so the recorded version has to come from the table and not from
  // memory.
  Result<int> up(const std::string& dir) {
    auto files = TRY(ReadMigrationSource(dir));
    auto runner = TRY(MigrationRunner::Create(*conn, db.name()));
    return runner.Up(files);
  }
  MigrationState state() {
    auto runner = MigrationRunner::Create(*conn, db.name());
    return *runner->State();
  }
};

// Two of the six files qualify, and 2 comes before 10 although "10" sorts first as text.
TEST(MigrationSource, PicksUpMigrationsInVersionOrder) {
  TempDir dir;
  dir.write("10_ten.up.sql", "");
  dir.write("2_two.up.sql", "");
  dir.write("2_two.down.sql", "");
  dir.write("README.md", "");
  dir.write("x_bad.up.sql", "");
  // Without a dot after "up" there is no ".up." to find, so the name is skipped.
  dir.write("3_no_extension.up", "");
  auto files = ReadMigrationSource(dir.path());
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].version, 2u);
  EXPECT_EQ((*files)[0].title, "two");
  EXPECT_EQ((*files)[1].version, 10u);
}

TEST(MigrationSource, MissingDirectoryAndDuplicatesAreErrors) {
  auto missing = ReadMigrationSource("/nonexistent/migrations");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("open /nonexistent/migrations: No such file"));

  TempDir dir;
  dir.write("1_a.up.sql", "");
  // Different text but the same number: "0001" and "1" both parse to version 1.
  dir.write("0001_b.up.sql", "");
  auto dup = ReadMigrationSource(dir.path());
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("duplicate migration file"));
}

TEST(MigrationRunner, TheGatewaySchemaAppliesOnceAndThenNothing) {
  Migrating m;
  auto first = m.up(testsupport::MigrationsDir());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(*first, 1);
  MigrationState state = m.state();
  ASSERT_TRUE(state.version);
  EXPECT_FALSE(state.dirty);

  // Every file is now at or below the recorded version, so nothing runs and the version stays put.
  auto second = m.up(testsupport::MigrationsDir());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(m.state().version, state.version);

  auto tables = m.conn->Query(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?", {m.db.name()});
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables->rows[0].Int64(0), 20);  // 19 tables and the version table
}

TEST(MigrationRunner, OnlyNewerFilesRunLater) {
  Migrating m;
  TempDir dir;
  dir.write("1_create.up.sql", "CREATE TABLE a (x INT); INSERT INTO a VALUES (1);");
  ASSERT_EQ(*m.up(dir.path()), 1);
  dir.write("2_more.up.sql", "INSERT INTO a VALUES (2);\nINSERT INTO a VALUES (3);");
  auto again = m.up(dir.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1);
  auto sum = m.conn->Query("SELECT SUM(x) FROM a");
  // 1 + 2 + 3: the first file's row is there once and both rows of the second were added. Running
  // the first file again would have failed on the existing table.
  EXPECT_EQ(*sum->rows[0].Int64(0), 6);
  EXPECT_EQ(*m.state().version, 2u);
}

TEST(MigrationRunner, AFailingFileLeavesTheDatabaseDirtyAndLaterStartsRefuseIt) {
  Migrating m;
  TempDir dir;
  dir.write("1_ok.up.sql", "CREATE TABLE a (x INT);");
  // The first insert succeeds and the second hits a table that does not exist, which the server
  // reports as error 1146.
  dir.write("2_broken.up.sql", "INSERT INTO a VALUES (1); INSERT INTO missing VALUES (2);");
  dir.write("3_never.up.sql", "CREATE TABLE c (x INT);");
  auto first = m.up(dir.path());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("2_broken.up.sql"));
  EXPECT_THAT(first.error().message(), HasSubstr("Error 1146"));
  MigrationState state = m.state();
  // The version is 2 and not 1 because it is written with the dirty flag before the body runs.
  EXPECT_EQ(*state.version, 2u);
  EXPECT_TRUE(state.dirty);

  auto second = m.up(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Dirty database version 2. Fix and force version.");
  // Table c would come from file 3, so its absence shows that neither the failed run nor the
  // refused one got that far.
  auto c = m.conn->Query(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = 'c'",
      {m.db.name()});
  EXPECT_EQ(*c->rows[0].Int64(0), 0);
}

TEST(MigrationRunner, TwoRunnersNeverMigrateAtOnce) {
  ScratchDatabase db;
  TempDir dir;
  // Not idempotent: running it twice would fail on the existing table.
  dir.write("1_slow.up.sql", "CREATE TABLE a (x INT); DO SLEEP(0.5); INSERT INTO a VALUES (1);");
  dir.write("2_next.up.sql", "CREATE TABLE b (x INT);");
  auto files = ReadMigrationSource(dir.path());
  ASSERT_TRUE(files);
  // Each thread writes only its own element, and the vector is not resized while they run, so no
  // mutex is needed.
  std::vector<Result<int>> results(2, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Each runner needs its own session: the server lock excludes other sessions, not the one
      // that already holds it.
      auto conn = MariaDbConnection::Open(db.options(true));
      if (!conn) {
        results[i] = fail(conn.error());
        return;
      }
      auto runner = MigrationRunner::Create(**conn, db.name());
      if (!runner) {
        results[i] = fail(runner.error());
        return;
      }
      results[i] = runner->Up(*files);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  // Only 2 and 0, in either order, pass both checks. A split of 1 and 1 has the right sum but
  // would mean that the runners took turns between files.
  EXPECT_EQ(*results[0] + *results[1], 2);
  EXPECT_TRUE(*results[0] == 0 || *results[1] == 0);
}

TEST(MigrationRunner, ALockHeldTooLongIsAnError) {
  Migrating m;
  TempDir dir;
  dir.write("1_a.up.sql", "CREATE TABLE a (x INT);");
  // Another session holds the lock of this database.
  auto other = MariaDbConnection::Open(m.db.options(true));
  ASSERT_TRUE(other);
  // With a wait of zero seconds, GET_LOCK answers at once if the lock is taken.
  auto runner =
      MigrationRunner::Create(*m.conn, m.db.name(), {"schema_migrations", std::chrono::seconds(0)});
  ASSERT_TRUE(runner);
  // Take the same lock from the other session through a second runner.
  auto holder = MigrationRunner::Create(**other, m.db.name());
  ASSERT_TRUE(holder);
  auto files = ReadMigrationSource(dir.path());
  // Applies a file that sleeps for one second, and the lock is held throughout. Both runners use
  // the same database name and so the same lock.
  std::thread slow([&] {
    TempDir slowDir;
    slowDir.write("1_slow.up.sql", "DO SLEEP(1);");
    auto slowFiles = ReadMigrationSource(slowDir.path());
    (void)holder->Up(*slowFiles);
  });
  // Gives the other thread time to take the lock, well within its one-second sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = runner->Up(*files);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  slow.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("can't acquire migration lock"));
}

}  // namespace
}  // namespace zorian::storage
