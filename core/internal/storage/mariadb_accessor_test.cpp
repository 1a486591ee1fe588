/*
 * Runs MySQLAccessor against a live MariaDB server and checks what it stores, returns and reports
 * when something fails. The life cycle tests mostly create and drop a uniquely named database
 * themselves, while the AccessorTest cases work through the fixture's db_ and look behind it with
 * Sql() or a second connection to dbName_. Most tests write through the accessor, read back and
 * compare whole records, so a column lost on either path shows up. The TemplateCache tests need no
 * server: they drive the cache with a counting decoder, and later tests check the same hit and
 * miss counts through the accessor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::storage {
namespace {

using namespace model;
using ::testing::HasSubstr;
using testsupport::AccessorOptions;
using testsupport::AccessorTest;
using testsupport::DropDatabase;

// Texts that must travel through every column unchanged and never change a
// statement.
const std::string kAwkward[] = {
    "O'Brien",
    "back\\slash",
    "\"double\"",
    "50% off_now",
    "'; DROP TABLE device; --",
    "gr\xc3\xbc\xc3\x9f",
};

// Counts over a connection of its own instead of the accessor's pool, so a test sees what really
// reached the table, including tables the accessor has no matching read for. A failed connection
// or query comes back as the error of the Result.
Result<int64_t> countRows(const std::string& db, const std::string& table) {
  auto conn = TRY(MariaDbConnection::Open(testsupport::ServerOptions(db)));
  // A table name cannot be bound to a ? placeholder, so it is quoted into the text.
  auto r = TRY(conn->Query("SELECT COUNT(*) FROM " + QuoteIdentifier(table)));
  // COUNT(*) without GROUP BY yields one row even for an empty table, so the first row exists.
  return r.rows[0].Int64(0);
}

// ---- life cycle ---------------------------------------------------------------

TEST(AccessorLifeCycle, AnEmptyServerMigratesFullyAndASecondStartAppliesNothing) {
  // The unique name keeps this run apart from other databases on the server. This test has no
  // fixture, so it drops the database itself at the end.
  const std::string name = zorian::testing::UniqueName("life");
  {
    // The inner scope destroys the first accessor before the second one starts, so what the second
    // finds can only come from the database.
    MySQLAccessor first(AccessorOptions(name));
    auto init = first.InitializeDatabase();
    ASSERT_TRUE(init) << init.error().message();
    ASSERT_TRUE(first.AddSection({.Name = "kept"}));
  }
  // Opened without choosing a database, which is why the queries below pass the name as a value or
  // write it in front of schema_migrations.
  auto conn = MariaDbConnection::Open(testsupport::ServerOptions());
  ASSERT_TRUE(conn);
  auto charset = (*conn)->Query(
      "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {name});
  ASSERT_TRUE(charset);
  ASSERT_EQ(charset->rows.size(), 1u);
  EXPECT_EQ(*charset->rows[0].Text(0), "utf8mb4");
  auto tables = (*conn)->Query(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ?", {name});
  // The count covers the whole schema, schema_migrations included. A migration that adds or drops
  // a table has to change this number.
  EXPECT_EQ(*tables->rows[0].Int64(0), 20);
  auto version =
      (*conn)->Query("SELECT version, dirty FROM " + QuoteIdentifier(name) + ".schema_migrations");
  ASSERT_TRUE(version);
  // Kept to compare with the version after the second start: if that start applied a migration,
  // the two would differ.
  const int64_t applied = *version->rows[0].Int64(0);
  EXPECT_FALSE(*version->rows[0].Bool(1));

  // Same database name, so this start meets a schema that is already complete and holds the
  // section named "kept".
  MySQLAccessor second(AccessorOptions(name));
  auto again = second.InitializeDatabase();
  ASSERT_TRUE(again) << again.error().message();
  auto sections = second.GetSections();
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), 1u);  // nothing was re-created
  auto after =
      (*conn)->Query("SELECT version FROM " + QuoteIdentifier(name) + ".schema_migrations");
  EXPECT_EQ(*after->rows[0].Int64(0), applied);
  (void)second.CloseDatabase();
  DropDatabase(name);
}

// The start must fail with the path in its message, so that a wrong migrationPath setting can be
// recognised from the error alone.
TEST(AccessorLifeCycle, AMissingMigrationDirectoryFailsTheStart) {
  const std::string name = zorian::testing::UniqueName("life");
  auto o = AccessorOptions(name);
  o.migrationPath = "/nonexistent/dbmigrations";
  MySQLAccessor db(o);
  auto init = db.InitializeDatabase();
  ASSERT_FALSE(init);
  EXPECT_THAT(init.error().message(), HasSubstr("open /nonexistent/dbmigrations"));
  DropDatabase(name);
}

// A dirty flag marks a migration that did not finish. The start has to stop there instead of
// applying further migrations to a half-changed schema.
TEST(AccessorLifeCycle, ADirtyDatabaseFailsTheStart) {
  const std::string name = zorian::testing::UniqueName("life");
  {
    // This start exists to create schema_migrations; without it there would be no row to mark
    // dirty below.
    MySQLAccessor db(AccessorOptions(name));
    ASSERT_TRUE(db.InitializeDatabase());
  }
  auto conn = MariaDbConnection::Open(testsupport::ServerOptions(name));
  ASSERT_TRUE(conn);
  // No WHERE is needed, since the table holds the one row with the current version.
  ASSERT_TRUE((*conn)->ExecuteScript("UPDATE schema_migrations SET dirty = 1"));
  MySQLAccessor db(AccessorOptions(name));
  auto init = db.InitializeDatabase();
  ASSERT_FALSE(init);
  EXPECT_THAT(init.error().message(),
              HasSubstr("error processing migrations: Dirty database version"));
  DropDatabase(name);
}

// The names try a closing backtick, a space, a single quote and no text at all. A database name
// becomes part of the statement text and cannot be bound, so it has to be checked before use.
TEST(AccessorLifeCycle, DatabaseNamesThatCouldChangeAStatementAreRefused) {
  for (const std::string name : {"x`; DROP DATABASE mysql; --", "a b", "x'y", ""}) {
    SCOPED_TRACE(name);
    MySQLAccessor db(AccessorOptions(name));
    auto init = db.InitializeDatabase();
    ASSERT_FALSE(init);
    EXPECT_THAT(init.error().message(), HasSubstr("invalid database name"));
    // Resetting also works on the named database, so it must refuse the same names, even on an
    // accessor whose start has failed.
    EXPECT_FALSE(db.ResetDatabase());
  }
}

// Covers three answers: a working login gives true, a refused login gives the server's own
// message, and a server that cannot be reached gives an error, not false. InitializeDatabase is
// not called in any of them, so the state can be asked before a start.
TEST(AccessorLifeCycle, ConnectionStateReportsTheServersAnswer) {
  MySQLAccessor good(AccessorOptions("unused"));
  auto state = good.GetConnectionState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(*state);

  auto o = AccessorOptions("unused");
  // Appending to the configured password leaves host and user valid, so the login is the one thing
  // that can fail.
  o.password += "-wrong";
  MySQLAccessor bad(o);
  auto badState = bad.GetConnectionState();
  ASSERT_FALSE(badState);
  EXPECT_THAT(badState.error().message(), HasSubstr("Access denied"));

  auto down = AccessorOptions("unused");
  // Port 1 on the local machine stands for a place where no database server listens, so the
  // connection attempt itself fails.
  down.host = "127.0.0.1:1";
  auto downState = MySQLAccessor(down).GetConnectionState();
  ASSERT_FALSE(downState);
}

// The message must say which step failed in front of the connection error, since the bare network
// error would not tell that it happened while opening the database.
TEST(AccessorLifeCycle, AnUnreachableServerFailsTheStartWithContext) {
  auto o = AccessorOptions("unused");
  o.host = "127.0.0.1:1";
  auto init = MySQLAccessor(o).InitializeDatabase();
  ASSERT_FALSE(init);
  EXPECT_THAT(init.error().message(), HasSubstr("error opening database: "));
}

// Changes or adds rows in several tables, resets, and then compares with copies taken before the
// changes. The expected state is that of a freshly started store: the seeded configuration row,
// the shipped icons and nothing else.
TEST_F(AccessorTest, ResetBringsBackTheSeededRowAndEmptiesTheRest) {
  // Taken before any change, so that the comparison after the reset is with the row as the
  // migrations seeded it.
  const auto seeded = db_->GetZorianConfiguration();
  ASSERT_TRUE(seeded);
  const auto shippedIcons = db_->GetIcons();
  ASSERT_TRUE(shippedIcons);
  ASSERT_TRUE(db_->AddIcon({.UUID = "uploaded", .Name = "u", .Path = "u.png", .IsLocal = true}));
  // Works on a copy: seeded itself must stay untouched for the comparison further down.
  ZorianConfiguration changed = *seeded;
  changed.Name = "changed";
  changed.WizardDone = true;
  ASSERT_TRUE(db_->UpdateZorianConfiguration(changed));
  ASSERT_TRUE(db_->UpsertVimbrelActivationState({.IsSynced = true}));
  ASSERT_TRUE(db_->AddSection({.Name = "s"}));
  ASSERT_TRUE(db_->AddUser({.Username = "u", .Name = "U", .PasswordHash = "h"}));
  ASSERT_TRUE(db_->AddLog({.LogType = "rs485", .Severity = 3, .MessageKey = "k"}));
  ASSERT_TRUE(db_->AddController({.Type = "riri", .Name = "c"}));

  auto reset = db_->ResetDatabase();
  ASSERT_TRUE(reset) << reset.error().message();

  auto back = db_->GetZorianConfiguration();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *seeded);
  // Tables that must be empty afterwards, including some this test never fills. The icon and
  // configuration tables are left out because both hold rows in a new store; they are checked on
  // their own below.
  for (const char* table :
       {"controller", "controller_instance_xref", "controller_section_xref", "controller_room_xref",
        "controller_icon_xref", "hardware_bus", "device", "instance", "user", "log", "section",
        "room", "vendor", "category", "update_log", "template_state_log", "firmware_update_log"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(*countRows(dbName_, table), 0);
  }
  // Before the reset there were two rows, the seeded one and the activation state added by the
  // upsert. One is left, so the activation state is gone.
  EXPECT_EQ(*countRows(dbName_, "configuration"), 1);
  // Comparing the full lists shows both that the uploaded icon was removed and that the shipped
  // ones came back unchanged.
  EXPECT_EQ(*db_->GetIcons(), *shippedIcons);
  // The new pool works.
  EXPECT_TRUE(db_->AddSection({.Name = "after"}));
}

// Closing leaves the accessor object usable: later calls return an error the caller can recognise
// as ErrDatabaseClosed, for reads and writes alike.
TEST_F(AccessorTest, AClosedStoreAnswersWithThePoolsError) {
  ASSERT_TRUE(db_->CloseDatabase());
  auto sections = db_->GetSections();
  ASSERT_FALSE(sections);
  EXPECT_TRUE(is(sections.error(), ErrDatabaseClosed));
  EXPECT_FALSE(db_->AddSection({.Name = "x"}));
}

// Kills the pool's connections from the server side. One call may fail as a result; the next must
// work without a restart of the accessor.
TEST_F(AccessorTest, AServerThatDropsTheConnectionsGivesAClearErrorAndThenRecovers) {
  // Makes sure the pool has an open connection to kill, and leaves one row for the last read to
  // find.
  ASSERT_TRUE(db_->AddSection({.Name = "x"}));
  // This connection has no current database, so the search by db below does not list it and it
  // does not kill itself.
  auto killer = MariaDbConnection::Open(testsupport::ServerOptions());
  ASSERT_TRUE(killer);
  auto victims =
      (*killer)->Query("SELECT id FROM information_schema.processlist WHERE db = ?", {dbName_});
  ASSERT_TRUE(victims) << victims.error().message();
  // With no victims the loop would do nothing and the test would prove nothing.
  ASSERT_FALSE(victims->rows.empty());
  for (const auto& row : victims->rows)
    ASSERT_TRUE((*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(*row.Int64(0))));
  // Nothing is retried: the caller sees the lost link once ...
  auto first = db_->GetSections();
  ASSERT_FALSE(first);
  // The MySQL client library numbers its own errors from 2000, so "Error 2" fits a lost link such
  // as 2006 or 2013, while server errors start with 1.
  EXPECT_THAT(first.error().message(), HasSubstr("Error 2"));
  // ... and the pool has dropped the dead connection.
  auto second = db_->GetSections();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 1u);
}

// ---- single-row reads of nothing, list reads of nothing -------------------------

TEST_F(AccessorTest, SingleRowReadsOfNothingReturnTheNoRowsError) {
  // Each entry wraps one read in a function returning Status, so reads with different record types
  // fit in one table. TRY passes the read's error out; ok() is reached only if a row was found,
  // which the loop below treats as a failure. A new single-row read can be covered by adding an
  // entry.
  const std::vector<std::pair<const char*, std::function<Status()>>> reads = {
      {"GetVimbrelActivationState",
       [&]() -> Status {
         TRY(db_->GetVimbrelActivationState());
         return ok();
       }},
      {"GetController",
       [&]() -> Status {
         TRY(db_->GetController(1));
         return ok();
       }},
      {"GetControllerInstanceXref",
       [&]() -> Status {
         TRY(db_->GetControllerInstanceXref(1, 2));
         return ok();
       }},
      {"GetControllerRoomXref",
       [&]() -> Status {
         TRY(db_->GetControllerRoomXref(1, 2));
         return ok();
       }},
      {"GetControllerIconXref",
       [&]() -> Status {
         TRY(db_->GetControllerIconXref(1, "x"));
         return ok();
       }},
      {"GetControllerWithRooms",
       [&]() -> Status {
         TRY(db_->GetControllerWithRooms(1));
         return ok();
       }},
      {"GetControllerWithSections",
       [&]() -> Status {
         TRY(db_->GetControllerWithSections(1));
         return ok();
       }},
      {"GetInterfaceByID",
       [&]() -> Status {
         TRY(db_->GetInterfaceByID(1));
         return ok();
       }},
      {"GetDefaultRS485HardwareBus",
       [&]() -> Status {
         TRY(db_->GetDefaultRS485HardwareBus());
         return ok();
       }},
      {"GetIconByUUID",
       [&]() -> Status {
         TRY(db_->GetIconByUUID("x"));
         return ok();
       }},
      {"GetDeviceByID",
       [&]() -> Status {
         TRY(db_->GetDeviceByID(1));
         return ok();
       }},
      {"GetDeviceByUUID",
       [&]() -> Status {
         TRY(db_->GetDeviceByUUID("x"));
         return ok();
       }},
      {"GetInstanceByID",
       [&]() -> Status {
         TRY(db_->GetInstanceByID(1));
         return ok();
       }},
      {"GetUserByUsername",
       [&]() -> Status {
         TRY(db_->GetUserByUsername("x"));
         return ok();
       }},
      {"GetRoomByID",
       [&]() -> Status {
         TRY(db_->GetRoomByID(1));
         return ok();
       }},
      {"GetVendor",
       [&]() -> Status {
         TRY(db_->GetVendor("x"));
         return ok();
       }},
      {"GetCategory",
       [&]() -> Status {
         TRY(db_->GetCategory("x"));
         return ok();
       }},
      {"GetLastVimbrelUpdateLog",
       [&]() -> Status {
         TRY(db_->GetLastVimbrelUpdateLog());
         return ok();
       }},
      {"GetMostRecentAutoVimbrelUpdateLog",
       [&]() -> Status {
         TRY(db_->GetMostRecentAutoVimbrelUpdateLog());
         return ok();
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    auto r = read();
    ASSERT_FALSE(r);
    // Compared with == directly, so the accessor should hand out ErrNoRows itself, which callers
    // can tell apart from a failed query.
    EXPECT_TRUE(r.error() == ErrNoRows);
  }
}

// A list read that matches nothing succeeds with an empty vector. Only the single-row reads turn
// an absent row into ErrNoRows, so callers of list reads need no special case.
TEST_F(AccessorTest, ListReadsOfNothingAreEmpty) {
  EXPECT_TRUE(db_->GetControllers()->empty());
  EXPECT_TRUE(db_->GetControllerInstanceXrefsByInstanceID(1)->empty());
  EXPECT_TRUE(db_->GetControllerRoomXrefsByControllerID(1)->empty());
  EXPECT_TRUE(db_->GetInterfaces()->empty());
  // The only icons of a new store are those it ships, none of them local.
  EXPECT_TRUE(db_->GetLocalIcons()->empty());
  EXPECT_TRUE(db_->GetDevices()->empty());
  // An absent bus and an empty connector mean no filter, so this asks for all instances.
  EXPECT_TRUE(db_->GetInstances(std::nullopt, "")->empty());
  EXPECT_TRUE(db_->GetAllUsers()->empty());
  EXPECT_TRUE(db_->GetRecentLogs(5)->empty());
  EXPECT_TRUE(db_->GetRooms()->empty());
  EXPECT_TRUE(db_->GetVendors()->empty());
  EXPECT_TRUE(db_->GetAllCategories()->empty());
  EXPECT_TRUE(db_->GetTemplateStateChangesNotSynced()->empty());
  EXPECT_TRUE(db_->GetFirmwareUpdateLogsNotSynced()->empty());
}

// An UPDATE or DELETE that matches no row is not an error. A caller that must know whether the row
// exists has to read it, since success here does not say so.
TEST_F(AccessorTest, WritesToMissingRowsSucceed) {
  EXPECT_TRUE(db_->UpdateController(99, {.Type = "riri"}));
  EXPECT_TRUE(db_->DeleteController(99));
  EXPECT_TRUE(db_->UpdateInterface(99, {}));
  EXPECT_TRUE(db_->UpdateRoom(99, {}));
  EXPECT_TRUE(db_->DeleteUserByUsername("nobody"));
  EXPECT_TRUE(db_->UpdateInstanceState(99, 1));
  EXPECT_TRUE(db_->SetTemplateVimbrelState("nobody", "published"));
}

// ---- configuration rows -----------------------------------------------------------

TEST_F(AccessorTest, TheZorianRowIsOnlyEverUpdated) {
  auto config = db_->GetZorianConfiguration();
  ASSERT_TRUE(config);
  // Double quotes, a single quote and a trailing backslash are the characters that break a text
  // when it is pasted into SQL or JSON without escaping.
  config->Name = "it's \"mine\" \\";
  config->WizardStep = 3;
  ASSERT_TRUE(db_->UpdateZorianConfiguration(*config));
  EXPECT_EQ(*db_->GetZorianConfiguration(), *config);

  // Removes the row behind the accessor's back. The update that follows still succeeds but must
  // not create the row again, which the read after it shows.
  Sql("DELETE FROM configuration WHERE name = 'zorian'");
  EXPECT_TRUE(db_->UpdateZorianConfiguration(*config));
  auto gone = db_->GetZorianConfiguration();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrNoRows));
}

// Unlike the activation state, this state can be read before it was ever stored: the absent row
// reads as not synced with a zero time.
TEST_F(AccessorTest, StarterPackStateStartsUnsyncedAndIsUpserted) {
  auto fresh = db_->GetVimbrelStarterPackState();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->IsSynced);
  EXPECT_TRUE(fresh->SyncedAt.IsZero());

  const Time t1 = Time::FromUnix(1700000000);
  ASSERT_TRUE(db_->UpdateVimbrelStarterPackState({.IsSynced = true, .SyncedAt = t1}));
  EXPECT_EQ(db_->GetVimbrelStarterPackState()->SyncedAt, t1);
  // A second, later time shows that the repeated update replaces the stored value and does not
  // keep the first.
  const Time t2 = Time::FromUnix(1700000100);
  ASSERT_TRUE(db_->UpdateVimbrelStarterPackState({.IsSynced = true, .SyncedAt = t2}));
  EXPECT_EQ(db_->GetVimbrelStarterPackState()->SyncedAt, t2);
  // The two rows are the seeded zorian row and the starter pack state. A third would mean the
  // second update had inserted instead of replaced.
  EXPECT_EQ(*countRows(dbName_, "configuration"), 2);
}

// Walks both write paths: the update needs an existing row, while the upsert creates it or
// replaces it.
TEST_F(AccessorTest, ActivationStateIsUpsertedOrOnlyUpdated) {
  VimbrelActivationStatus status{.IsSynced = false,
                                 .HasBeenActivated = true,
                                 .ActivationStatus = "ACTIVATED",
                                 .Timestamp = Time::FromUnix(1700000000)};
  ASSERT_TRUE(db_->UpdateVimbrelActivationState(status));  // no row: nothing happens
  EXPECT_TRUE(is(db_->GetVimbrelActivationState().error(), ErrNoRows));
  ASSERT_TRUE(db_->UpsertVimbrelActivationState(status));
  auto got = db_->GetVimbrelActivationState();
  ASSERT_TRUE(got) << got.error().message();
  // The status passed in carries no name, so this name comes from the store.
  EXPECT_EQ(got->Name, "vimbrelActivation");
  EXPECT_EQ(got->Params, status);
  status.IsSynced = true;
  // The same call that did nothing at the start takes effect now that the upsert has created the
  // row.
  ASSERT_TRUE(db_->UpdateVimbrelActivationState(status));
  EXPECT_TRUE(db_->GetVimbrelActivationState()->Params.IsSynced);
  // The row exists by now, so this upsert goes through its replacing path.
  status.ActivationStatus = "NOT_ACTIVATED";
  ASSERT_TRUE(db_->UpsertVimbrelActivationState(status));
  EXPECT_EQ(db_->GetVimbrelActivationState()->Params.ActivationStatus, "NOT_ACTIVATED");
}

// ---- controllers and links ---------------------------------------------------------------

TEST_F(AccessorTest, ControllersRoundTrip) {
  // The name and password mix both kinds of quotes with a backslash, so the round trip also covers
  // escaping in the plain column and in the nested settings.
  Controller c{.Type = "fibaro-hc3", .Name = "O'Brien's \"HC3\""};
  c.Settings.FibaroHC3 = {.IPAddress = "10.0.0.2", .Username = "admin", .Password = "p\\w'd"};
  c.Info.FibaroHC3 = {.SerialNumber = "HC3-1",
                      .DefaultLanguage = "en",
                      .Latitude = 52.5,
                      .Longitude = 13.4,
                      .Version = "5.1"};
  c.ID = 777;  // never used by an insert
  auto newId = db_->AddController(c);
  ASSERT_TRUE(newId) << newId.error().message();
  EXPECT_NE(*newId, 777);
  auto got = db_->GetController(static_cast<int32_t>(*newId));
  ASSERT_TRUE(got) << got.error().message();
  // With the stored id filled in, the whole controller can be compared, so a field lost on the way
  // in or out fails the test.
  c.ID = static_cast<int32_t>(*newId);
  EXPECT_EQ(*got, c);

  // Changes the type but leaves the FibaroHC3 settings and info in c. The comparison after the
  // update therefore expects the values of both kinds to be kept, not just those of the current
  // type.
  c.Name = "renamed";
  c.Type = "riri";
  c.Settings.RIRI.Interval = 60;
  ASSERT_TRUE(db_->UpdateController(c.ID, c));
  EXPECT_EQ(*db_->GetController(c.ID), c);
  EXPECT_EQ(db_->GetControllers()->size(), 1u);

  // No instance with id 5 exists, so a link can be stored without the row it points to.
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = c.ID, .InstanceID = 5}));
  ASSERT_TRUE(db_->DeleteController(c.ID));
  EXPECT_TRUE(is(db_->GetController(c.ID).error(), ErrNoRows));
  EXPECT_EQ(db_->GetControllerInstanceXrefsByControllerID(c.ID)->size(), 1u);  // links stay
}

// The one read of every link gives each instance's links in the order its
// own read gives them, instance after instance.
TEST_F(AccessorTest, AllInstanceLinksAreEachInstancesLinksInTurn) {
  // The pairs are (controller, instance) in mixed order, so neither insertion order nor controller
  // order alone would give the expected result.
  const std::pair<int32_t, int32_t> pairs[] = {{4, 2}, {1, 3}, {1, 2}, {9, 2}, {2, 7}, {3, 3}};
  for (auto [controller, instance] : pairs) {
    ControllerInstanceXref x{.ControllerID = controller, .InstanceID = instance};
    // Makes each link recognisable by its parameters: controller 9 with instance 2 gives 9 * 100 +
    // 2 = 902, checked at the end.
    x.Params.ControllerDeviceID = controller * 100 + instance;
    ASSERT_TRUE(db_->UpsertControllerInstanceXref(x));
  }
  auto all = db_->GetControllerInstanceXrefs();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<ControllerInstanceXref> expected;
  // The instance ids that occur, in ascending order. Instance 2 contributes controllers 1, 4 and
  // 9, instance 3 contributes 1 and 3, and instance 7 contributes 2, which makes the six links
  // expected.
  for (int32_t instance : {2, 3, 7}) {
    auto own = db_->GetControllerInstanceXrefsByInstanceID(instance);
    ASSERT_TRUE(own) << own.error().message();
    expected.insert(expected.end(), own->begin(), own->end());
  }
  EXPECT_EQ(*all, expected);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[0].ControllerID, 1);
  EXPECT_EQ((*all)[1].ControllerID, 4);
  EXPECT_EQ((*all)[2].ControllerID, 9);
  EXPECT_EQ((*all)[2].Params.ControllerDeviceID, 902);
}

// Four upserts leave three links, because (1, 2) is written twice: (1, 2), (1, 3) and (4, 2).
// Controller 1 and instance 2 therefore have two links each.
TEST_F(AccessorTest, InstanceLinksAreUpsertedByPair) {
  ControllerInstanceXref x{.ControllerID = 1, .InstanceID = 2};
  x.Params.ControllerDeviceID = 10;
  ASSERT_TRUE(db_->UpsertControllerInstanceXref(x));
  x.Params.ControllerDeviceID = 11;
  ASSERT_TRUE(db_->UpsertControllerInstanceXref(x));
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = 1, .InstanceID = 3}));
  ASSERT_TRUE(db_->UpsertControllerInstanceXref({.ControllerID = 4, .InstanceID = 2}));
  auto got = db_->GetControllerInstanceXref(1, 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Params.ControllerDeviceID, 11);
  EXPECT_EQ(db_->GetControllerInstanceXrefsByControllerID(1)->size(), 2u);
  EXPECT_EQ(db_->GetControllerInstanceXrefsByInstanceID(2)->size(), 2u);
  // Deletes by the exact pair. Instance 2 keeps its link to controller 4, which the last count
  // shows.
  ASSERT_TRUE(db_->DeleteControllerInstanceXref(1, 2));
  EXPECT_TRUE(is(db_->GetControllerInstanceXref(1, 2).error(), ErrNoRows));
  EXPECT_EQ(db_->GetControllerInstanceXrefsByInstanceID(2)->size(), 1u);
}

// A controller has one link per icon: the second upsert replaces the parameter 5 by 6 and does not
// add a row. The quote in the uuid checks that the key is bound as a value in writes and reads.
TEST_F(AccessorTest, IconLinksAreUpsertedByPair) {
  const std::string uuid = "it's-an-icon";
  ControllerIconXref x{.ControllerID = 1, .IconUUID = uuid};
  x.Params.ControllerIconID = 5;
  ASSERT_TRUE(db_->UpsertControllerIconXref(x));
  x.Params.ControllerIconID = 6;
  ASSERT_TRUE(db_->UpsertControllerIconXref(x));
  EXPECT_EQ(db_->GetControllerIconXref(1, uuid)->Params.ControllerIconID, 6);
  EXPECT_EQ(db_->GetControllerIconXrefsByControllerID(1)->size(), 1u);
}

// Sets up one controller linked to one of two rooms and to both sections. The join must return the
// linked rows with the parameters of their links, and nothing that belongs to another controller.
TEST_F(AccessorTest, ControllerWithRoomsAndSectionsJoinsOnlyItsLinks) {
  auto cid = static_cast<int32_t>(*db_->AddController({.Type = "fibaro-hc2", .Name = "hc2"}));
  auto s1 = static_cast<int32_t>(*db_->AddSection({.Name = "Ground", .IsLocal = true}));
  auto s2 = static_cast<int32_t>(*db_->AddSection({.Name = "Upper"}));
  auto r1 =
      static_cast<int32_t>(*db_->AddRoom({.Name = "Kitchen", .SectionID = s1, .IsDefault = true}));
  auto r2 = static_cast<int32_t>(*db_->AddRoom({.Name = "Attic", .SectionID = s2}));
  (void)r2;
  ASSERT_TRUE(db_->AddControllerRoomXref(
      {.ControllerID = cid, .RoomID = r1, .Params = {.ControllerRoomID = 41}}));
  // A link of a different controller id, for which no controller row exists. If the join forgot to
  // filter by controller, the Attic would show up next to the Kitchen.
  ASSERT_TRUE(db_->AddControllerRoomXref(
      {.ControllerID = cid + 1, .RoomID = r2, .Params = {.ControllerRoomID = 42}}));
  ASSERT_TRUE(db_->AddControllerSectionXref(
      {.ControllerID = cid, .SectionID = s1, .Params = {.ControllerSectionID = 7}}));
  ASSERT_TRUE(db_->AddControllerSectionXref(
      {.ControllerID = cid, .SectionID = s2, .Params = {.ControllerSectionID = 8}}));

  auto withRooms = db_->GetControllerWithRooms(cid);
  ASSERT_TRUE(withRooms) << withRooms.error().message();
  EXPECT_EQ(withRooms->Name, "");  // only id, type, info and settings are read
  EXPECT_EQ(withRooms->Type, "fibaro-hc2");
  ASSERT_EQ(withRooms->Rooms.size(), 1u);
  // Compares the whole room, so its section and its default flag must come through the join as
  // well as its name.
  EXPECT_EQ(withRooms->Rooms[0].Room,
            (Room{.ID = r1, .Name = "Kitchen", .SectionID = s1, .IsDefault = true}));
  EXPECT_EQ(withRooms->Rooms[0].XrefParams.ControllerRoomID, 41);

  auto withSections = db_->GetControllerWithSections(cid);
  ASSERT_TRUE(withSections) << withSections.error().message();
  // Both sections are linked to this controller, and the checks below rely on Ground coming before
  // Upper.
  ASSERT_EQ(withSections->Sections.size(), 2u);
  EXPECT_EQ(withSections->Sections[0].Section.Name, "Ground");
  EXPECT_TRUE(withSections->Sections[0].Section.IsLocal);
  EXPECT_EQ(withSections->Sections[1].XrefParams.ControllerSectionID, 8);

  EXPECT_EQ(db_->GetControllerRoomXref(cid, r1)->Params.ControllerRoomID, 41);
  // The room's own read still finds the link that the controller's join left out, so the link was
  // stored and not lost.
  EXPECT_EQ(db_->GetControllerRoomXrefsByRoomID(r2)->size(), 1u);
  EXPECT_EQ(db_->GetControllerSectionXrefsBySectionID(s2)->size(), 1u);
  EXPECT_EQ(db_->GetControllerSectionXrefsByControllerID(cid)->size(), 2u);
}

// ---- buses, icons, vendors, categories ---------------------------------------------------

TEST_F(AccessorTest, BusesKeepTheirDefaultFlagOnUpdate) {
  // Adds a default rs485 bus and a plain dali bus, so the reads by type and by default flag each
  // have one right answer.
  HardwareBus rs{.Name = "RS485 \"A\"", .IsDefault = true, .Type = "rs485"};
  rs.Params.PortPath = "/dev/ttyS1";
  rs.Params.Baud = 9600;
  auto rsId = static_cast<int32_t>(*db_->AddInterface(rs));
  auto daliId = static_cast<int32_t>(*db_->AddInterface({.Name = "DALI", .Type = "dali"}));
  rs.ID = rsId;
  EXPECT_EQ(*db_->GetInterfaceByID(rsId), rs);
  EXPECT_EQ(db_->GetInterfacesByType("dali")->at(0).ID, daliId);
  EXPECT_EQ(db_->GetInterfaces()->size(), 2u);
  EXPECT_EQ(db_->GetDefaultRS485HardwareBus()->ID, rsId);

  // Asks the update to clear the flag along with a new name. The name changes and the flag stays,
  // so the default bus cannot be lost through an ordinary edit.
  rs.IsDefault = false;
  rs.Name = "renamed";
  ASSERT_TRUE(db_->UpdateInterface(rsId, rs));
  auto got = db_->GetInterfaceByID(rsId);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_TRUE(got->IsDefault);
  ASSERT_TRUE(db_->DeleteInterface(rsId));
  // Once the default bus is deleted, no other takes its place: the read reports ErrNoRows although
  // the dali bus still exists.
  EXPECT_TRUE(is(db_->GetDefaultRS485HardwareBus().error(), ErrNoRows));
}

// Puts each text from kAwkward into names, keys and nested fields. Since the texts are also part
// of the keys, the lookups have to bind them correctly too, not only the inserts.
TEST_F(AccessorTest, IconsVendorsAndCategoriesCarryAwkwardTexts) {
  // A new store already holds icons, so the count at the end is taken relative to this one.
  const size_t shippedIcons = db_->GetIcons()->size();
  for (const auto& text : kAwkward) {
    SCOPED_TRACE(text);
    Icon icon{
        .UUID = "icon-" + text, .Name = text, .Path = text + ".png", .Tags = IconTags{{text, "b"}}};
    ASSERT_TRUE(db_->AddIcon(icon));
    EXPECT_EQ(*db_->GetIconByUUID(icon.UUID), icon);

    Vendor vendor{.UUID = "v-" + text,
                  .Name = text,
                  .LongName = text,
                  .CountryCode = "DE",
                  .LogoURL = "http://x/" + text,
                  .WebsiteURL = text,
                  .IsLocal = true};
    ASSERT_TRUE(db_->AddVendor(vendor));
    EXPECT_EQ(*db_->GetVendor(vendor.UUID), vendor);

    // Here the text ends up in the category key and inside the translations, so it passes through
    // both a plain column and an encoded one.
    Category category{.Key = text + ".*",
                      .ParentCategory = std::nullopt,
                      .Translations = CategoryTranslations{{{"en", text}}}};
    ASSERT_TRUE(db_->AddCategory(category));
    EXPECT_EQ(*db_->GetCategory(category.Key), category);
  }
  EXPECT_EQ(db_->GetIcons()->size(), shippedIcons + std::size(kAwkward));
  EXPECT_EQ(db_->GetLocalVendors()->size(), std::size(kAwkward));
  // The icons added above leave IsLocal unset, so the local list stays empty even though the full
  // list has grown.
  EXPECT_TRUE(db_->GetLocalIcons()->empty());
}

// The update passes IsLocal = false on purpose: name, path and tags change, but the stored flag
// stays true and the icon remains in the local list.
TEST_F(AccessorTest, IconUpdateKeepsTheLocalFlag) {
  ASSERT_TRUE(db_->AddIcon({.UUID = "u1", .Name = "a", .Path = "a.png", .IsLocal = true}));
  ASSERT_TRUE(db_->UpdateIcon(
      {.UUID = "u1", .Name = "b", .Path = "b.png", .Tags = IconTags{{"t"}}, .IsLocal = false}));
  auto got = db_->GetIconByUUID("u1");
  EXPECT_EQ(got->Name, "b");
  EXPECT_EQ(got->Tags, IconTags{{"t"}});
  EXPECT_TRUE(got->IsLocal);
  EXPECT_EQ(db_->GetLocalIcons()->size(), 1u);
}

// Vendors and categories are addressed by their uuid and key, which the update takes from the
// record itself. The counts of one show that updating does not add a row.
TEST_F(AccessorTest, VendorAndCategoryUpdates) {
  ASSERT_TRUE(db_->AddVendor({.UUID = "v", .Name = "a"}));
  ASSERT_TRUE(db_->UpdateVendor({.UUID = "v", .Name = "b", .LongName = "B", .IsLocal = true}));
  EXPECT_EQ(db_->GetVendor("v")->LongName, "B");
  EXPECT_EQ(db_->GetVendors()->size(), 1u);

  ASSERT_TRUE(db_->AddCategory({.Key = "lights.kitchen", .ParentCategory = "lights.*"}));
  EXPECT_EQ(db_->GetCategory("lights.kitchen")->ParentCategory,
            std::optional<std::string>("lights.*"));
  // ParentCategory is left out, and the update stores that as absent: fields are replaced, not
  // merged. A caller that wants to keep the parent must pass it again. The local flag does change
  // here, unlike with icons.
  ASSERT_TRUE(db_->UpdateCategory({.Key = "lights.kitchen", .IsLocal = true}));
  auto c = db_->GetCategory("lights.kitchen");
  EXPECT_FALSE(c->ParentCategory);
  EXPECT_TRUE(c->IsLocal);
  EXPECT_EQ(db_->GetAllCategories()->size(), 1u);
  // A plain insert of an existing key is the store's error.
  EXPECT_FALSE(db_->AddCategory({.Key = "lights.kitchen"}));
}

// ---- devices and instances ----------------------------------------------------------------

TEST_F(AccessorTest, DevicesAreReadBackAfterWrites) {
  Device d{.UUID = "dev-1", .IsLocal = true, .VimbrelStatus = "none"};
  d.Template.DeviceName = "Meter 'X'";
  d.Template.TemplateUUID = "dev-1";
  // An id set by the caller must be ignored: the store assigns its own and returns it in the added
  // device.
  d.ID = 1234;
  auto added = db_->AddDevice(d);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_NE(added->ID, 1234);
  d.ID = added->ID;
  EXPECT_EQ(*added, d);
  EXPECT_EQ(*db_->GetDeviceByUUID("dev-1"), d);

  d.IsCommitted = true;
  // The update finds the device by id and does not write the uuid, so this value has to disappear
  // without effect.
  d.UUID = "ignored";
  ASSERT_TRUE(db_->UpdateDevice(d.ID, d));
  auto updated = db_->GetDeviceByID(d.ID);
  EXPECT_TRUE(updated->IsCommitted);
  EXPECT_EQ(updated->UUID, "dev-1");

  DeviceTemplate t = d.Template;
  t.DeviceName = "renamed";
  auto withTemplate = db_->UpdateDeviceTemplate(d.ID, t);
  ASSERT_TRUE(withTemplate) << withTemplate.error().message();
  EXPECT_EQ(withTemplate->Template.DeviceName, "renamed");
  // This update returns the resulting device, so a missing id shows up as ErrNoRows, where the
  // plain updates succeed silently.
  EXPECT_TRUE(is(db_->UpdateDeviceTemplate(999, t).error(), ErrNoRows));

  // Addressed by uuid, not by row id. The status lives beside the template in the device, and the
  // change is visible in the next read by id.
  ASSERT_TRUE(db_->SetTemplateVimbrelState("dev-1", "published"));
  EXPECT_EQ(db_->GetDeviceByID(d.ID)->VimbrelStatus, "published");
  EXPECT_EQ(db_->GetLocalDevices()->size(), 1u);
  ASSERT_TRUE(db_->DeleteDevice(d.ID));
  EXPECT_TRUE(db_->GetDevices()->empty());
}

// Optional fields that are not set must come back as absent, not as 0 or an empty text, because 0
// could be taken for an id.
TEST_F(AccessorTest, InstancesKeepAbsentValuesAsNull) {
  // A negative state checks that the column and the decoding are signed.
  Instance i{.StateID = -3};
  i.Configuration.ActiveConnector = "rs485ModbusRTU";
  i.Configuration.Name = "it's";
  auto added = db_->AddInstance(i);
  ASSERT_TRUE(added) << added.error().message();
  i.ID = added->ID;
  EXPECT_EQ(*added, i);
  EXPECT_FALSE(added->RoomID);
  EXPECT_FALSE(added->DeviceUUID);
  EXPECT_FALSE(added->HardwareBusID);

  // The counterpart with all optional fields set. No such room, device or bus was added, so an
  // instance may refer to ids that have no row.
  Instance full{.RoomID = 2, .DeviceUUID = "d", .HardwareBusID = 9, .StateID = 1};
  full.Configuration.ActiveConnector = "dali";
  auto fullAdded = db_->AddInstance(full);
  ASSERT_TRUE(fullAdded);
  EXPECT_EQ(fullAdded->HardwareBusID, std::optional<int32_t>(9));
  EXPECT_EQ(fullAdded->DeviceUUID, std::optional<std::string>("d"));
}

// The bus filter takes precedence: when a bus is given the connector is ignored, otherwise a
// non-empty connector filters, and with neither all instances are returned.
TEST_F(AccessorTest, InstancesAreFilteredByBusFirstThenByConnector) {
  auto add = [&](std::optional<int32_t> bus, const std::string& connector) {
    Instance i{.HardwareBusID = bus};
    i.Configuration.ActiveConnector = connector;
    return db_->AddInstance(i)->ID;
  };
  const int32_t a = add(1, "rs485ModbusRTU");
  const int32_t b = add(1, "dali");
  const int32_t c = add(2, "dali");
  const int32_t d = add(std::nullopt, "it's\"odd");
  // Reduces a result to its ids. Since they are compared as a list, the order counts: each case
  // expects the instances in the order they were added.
  auto ids = [](const Result<std::vector<Instance>>& r) {
    std::vector<int32_t> out;
    for (const auto& i : *r) out.push_back(i.ID);
    return out;
  };
  // In the second case no instance on bus 1 uses "tcpRaw", yet a and b are expected, which shows
  // that the connector is not looked at. The "%" case expects nothing: as a LIKE pattern it would
  // match all four, so the connector has to be compared as plain text.
  struct Case {
    const char* name;
    std::optional<int32_t> bus;
    std::string connector;
    std::vector<int32_t> want;
  } cases[] = {
      {"bus alone", 1, "", {a, b}},
      {"bus wins over connector", 1, "tcpRaw", {a, b}},
      {"connector", std::nullopt, "dali", {b, c}},
      {"connector with quotes", std::nullopt, "it's\"odd", {d}},
      {"unknown connector", std::nullopt, "%", {}},
      {"all", std::nullopt, "", {a, b, c, d}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db_->GetInstances(tc.bus, tc.connector);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ids(r), tc.want);
  }
}

// The room is kept both in the configuration and in the instance itself. Updating the
// configuration must carry RoomID over, or reads by the instance's own field would still show the
// old room.
TEST_F(AccessorTest, InstanceConfigurationAlsoSetsTheRoom) {
  // Starts from an instance without a room, so the 7 read back below can only come from the
  // configuration update.
  auto id = db_->AddInstance({})->ID;
  InstanceConfiguration config;
  config.RoomID = 7;
  config.Name = "moved";
  ASSERT_TRUE(db_->UpdateInstanceConfiguration(id, config));
  auto got = db_->GetInstanceByID(id);
  EXPECT_EQ(got->RoomID, std::optional<int32_t>(7));
  EXPECT_EQ(got->Configuration.Name, "moved");
  ASSERT_TRUE(db_->UpdateInstanceState(id, -2));
  EXPECT_EQ(db_->GetInstanceByID(id)->StateID, -2);
  ASSERT_TRUE(db_->DeleteInstanceByID(id));
  EXPECT_TRUE(is(db_->GetInstanceByID(id).error(), ErrNoRows));
}

// ---- users -------------------------------------------------------------------------------------

TEST_F(AccessorTest, UsersCanBeRenamed) {
  // The quotes in the username matter twice, as a stored value and as the key in the lookup and
  // the update.
  User u{.Username = "o'brien",
         .Name = "O'Brien",
         .Email = std::nullopt,
         .IsAdmin = true,
         .PasswordHash = "$2a$x"};
  ASSERT_TRUE(db_->AddUser(u));
  auto got = db_->GetUserByUsername("o'brien");
  ASSERT_TRUE(got) << got.error().message();
  u.ID = got->ID;
  EXPECT_EQ(*got, u);
  EXPECT_FALSE(got->Email);

  u.Username = "renamed";
  u.Email = "a@b.c";
  // The old username finds the row and the record carries the new one, so a rename is a single
  // update: the id stays, the old name finds nothing and the count stays at one.
  ASSERT_TRUE(db_->UpdateUser("o'brien", u));
  EXPECT_TRUE(is(db_->GetUserByUsername("o'brien").error(), ErrNoRows));
  EXPECT_EQ(*db_->GetUserByUsername("renamed"), u);
  EXPECT_EQ(db_->GetAllUsers()->size(), 1u);
  ASSERT_TRUE(db_->DeleteUserByUsername("renamed"));
  EXPECT_TRUE(db_->GetAllUsers()->empty());
}

// ---- event log
// --------------------------------------------------------------------------------------

TEST_F(AccessorTest, LogEntriesAreStampedByTheStore) {
  // The id and the timestamp are set to values that must not be stored. The rest of the entry has
  // to come back as given, including a number and a quoted text in the parameters.
  Log entry{.ID = 99,
            .Timestamp = Time::FromUnix(0),
            .LogType = "rs485",
            .Severity = 3,
            .MessageKey = "interfaceCreated",
            .Params = LogParams{{{"name", Dynamic("bus 'A'")}, {"id", Dynamic(4.0)}}}};
  const auto before = Time::Now().UnixSeconds();
  ASSERT_TRUE(db_->AddLog(entry));
  auto logs = db_->GetRecentLogs(10);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  const Log& got = (*logs)[0];
  EXPECT_NE(got.ID, 99);
  // The second of slack on either side allows for the store keeping a coarser time than the one
  // measured here.
  EXPECT_GE(got.Timestamp.UnixSeconds(), before - 1);
  EXPECT_LE(got.Timestamp.UnixSeconds(), Time::Now().UnixSeconds() + 1);
  EXPECT_EQ(got.MessageKey, "interfaceCreated");
  EXPECT_EQ(got.Params, entry.Params);
}

// The limit picks from the newest end, but the result is in reading order, oldest first. Of k1 to
// k5 a limit of 3 picks k5, k4 and k3 and returns k3, k4, k5.
TEST_F(AccessorTest, RecentLogsAreTheNewestOldestFirst) {
  // Written with direct SQL because AddLog sets the time itself. The rows go in out of time order,
  // so sorting by id instead of by timestamp would give a different result.
  Sql("INSERT INTO log (timestamp, logType, severity, messageKey, params) VALUES "
      "('2024-01-01 10:00:05', 'a', 3, 'k5', '{}'), ('2024-01-01 10:00:01', 'a', 3, 'k1', '{}'), "
      "('2024-01-01 10:00:04', 'a', 3, 'k4', '{}'), ('2024-01-01 10:00:02', 'a', 3, 'k2', '{}'), "
      "('2024-01-01 10:00:03', 'a', 3, 'k3', '{}')");
  auto logs = db_->GetRecentLogs(3);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].MessageKey, "k3");
  EXPECT_EQ((*logs)[1].MessageKey, "k4");
  EXPECT_EQ((*logs)[2].MessageKey, "k5");
  // The text in the column has no zone, so this fixes that stored times are read as UTC.
  EXPECT_EQ((*logs)[0].Timestamp, *Time::ParseRFC3339("2024-01-01T10:00:03Z"));
  // A limit of zero means no entries, not no limit.
  EXPECT_TRUE(db_->GetRecentLogs(0)->empty());
}

// ---- sections and rooms
// ---------------------------------------------------------------------------------

TEST_F(AccessorTest, RoomsAndSectionsNeverChangeTheirDefaultFlagOnUpdate) {
  auto sid = static_cast<int32_t>(*db_->AddSection({.Name = "s", .IsDefault = true}));
  // Passes false for a section stored as default. Name and local flag change while the comparison
  // below still expects IsDefault = true.
  ASSERT_TRUE(db_->UpdateSection(sid, {.Name = "s2", .IsLocal = true, .IsDefault = false}));
  auto sections = db_->GetSections();
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ((*sections)[0], (Section{.ID = sid, .Name = "s2", .IsLocal = true, .IsDefault = true}));

  auto rid =
      static_cast<int32_t>(*db_->AddRoom({.Name = "r", .SectionID = sid, .IsDefault = false}));
  // The opposite direction: the room is not a default and the update asks for it. No section sid +
  // 1 exists either, so moving a room does not check its target.
  ASSERT_TRUE(db_->UpdateRoom(
      rid, {.Name = "r2", .SectionID = sid + 1, .IsLocal = true, .IsDefault = true}));
  // IsDefault is left out of the expected room and is therefore false, although the update passed
  // true.
  EXPECT_EQ(*db_->GetRoomByID(rid),
            (Room{.ID = rid, .Name = "r2", .SectionID = sid + 1, .IsLocal = true}));
  EXPECT_EQ(db_->GetRoomsBySectionID(sid + 1)->size(), 1u);
  EXPECT_TRUE(db_->GetRoomsBySectionID(sid)->empty());
  ASSERT_TRUE(db_->DeleteRoom(rid));
  ASSERT_TRUE(db_->DeleteSection(sid));
  EXPECT_TRUE(db_->GetRooms()->empty());
  EXPECT_TRUE(db_->GetSections()->empty());
}

// ---- update log and backlogs
// -------------------------------------------------------------------------------

TEST_F(AccessorTest, UpdateLogReadsPickTheNewestOfTheirKind) {
  // Offsets in seconds from a fixed start make the order of the entries plain: at(3) is newer than
  // at(2).
  auto at = [](int64_t s) { return Time::FromUnix(1700000000 + s); };
  UpdateLog base{.Source = "vimbrel", .Trigger = "auto", .Status = "success"};
  // Returns nothing because ASSERT_TRUE can only be used in a void function. A failure inside ends
  // this call, not the whole test.
  auto add = [&](int64_t s, std::string source, std::string trigger, std::string status) {
    UpdateLog u = base;
    u.Timestamp = at(s);
    u.Source = source;
    u.Trigger = trigger;
    u.Status = status;
    // Only the first entry has a start date, 100 seconds before the base time. The others store it
    // as absent, which the last check relies on.
    u.FromDate = s == 1 ? std::optional<Time>(at(-100)) : std::nullopt;
    ASSERT_TRUE(db_->AddUpdateLog(u));
  };
  add(1, "vimbrel", "auto", "success");
  add(2, "vimbrel", "manual", "success");
  add(3, "vimbrel", "auto", "failure");
  add(4, "file", "manual", "success");

  // Entry 4 is newer but comes from a file, so the newest entry with source "vimbrel" is 3. Its
  // failure status does not exclude it.
  auto last = db_->GetLastVimbrelUpdateLog();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Timestamp, at(3));
  EXPECT_EQ(last->Status, "failure");
  // Among the vimbrel entries the newest successful one is 2, since 3 failed. Its trigger is
  // "manual", so this read does not filter by trigger.
  auto success = db_->GetMostRecentAutoVimbrelUpdateLog();
  ASSERT_TRUE(success) << success.error().message();
  EXPECT_EQ(success->Timestamp, at(2));
  EXPECT_EQ(success->Trigger, "manual");
  EXPECT_FALSE(success->FromDate);
}

// A change is identified by template, state and time together. Four reports leave three rows, one
// of them already synced, so two are pending.
TEST_F(AccessorTest, TemplateStateChangesAreStoredOnceAndMarkedSynced) {
  // The time has a fraction of a second, and the equality below fails if the column or the
  // decoding rounds it to whole seconds.
  const Time t = Time::FromUnix(1700000000, 250000000);
  ASSERT_TRUE(db_->AddVimbrelTemplateStateChange(
      {.TemplateUUID = "t1", .NewState = "CREATED", .Timestamp = t, .IsSynced = true}));
  ASSERT_TRUE(db_->AddVimbrelTemplateStateChange(
      {.TemplateUUID = "t1", .NewState = "ONLINE", .Timestamp = t}));
  // A repeated report is skipped without error.
  ASSERT_TRUE(db_->AddVimbrelTemplateStateChange(
      {.TemplateUUID = "t1", .NewState = "ONLINE", .Timestamp = t}));
  ASSERT_TRUE(db_->AddVimbrelTemplateStateChange(
      {.TemplateUUID = "t2", .NewState = "ONLINE", .Timestamp = t}));
  EXPECT_EQ(*countRows(dbName_, "template_state_log"), 3);
  auto pending = db_->GetTemplateStateChangesNotSynced();
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].TemplateUUID, "t1");
  EXPECT_EQ((*pending)[0].NewState, "ONLINE");
  EXPECT_EQ((*pending)[0].Timestamp, t);
  EXPECT_FALSE((*pending)[0].IsSynced);

  // An empty list must succeed and mark nothing, so a caller with nothing to report needs no check
  // of its own.
  ASSERT_TRUE(db_->SetTemplateStateChangesToSynced({}));
  EXPECT_EQ(db_->GetTemplateStateChangesNotSynced()->size(), 2u);
  // Marks the t2 entry, the second one pending, and the read after it must still return the t1
  // entry.
  ASSERT_TRUE(db_->SetTemplateStateChangesToSynced({(*pending)[1]}));
  auto left = db_->GetTemplateStateChangesNotSynced();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, (*pending)[0].ID);
}

// Marks two of ten entries and checks both sides: exactly 4 and 9 are synced, and eight remain
// pending.
TEST_F(AccessorTest, FirmwareLogsMarkedSyncedAreExactlyTheGivenOnes) {
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(db_->AddFirmwareUpdateLog({.Timestamp = Time::FromUnix(1700000000 + i),
                                           .Repository = "release",
                                           .OldVersion = "1." + std::to_string(i),
                                           .NewVersion = "2.0"}));
  }
  auto pending = db_->GetFirmwareUpdateLogsNotSynced();
  ASSERT_EQ(pending->size(), 10u);
  // The table is new, so the ids run from 1 to 10 in insertion order and the fourth pending entry
  // has id 4. The ids used below depend on this.
  EXPECT_EQ((*pending)[3].ID, 4);
  ASSERT_TRUE(db_->SetFirmwareUpdateLogsToSynced({}));
  // Only the ids are filled in: they alone decide which rows are marked.
  ASSERT_TRUE(db_->SetFirmwareUpdateLogsToSynced({{.ID = 4}, {.ID = 9}}));
  // Reads the flag directly, because the accessor's read used here returns the entries that are
  // not yet synced.
  auto conn = MariaDbConnection::Open(testsupport::ServerOptions(dbName_));
  auto synced =
      (*conn)->Query("SELECT id FROM firmware_update_log WHERE is_synced = 1 ORDER BY id");
  ASSERT_TRUE(synced);
  ASSERT_EQ(synced->rows.size(), 2u);
  EXPECT_EQ(*synced->rows[0].Int64(0), 4);
  EXPECT_EQ(*synced->rows[1].Int64(0), 9);
  EXPECT_EQ(db_->GetFirmwareUpdateLogsNotSynced()->size(), 8u);
}

// ---- concurrency
// --------------------------------------------------------------------------------------------

TEST_F(AccessorTest, ManyTasksShareThePool) {
  // Sixteen threads use one accessor at the same time, each writing ten entries and reading
  // between the writes. Calls must wait for or share connections without failing or losing a
  // write.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because all threads are joined before the
    // test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!db_->AddLog({.LogType = "t" + std::to_string(t), .Severity = 3, .MessageKey = "k"}))
          ++failures;
        if (!db_->GetRecentLogs(5)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads times 10 entries: a write that reported success but was lost would show here.
  EXPECT_EQ(*countRows(dbName_, "log"), 160);
}

// ---- decoded templates -----------------------------------------------------------

// A decoder that names the template after its text and counts its calls;
// texts starting with "bad" do not decode.
struct CountingDecoder {
  // Shared with the decoder function, so the count can still be read here after the cache has
  // taken its own copy of that function. Atomic because the cache may decode on several threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  TemplateCache::Decoder decoder() const {
    // Copies the shared pointer, so the returned function does not depend on this object staying
    // alive.
    auto n = calls;
    return [n](std::string_view text) -> Result<DeviceTemplate> {
      ++*n;
      if (text.starts_with("bad")) return fail(errorf("cannot decode {}", text));
      DeviceTemplate t;
      t.DeviceName = std::string(text);
      // Gives the template some nested data, so tests can tell a full copy from one that lost or
      // shares its list.
      t.States.resize(3);
      return t;
    };
  }
};

// The second call must be answered without the decoder, and still see nothing of what the first
// caller did to its copy. One miss, one hit and one entry are the result.
TEST(TemplateCache, TheSameTextIsDecodedOnceAndEveryCallerGetsItsOwnCopy) {
  CountingDecoder d;
  TemplateCache cache(4, d.decoder());
  auto first = cache.Decode("a");
  ASSERT_TRUE(first) << first.error().message();
  // Changes both a text and a list of the returned template. If the cache handed out its own
  // object, the next caller would find these changes.
  first->DeviceName = "changed by the caller";
  first->States.clear();
  auto second = cache.Decode("a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->DeviceName, "a");
  EXPECT_EQ(second->States.size(), 3u);
  EXPECT_EQ(d.calls->load(), 1);
  auto stats = cache.GetStats();
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 1u);
}

// The whole text is the key, compared exactly: a trailing space, another value, a different case
// and the empty text each count as a new one. Five different texts give five decoder calls and no
// hit.
TEST(TemplateCache, AnyChangeOfTheTextDecodesAnew) {
  CountingDecoder d;
  TemplateCache cache(4, d.decoder());
  const std::string texts[] = {"{\"deviceName\":\"x\"}", "{\"deviceName\":\"x\"} ",
                               "{\"deviceName\":\"y\"}", "{\"deviceName\":\"X\"}", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto got = cache.Decode(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DeviceName, text);
  }
  EXPECT_EQ(d.calls->load(), 5);
  EXPECT_EQ(cache.GetStats().hits, 0u);
}

// Follows a cache of two entries through evictions. The call count after each step shows whether
// it was a hit, because a hit leaves the count as it was.
TEST(TemplateCache, TheBoundHoldsAndTheLeastRecentlyUsedGoesFirst) {
  CountingDecoder d;
  TemplateCache cache(2, d.decoder());
  // After "a", "b", "a", the entry used longest ago is "b", so "c" pushes it out. The hits on "a"
  // and then "c" leave "a" the older one, so "b" replaces "a" and the last step has to decode "a"
  // once more, for the fifth call.
  struct Step {
    const char* text;
    int callsAfter;  // decoder calls so far
  } steps[] = {
      {"a", 1}, {"b", 2}, {"a", 2},  // hit: "a" is now the most recent
      {"c", 3},                      // evicts "b"
      {"a", 3}, {"c", 3}, {"b", 4},  // decoded again; evicts "a"
      {"a", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    auto got = cache.Decode(step.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DeviceName, step.text);
    EXPECT_EQ(d.calls->load(), step.callsAfter);
    EXPECT_LE(cache.GetStats().entries, 2u);
  }
}

// An error is returned as the decoder gave it and takes no entry, so the same text is tried again
// on the next call: two lookups, two decoder calls.
TEST(TemplateCache, ADecodeErrorIsPassedOnAndNotKept) {
  CountingDecoder d;
  TemplateCache cache(4, d.decoder());
  for (int i = 0; i < 2; ++i) {
    auto got = cache.Decode("bad one");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cannot decode bad one");
  }
  EXPECT_EQ(d.calls->load(), 2);
  EXPECT_EQ(cache.GetStats().entries, 0u);
}

// A bound of zero turns the cache off without breaking it: each lookup decodes and nothing is
// kept.
TEST(TemplateCache, ZeroEntriesDecodesEveryTime) {
  CountingDecoder d;
  TemplateCache cache(0, d.decoder());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cache.Decode("a")->DeviceName, "a");
  EXPECT_EQ(d.calls->load(), 3);
  EXPECT_EQ(cache.GetStats().entries, 0u);
}

TEST(TemplateCache, TheRealDecoderGivesWhatTheStoredTextHolds) {
  DeviceTemplate t;
  t.DeviceName = "Meter";
  t.TemplateUUID = "u-1";
  t.DeviceModels = {"m1", "m2"};
  auto text = EncodeDeviceTemplate(t);
  ASSERT_TRUE(text);
  // Without a decoder argument the cache uses the real one. The first pass of the loop decodes the
  // text and the second is served from the cache; both must equal the template that was encoded.
  TemplateCache cache(4);
  for (int i = 0; i < 2; ++i) {
    auto got = cache.Decode(*text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, t);
  }
  // A number where a text is expected. The cache must pass on the same message as decoding
  // directly, adding nothing of its own.
  auto bad = cache.Decode("{\"deviceName\": 5}");
  auto direct = DecodeDeviceTemplate("{\"deviceName\": 5}");
  ASSERT_FALSE(bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(bad.error().message(), direct.error().message());
}

// Checks that lookups, inserts and evictions on several threads never mix up texts. Wrong results
// are counted in an atomic and checked after the join.
TEST(TemplateCache, ConcurrentReadersEachGetTheirTextsTemplate) {
  CountingDecoder d;
  TemplateCache cache(3, d.decoder());  // fewer entries than texts: evictions race lookups
  const std::vector<std::string> texts = {"t0", "t1", "t2", "t3", "t4"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Adding 7 modulo 5 moves on by 2, so each thread goes through all five texts in turn:
        // thread 0 asks for 0, 2, 4, 1, 3. The offset t makes the threads ask for different texts
        // at the same step.
        const auto& text = texts[static_cast<size_t>((i * 7 + t) % 5)];
        auto got = cache.Decode(text);
        if (!got || got->DeviceName != text || got->States.size() != 3) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto stats = cache.GetStats();
  EXPECT_LE(stats.entries, 3u);
  // 8 threads times 2000 lookups: each is counted once, either as a hit or as a miss, even when
  // several threads ask for the same text together.
  EXPECT_EQ(stats.hits + stats.misses, 16000u);
}

// Shows that the cache follows the stored text and not the row id: an unchanged row is a hit, and
// a row changed by any means is decoded anew without having to be invalidated.
TEST_F(AccessorTest, StoredTemplatesAreServedDecodedUntilTheRowChanges) {
  Instance i{.StateID = 1};
  i.Device.DeviceName = "one";
  i.Device.TemplateUUID = "tmpl-1";
  auto added = db_->AddInstance(i);
  ASSERT_TRUE(added) << added.error().message();
  const int32_t instanceId = added->ID;

  // AddInstance has already returned the stored instance, so its text is in the cache by now. The
  // read that follows must add one hit and no miss.
  auto before = db_->TemplateCacheStats();
  auto again = db_->GetInstanceByID(instanceId);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Device, added->Device);
  auto after = db_->TemplateCacheStats();
  EXPECT_EQ(after.hits, before.hits + 1);
  EXPECT_EQ(after.misses, before.misses);

  // A caller's changes to its copy never reach the next reader.
  again->Device.DeviceName = "scribbled";
  EXPECT_EQ(db_->GetInstanceByID(instanceId)->Device.DeviceName, "one");

  // A row changed behind the accessor's back is a different text.
  Sql(
      fmt::format("UPDATE instance SET device_data = JSON_SET(device_data, '$.deviceName', 'two') "
                  "WHERE id = {}",
                  instanceId));
  // Taken again because the reads above have moved the counters; only the read of the changed row
  // may add to the misses.
  before = db_->TemplateCacheStats();
  auto changed = db_->GetInstanceByID(instanceId);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->Device.DeviceName, "two");
  EXPECT_EQ(changed->Device.TemplateUUID, "tmpl-1");
  EXPECT_EQ(db_->TemplateCacheStats().misses, before.misses + 1);

  // The list read decodes through the same path and must not return the template from before the
  // change.
  auto all = db_->GetInstances(std::nullopt, "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Device.DeviceName, "two");

  // A text that does not decode fails every read the same way.
  Sql(fmt::format("UPDATE instance SET device_data = '{{\"deviceName\": 5}}' WHERE id = {}",
                  instanceId));
  auto bad1 = db_->GetInstanceByID(instanceId);
  auto bad2 = db_->GetInstanceByID(instanceId);
  ASSERT_FALSE(bad1);
  ASSERT_FALSE(bad2);
  // The message names the column by its index, so moving the template within the instance's
  // columns changes the number expected here.
  EXPECT_THAT(bad1.error().message(), HasSubstr("sql: Scan error on column index 5"));
  EXPECT_EQ(bad1.error().message(), bad2.error().message());
}

// Reads by uuid and of the local list find the same stored text, so both are hits on the template
// decoded when the device was added.
TEST_F(AccessorTest, DeviceTemplatesShareTheDecodedTemplates) {
  Device d{.UUID = "dev-c", .IsLocal = true, .VimbrelStatus = "none"};
  d.Template.DeviceName = "cached";
  d.Template.TemplateUUID = "dev-c";
  auto added = db_->AddDevice(d);
  ASSERT_TRUE(added) << added.error().message();
  auto before = db_->TemplateCacheStats();
  auto byUuid = db_->GetDeviceByUUID("dev-c");
  auto local = db_->GetLocalDevices();
  ASSERT_TRUE(byUuid);
  ASSERT_TRUE(local);
  EXPECT_EQ(byUuid->Template, added->Template);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].Template, added->Template);
  EXPECT_EQ(db_->TemplateCacheStats().hits, before.hits + 2);

  // The new template is a new text, so the result must carry the new name and not the cached one.
  DeviceTemplate renamed = d.Template;
  renamed.DeviceName = "renamed";
  auto updated = db_->UpdateDeviceTemplate(added->ID, renamed);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Template.DeviceName, "renamed");
}

// A listing is the whole template with every field the list does not show
// left empty; keys the stored template lacks stay absent, texts keep every
// character, and templates that are not local are not listed.
TEST_F(AccessorTest, LocalDeviceListingsHoldTheListedFieldsOfTheWholeTemplate) {
  // Has fields the listing shows and others it leaves out, such as the description and the
  // variables. The device name contains escaped quotes, a backslash, angle brackets and characters
  // outside ASCII.
  const std::string full = R"({"schemaVersion":"v1.0","templateUUID":"dev-full",
    "baseTemplateUUID":"base-1","parentTemplateUUID":"parent-1","commitNumber":7,
    "deviceName":"Meter \"A\" <é> \\ ☃","categories":["energy","meter"],
    "vendorUUID":"vendor-1","deviceModels":["M1","M2"],"description":{"en":"long text"},
    "states":[{"stateId":1,"description":{"en":"on"},"icon":"on.png","trigger":{"variables":["power"],"code":"_power > 0"}},
              {"stateId":0,"description":{"en":"off"},"icon":"off.png","trigger":{"variables":null,"code":""}}],
    "variables":{"power":{"name":{"en":"Power"},"aggregationType":"single","outputValue":"power"}}})";
  // Lacks most keys and has a null list, so the listing must give the same empty values as
  // decoding the whole template does.
  const std::string sparse =
      R"({"templateUUID":"dev-sparse","deviceName":"bare","categories":null})";
  // The third device has the same text as the first but is not local, so its absence from the
  // listing can only be due to its flag.
  struct Case {
    const char* uuid;
    const std::string* text;
    bool local;
  } cases[] = {
      {"dev-full", &full, true}, {"dev-sparse", &sparse, true}, {"dev-remote", &full, false}};
  std::map<std::string, Device> stored;
  for (const auto& c : cases) {
    auto tmpl = DecodeDeviceTemplate(*c.text);
    ASSERT_TRUE(tmpl) << c.uuid << ": " << tmpl.error().message();
    Device d{.UUID = c.uuid,
             .Template = *tmpl,
             .IsLocal = c.local,
             .IsCommitted = !c.local,
             .VimbrelStatus = "none"};
    auto added = db_->AddDevice(d);
    ASSERT_TRUE(added) << c.uuid << ": " << added.error().message();
    // Kept by uuid, so the comparison below does not depend on the order of the listing.
    stored[c.uuid] = *added;
  }

  auto listings = db_->GetLocalDeviceListings();
  ASSERT_TRUE(listings) << listings.error().message();
  ASSERT_EQ((*listings)->size(), 2u);
  for (const auto& listing : **listings) {
    SCOPED_TRACE(listing.UUID);
    ASSERT_TRUE(stored.contains(listing.UUID));
    const Device& whole = stored[listing.UUID];
    // Starts with an empty template and copies just the listed fields from the full read. A
    // listing that fills in another field fails the comparison, as does one that leaves a listed
    // field out.
    Device expected{.ID = whole.ID,
                    .UUID = whole.UUID,
                    .IsLocal = whole.IsLocal,
                    .IsCommitted = whole.IsCommitted,
                    .IsArchived = whole.IsArchived,
                    .VimbrelStatus = whole.VimbrelStatus};
    const DeviceTemplate& t = whole.Template;
    expected.Template.DeviceName = t.DeviceName;
    expected.Template.VendorUUID = t.VendorUUID;
    expected.Template.Categories = t.Categories;
    expected.Template.DeviceModels = t.DeviceModels;
    expected.Template.CommitNumber = t.CommitNumber;
    expected.Template.BaseTemplateUUID = t.BaseTemplateUUID;
    expected.Template.ParentTemplateUUID = t.ParentTemplateUUID;
    expected.Template.States = t.States;
    EXPECT_EQ(listing, expected);
  }
  // Guards the comparison itself: if storing damaged the name, the listing and the full read could
  // still agree with each other.
  EXPECT_EQ(stored["dev-full"].Template.DeviceName, "Meter \"A\" <é> \\ ☃");
}

// Eight threads read four instances with different templates through one pool and one cache. The
// name in each result must belong to the id that was asked for.
TEST_F(AccessorTest, ConcurrentInstanceReadsGetTheirOwnTemplates) {
  std::vector<int32_t> ids;
  for (int n = 0; n < 4; ++n) {
    Instance i;
    i.Device.DeviceName = "device " + std::to_string(n);
    auto added = db_->AddInstance(i);
    ASSERT_TRUE(added) << added.error().message();
    ids.push_back(added->ID);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) {
        // The offset t spreads the threads over the ids: at the same step thread 0 reads the first
        // instance and thread 1 the second.
        const size_t n = static_cast<size_t>(k + t) % ids.size();
        auto got = db_->GetInstanceByID(ids[n]);
        if (!got || got->Device.DeviceName != "device " + std::to_string(n)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With zero entries the accessor must still return correct templates, decoding on each read. It
// needs its own accessor and database because the option is set before the start.
TEST(AccessorTemplates, ZeroCacheEntriesDecodesEveryRead) {
  const std::string name = zorian::testing::UniqueName("tcache");
  auto o = AccessorOptions(name);
  o.templateCacheEntries = 0;
  MySQLAccessor db(o);
  ASSERT_TRUE(db.InitializeDatabase());
  Instance i;
  i.Device.DeviceName = "plain";
  auto added = db.AddInstance(i);
  ASSERT_TRUE(added) << added.error().message();
  for (int n = 0; n < 2; ++n) EXPECT_EQ(db.GetInstanceByID(added->ID)->Device.DeviceName, "plain");
  // Adding and reading the same row twice would give hits with a cache in place, so zero shows
  // that the option reaches the cache.
  EXPECT_EQ(db.TemplateCacheStats().hits, 0u);
  EXPECT_EQ(db.TemplateCacheStats().entries, 0u);
  (void)db.CloseDatabase();
  DropDatabase(name);
}

}  // namespace
}  // namespace zorian::storage
