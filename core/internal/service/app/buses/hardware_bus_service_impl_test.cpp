// HardwareBusServiceImpl over a migrated MariaDB database of its own, with
// the real event-log chain (front end, writer, log service) and a recording
// transceiver link that can be made to fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/internal/logwriter/com_log_writer.h"
#include "core/internal/logwriter/standard_logger.h"
#include "core/internal/service/app/buses/hardware_bus_service_impl.h"
#include "core/internal/service/app/eventlog/log_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_ipc.h"

namespace zorian::service::buses {
namespace {

namespace fs = std::filesystem;

// ID and IsDefault keep their initial values, so a test that needs a default bus sets the flag
// itself.
model::HardwareBus RS485Bus(std::string name, std::string port = "/dev/ttyS1") {
  model::HardwareBus b;
  b.Name = std::move(name);
  b.Type = hardware_bus_type::RS485;
  b.Params.PortPath = std::move(port);
  b.Params.Baud = 9600;
  b.Params.Parity = "N";
  b.Params.Data = 8;
  b.Params.Stop = 1;
  b.Params.Protocol = "modbusRTU";
  return b;
}

// Has an address but sets no port, so its events compare with an empty port.
model::HardwareBus DALIBus(std::string name, uint16_t address) {
  model::HardwareBus b;
  b.Name = std::move(name);
  b.Type = hardware_bus_type::DALI;
  b.Params.Address = address;
  return b;
}

// One event-log entry, in the form the tables compare.
struct Event {
  std::string key;
  std::string id;
  std::string name;  // empty: no name parameter
  std::string port;  // params.portPath, empty: none
  bool operator==(const Event&) const = default;
};
// Lets GoogleTest print readable entries when a comparison of events fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.key << " id=" << e.id << " name=" << e.name << " port=" << e.port << "}";
}

// Wires the service to a real database and event log, with just the transceiver link replaced.
// Tests check three results of a call: the rows, the recorded notices and the logged events.
class BusServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    // Comes first because the database and its name, used below, belong to the base fixture.
    AccessorTest::SetUp();
    logService_ = std::make_unique<eventlog::LogServiceImpl>(
        (fs::temp_directory_path() / dbName_).string(), *db_);
    writer_ = std::make_shared<logwriter::COMLogWriter>(*logService_);
    eventLog_ = logwriter::NewStandardLogger(writer_.get());
    service_ = std::make_unique<HardwareBusServiceImpl>(*db_, ipc_, *eventLog_);
  }
  void TearDown() override {
    // The reverse of the order in SetUp: each object was built on the one made before it, and the
    // log service on the database, so the users go before what they use.
    service_.reset();
    eventLog_.reset();
    writer_.reset();
    logService_.reset();
    AccessorTest::TearDown();
  }

  // Reads the log back from the database and checks category and severity of every entry on the
  // way, so the tests compare just key, id, name and port. A parameter that was not logged stays
  // an empty string.
  std::vector<Event> Events() {
    auto logs = db_->GetRecentLogs(100);
    EXPECT_TRUE(logs) << logs.error().message();
    std::vector<Event> out;
    if (!logs) return out;
    for (const auto& l : *logs) {
      EXPECT_EQ(l.LogType, "rs485");
      EXPECT_EQ(l.Severity, model::log_severity::Info);
      Event e{l.MessageKey, "", "", ""};
      if (l.Params.count("id")) e.id = FormatV(l.Params.at("id"));
      if (l.Params.count("name")) e.name = FormatV(l.Params.at("name"));
      if (l.Params.count("params")) {
        // Null when the logged params are not an object; that is reported as a failure and the
        // port stays empty.
        const auto* p = l.Params.at("params").getIf<Dynamic::Map>();
        EXPECT_NE(p, nullptr);
        if (p && p->count("portPath")) e.port = FormatV(p->at("portPath"));
      }
      out.push_back(e);
    }
    return out;
  }
  std::vector<model::HardwareBus> Buses() {
    auto buses = db_->GetInterfaces();
    EXPECT_TRUE(buses) << buses.error().message();
    // After a failed read the test is already marked as failed; the empty list lets it run on
    // without dereferencing an error.
    return buses ? *buses : std::vector<model::HardwareBus>{};
  }
  // Writes directly to the store, past the service, so seeding leaves no notice and no event to
  // disturb the comparison.
  int32_t Seed(const model::HardwareBus& bus) {
    auto id = db_->AddInterface(bus);
    EXPECT_TRUE(id) << id.error().message();
    return id ? static_cast<int32_t>(*id) : 0;
  }

  // The reload notices that reached the transceivers.
  zorian::testing::EventRecorder notices_;
  // Needs `notices_` constructed before it. With failWith set it still records the notice and then
  // reports the error, which is why the tables expect a notice in failing cases too.
  zorian::testing::RecordingIPC ipc_{notices_};
  std::unique_ptr<eventlog::LogServiceImpl> logService_;
  std::shared_ptr<logwriter::COMLogWriter> writer_;
  std::unique_ptr<logwriter::Logger> eventLog_;
  std::unique_ptr<HardwareBusServiceImpl> service_;
};

TEST_F(BusServiceTest, DefaultBusWithoutOneCreatesItOnce) {
  // Whatever the caller names and types it, the new bus is the default RS485.
  model::HardwareBus given = DALIBus("My name", 0x20);
  given.Params.PortPath = "/dev/ttymxc1";
  given.ID = 77;
  auto done = service_->UpdateDefaultRS485Bus(given);
  ASSERT_TRUE(done) << done.error().message();
  auto buses = Buses();
  ASSERT_EQ(buses.size(), 1u);
  const auto& bus = buses[0];
  EXPECT_EQ(bus.Name, "Default RS485");
  EXPECT_TRUE(bus.IsDefault);
  EXPECT_EQ(bus.Type, "rs485");
  EXPECT_EQ(bus.Params.PortPath, "/dev/ttymxc1");
  // The store assigns the id; the 77 in the request is ignored.
  EXPECT_NE(bus.ID, 77);
  EXPECT_EQ(notices_.Events(),
            std::vector<std::string>{fmt::format("bus reload {} rs485", bus.ID)});
  EXPECT_EQ(Events(), (std::vector<Event>{{"interfaceCreated", std::to_string(bus.ID),
                                           "Default RS485", "/dev/ttymxc1"}}));
}

// Covers creating and updating the default bus, each also with a failing notice, and a store that
// cannot be read.
TEST_F(BusServiceTest, DefaultBusTable) {
  struct Case {
    const char* name;
    bool seedDefault;  // a default RS485 bus exists
    bool seedOther;    // a non-default RS485 bus exists
    bool breakStore;   // the bus table is gone
    std::optional<std::string> noticeFails;
    bool wantOk;
    size_t wantDefaults;       // default buses afterwards
    std::string wantName;      // of the default bus afterwards
    std::string wantEventKey;  // empty: no event
    bool wantSameId;           // the default keeps the seeded id
  };
  const Case cases[] = {
      {"none: created", false, false, false, std::nullopt, true, 1, "Default RS485",
       "interfaceCreated", false},
      {"only a plain RS485 bus: created", false, true, false, std::nullopt, true, 1,
       "Default RS485", "interfaceCreated", false},
      {"existing: updated under its id", true, false, false, std::nullopt, true, 1, "Renamed",
       "interfaceChanged", true},
      {"existing with a plain bus beside it", true, true, false, std::nullopt, true, 1, "Renamed",
       "interfaceChanged", true},
      {"create, notice fails: kept, no event", false, false, false, "rs485 daemon down", false, 1,
       "Default RS485", "", false},
      {"update, notice fails: changed, no event", true, false, false, "rs485 daemon down", false, 1,
       "Renamed", "", true},
      {"store broken", false, false, true, std::nullopt, false, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so log, buses, notices and the failure setting are reset for
    // each of them.
    Sql("DELETE FROM log");
    // A saved table left over from an interrupted case would make the RENAME below fail.
    Sql("DROP TABLE IF EXISTS hardware_bus_saved");
    Sql("DELETE FROM hardware_bus");
    notices_.Clear();
    ipc_.failWith = c.noticeFails ? std::optional<Error>(Error(*c.noticeFails)) : std::nullopt;
    int32_t seededId = 0;
    // A bus of the right type without the default flag, to show that the type alone does not make
    // it the one to update.
    if (c.seedOther) Seed(RS485Bus("Plain", "/dev/ttyUSB0"));
    if (c.seedDefault) {
      auto def = RS485Bus("Old default", "/dev/ttyS0");
      def.IsDefault = true;
      seededId = Seed(def);
    }
    // Renaming makes the store fail but keeps the table, so one more RENAME brings it back for the
    // checks.
    if (c.breakStore) Sql("RENAME TABLE hardware_bus TO hardware_bus_saved");
    auto done = service_->UpdateDefaultRS485Bus(RS485Bus("Renamed", "/dev/ttyS4"));
    // Undone before the checks, because Buses() reads this table.
    if (c.breakStore) Sql("RENAME TABLE hardware_bus_saved TO hardware_bus");
    EXPECT_EQ(static_cast<bool>(done), c.wantOk) << (done ? "" : done.error().message());
    if (c.noticeFails && !done) {
      // The link's error has to reach the caller unchanged.
      EXPECT_EQ(done.error().message(), *c.noticeFails);
    }

    std::vector<model::HardwareBus> defaults;
    for (const auto& b : Buses()) {
      if (b.IsDefault) defaults.push_back(b);
    }
    // An assertion, because the code below takes the first element, which must exist whenever the
    // store was not broken.
    ASSERT_EQ(defaults.size(), c.wantDefaults);
    if (c.breakStore) {
      EXPECT_TRUE(notices_.Events().empty());
      EXPECT_TRUE(Events().empty());
      // With a broken store there is no default bus to look at further.
      continue;
    }
    const auto& def = defaults[0];
    EXPECT_EQ(def.Name, c.wantName);
    EXPECT_EQ(def.Type, "rs485");
    // The caller's port is stored on creation as well as on update, even if the notice failed
    // afterwards.
    EXPECT_EQ(def.Params.PortPath, "/dev/ttyS4");
    if (c.wantSameId) {
      EXPECT_EQ(def.ID, seededId);
    }
    // Exactly one notice, even where it fails, since the recorder notes the attempt.
    EXPECT_EQ(notices_.Events(),
              std::vector<std::string>{fmt::format("bus reload {} rs485", def.ID)});
    if (c.wantEventKey.empty()) {
      EXPECT_TRUE(Events().empty());
    } else {
      EXPECT_EQ(
          Events(),
          (std::vector<Event>{{c.wantEventKey, std::to_string(def.ID), c.wantName, "/dev/ttyS4"}}));
    }
  }
}

// Checks that the id passed to UpdateInterface decides which bus changes, is announced and is
// logged, whatever id the body carries.
TEST_F(BusServiceTest, BusChangeTable) {
  struct Case {
    const char* name;
    int bodyId;  // 0: omitted; -1: the other bus's id; otherwise the path bus's id
    std::string newType;
    std::optional<std::string> noticeFails;
    bool unknownPath;  // the path names no bus
    bool wantOk;
  };
  const Case cases[] = {
      {"body names the path bus", 1, "rs485", std::nullopt, false, true},
      {"body omits the id", 0, "rs485", std::nullopt, false, true},
      {"body names another bus", -1, "rs485", std::nullopt, false, true},
      {"type changes to dali", 1, "dali", std::nullopt, false, true},
      {"tcp bus", 1, "tcp", std::nullopt, false, true},
      {"notice fails: row changed, no event", 1, "rs485", "connection refused", false, false},
      {"unknown path id: nothing stored, still announced", 0, "rs485", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM log");
    Sql("DELETE FROM hardware_bus");
    notices_.Clear();
    ipc_.failWith = c.noticeFails ? std::optional<Error>(Error(*c.noticeFails)) : std::nullopt;
    auto seeded = RS485Bus("Seeded", "/dev/ttyS1");
    // The body leaves IsDefault unset, so the check further down shows that an update does not
    // clear the flag.
    seeded.IsDefault = true;
    int32_t pathId = Seed(seeded);
    int32_t otherId = Seed(RS485Bus("Other", "/dev/ttyUSB9"));
    // Beyond both seeded ids, so it names no row.
    if (c.unknownPath) pathId = otherId + 100;

    auto body = RS485Bus("Changed", "/dev/ttyUSB3");
    body.Type = c.newType;
    // 0 leaves the body without an id, -1 takes the other bus's id, and 1 takes the path id, which
    // in the unknown case is the changed one.
    body.ID = c.bodyId == 0 ? 0 : c.bodyId == -1 ? otherId : pathId;
    auto done = service_->UpdateInterface(pathId, body);
    EXPECT_EQ(static_cast<bool>(done), c.wantOk) << (done ? "" : done.error().message());

    // The path bus, and only it, was changed; is_default was left alone.
    auto other = db_->GetInterfaceByID(otherId);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Name, "Other");
    EXPECT_EQ(other->Params.PortPath, "/dev/ttyUSB9");
    if (!c.unknownPath) {
      auto changed = db_->GetInterfaceByID(pathId);
      ASSERT_TRUE(changed);
      EXPECT_EQ(changed->Name, "Changed");
      EXPECT_EQ(changed->Type, c.newType);
      EXPECT_EQ(changed->Params.PortPath, "/dev/ttyUSB3");
      EXPECT_TRUE(changed->IsDefault);
    } else {
      // Still the two seeded rows: an unknown id does not insert one.
      EXPECT_EQ(Buses().size(), 2u);
    }
    // The notice carries the path id and the type from the body, so a change from rs485 to dali is
    // announced as dali.
    EXPECT_EQ(notices_.Events(),
              std::vector<std::string>{fmt::format("bus reload {} {}", pathId, c.newType)});
    if (c.wantOk) {
      // When the body names the other bus, the event still has the path id.
      EXPECT_EQ(Events(), (std::vector<Event>{{"interfaceChanged", std::to_string(pathId),
                                               "Changed", "/dev/ttyUSB3"}}));
    } else {
      EXPECT_TRUE(Events().empty());
    }
  }
}

// Adds buses of several types and checks that the stored row, the notice and the event agree on
// the id the store assigned.
TEST_F(BusServiceTest, AddTable) {
  struct Case {
    const char* name;
    model::HardwareBus bus;
    std::optional<std::string> noticeFails;
  };
  model::HardwareBus tcp;
  // No port is set, so the event is expected with an empty one.
  tcp.Name = "Network";
  tcp.Type = hardware_bus_type::TCP;
  const Case cases[] = {
      {"rs485", RS485Bus("Line 2", "/dev/ttyUSB0"), std::nullopt},
      {"dali is logged as rs485", DALIBus("DALI 1", 0x21), std::nullopt},
      {"tcp", tcp, std::nullopt},
      {"notice fails: id kept, row kept, no event", DALIBus("DALI 2", 0x22), "dali daemon down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the log and the notices are cleared. Buses from earlier cases stay, which does no harm
    // because each case looks up its own id.
    Sql("DELETE FROM log");
    notices_.Clear();
    ipc_.failWith = c.noticeFails ? std::optional<Error>(Error(*c.noticeFails)) : std::nullopt;
    auto bus = c.bus;
    // An id the store must not take over.
    bus.ID = 999;
    bus.IsDefault = false;
    auto added = service_->AddInterface(bus);
    // Error is a status that converts to true on success, so it must be true exactly when no
    // failure was set.
    EXPECT_EQ(static_cast<bool>(added.Error), !c.noticeFails);
    // Holds for the failing notice as well: the row was created, and the caller learns its id.
    ASSERT_GT(added.ID, 0);
    EXPECT_NE(added.ID, 999);
    auto stored = db_->GetInterfaceByID(added.ID);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Name, c.bus.Name);
    EXPECT_EQ(stored->Type, c.bus.Type);
    EXPECT_EQ(stored->Params, c.bus.Params);
    EXPECT_EQ(notices_.Events(),
              std::vector<std::string>{fmt::format("bus reload {} {}", added.ID, c.bus.Type)});
    if (c.noticeFails) {
      EXPECT_EQ(added.Error.error().message(), *c.noticeFails);
      EXPECT_TRUE(Events().empty());
    } else {
      EXPECT_EQ(Events(), (std::vector<Event>{{"interfaceCreated", std::to_string(added.ID),
                                               c.bus.Name, c.bus.Params.PortPath}}));
    }
  }
}

TEST_F(BusServiceTest, AddingWithABrokenStoreStoresAndAnnouncesNothing) {
  // Dropping the table makes the insert fail, so the service has to stop before the notice and the
  // event.
  Sql("DROP TABLE hardware_bus");
  auto added = service_->AddInterface(RS485Bus("x"));
  EXPECT_FALSE(added.Error);
  // Id 0 marks that nothing was created, in contrast to a failed notice, where the id is real.
  EXPECT_EQ(added.ID, 0);
  EXPECT_TRUE(notices_.Events().empty());
  EXPECT_TRUE(Events().empty());
}

// Deletes an existing and an unknown bus, and one whose notice fails after the row is gone.
TEST_F(BusServiceTest, DeleteTable) {
  struct Case {
    const char* name;
    bool unknown;
    std::optional<std::string> noticeFails;
    bool wantOk;
  };
  const Case cases[] = {
      {"existing dali bus", false, std::nullopt, true},
      {"unknown id: not found, nothing announced", true, std::nullopt, false},
      {"notice fails: deleted, no event", false, "dali daemon down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM log");
    Sql("DELETE FROM hardware_bus");
    notices_.Clear();
    ipc_.failWith = c.noticeFails ? std::optional<Error>(Error(*c.noticeFails)) : std::nullopt;
    int32_t id = Seed(DALIBus("DALI", 0x20));
    // An id past the seeded one, which no row has.
    int32_t target = c.unknown ? id + 50 : id;
    auto done = service_->DeleteInterface(target);
    EXPECT_EQ(static_cast<bool>(done), c.wantOk);
    if (c.unknown) {
      ASSERT_FALSE(done);
      // The lookup before the delete produces this error, so the seeded row stays and neither
      // notice nor event appears.
      EXPECT_TRUE(is(done.error(), storage::ErrNoRows)) << done.error().message();
      EXPECT_TRUE(notices_.Events().empty());
      EXPECT_EQ(Buses().size(), 1u);
      EXPECT_TRUE(Events().empty());
      continue;
    }
    // Also holds when the notice fails: the deletion is not taken back.
    EXPECT_TRUE(Buses().empty());
    // The row no longer exists at this point, so the type in the notice must have been read
    // beforehand.
    EXPECT_EQ(notices_.Events(), std::vector<std::string>{fmt::format("bus reload {} dali", id)});
    if (c.wantOk) {
      // A deletion logs just the id, so name and port stay empty.
      EXPECT_EQ(Events(), (std::vector<Event>{{"interfaceDeleted", std::to_string(id), "", ""}}));
    } else {
      EXPECT_TRUE(Events().empty());
    }
  }
}

TEST_F(BusServiceTest, ReadsArePassedThrough) {
  int32_t a = Seed(RS485Bus("A"));
  int32_t b = Seed(DALIBus("B", 0x20));
  auto all = service_->GetInterfaces();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto dali = service_->GetInterfacesByType("dali");
  ASSERT_TRUE(dali);
  ASSERT_EQ(dali->size(), 1u);
  EXPECT_EQ((*dali)[0].ID, b);
  auto none = service_->GetInterfacesByType("tcp");
  ASSERT_TRUE(none);
  // No bus of the type is an empty list and a success, not a not-found error.
  EXPECT_TRUE(none->empty());
  auto one = service_->GetInterfaceByID(a);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "A");
  auto missing = service_->GetInterfaceByID(b + 100);
  ASSERT_FALSE(missing);
  // The store's own error can still be recognised after GetInterfaceByID has passed it through
  // MarkNotFound.
  EXPECT_TRUE(is(missing.error(), storage::ErrNoRows));
}

}  // namespace
}  // namespace zorian::service::buses
