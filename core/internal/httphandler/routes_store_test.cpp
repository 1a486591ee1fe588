// The bus and instance routes over the real services: a private MariaDB and
// InfluxDB database per test, the real transceiver link talking to fake
// transceiver daemons on loopback, the real event log writing its bus-traffic
// files into a temporary directory. Requests go through the daemon's router.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/internal/httphandler/golden_support.h"
#include "core/internal/httphandler/route_test_support.h"
#include "core/internal/logwriter/com_log_writer.h"
#include "core/internal/logwriter/standard_logger.h"
#include "core/internal/service/app/buses/hardware_bus_service_impl.h"
#include "core/internal/service/app/eventlog/log_service_impl.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/httphandler/instance_handler.h"
#include "core/internal/storage/influx_accessor.h"
#include "test/mocks/mock_vimbrel_client.h"
#include "core/internal/storage/instance_cache.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::httphandler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using routetest::Answer;

// A transceiver daemon's API: every request is recorded and answered 200.
std::unique_ptr<TestHttpServer> FakeDaemon() {
  // The handler ignores the request and gives the same answer to everything. What was asked is
  // read later through requests(), usually by way of Seen().
  return std::make_unique<TestHttpServer>(
      [](const TestHttpRequest&, TestHttpConnection& c) { c.Respond("200 OK", "{}"); });
}

// Flattens the recorded requests, in the order the server holds them, to "METHOD target body". A
// request without a body gets no trailing blank, so a reload notice compares equal to plain "PUT
// /api/v1/bus/7/reload".
std::vector<std::string> Seen(const TestHttpServer& daemon) {
  std::vector<std::string> out;
  for (const auto& r : daemon.requests())
    out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  return out;
}

// Builds the services by hand, bottom up, and puts a router in front of them. They are linked by
// raw pointers and references, so SetUp creates what is referred to first and TearDown releases
// the users first.
class RoutesStoreTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // code below would go on and dereference db_.
    if (HasFatalFailure()) return;
    auto ep = zorian::testing::TestInflux();
    influxDb_ = zorian::testing::UniqueName("routes");
    influx_ = std::make_unique<storage::InfluxAccessor>(storage::InfluxOptions{
        .url = ep.url, .user = ep.user, .password = ep.password, .database = influxDb_});
    ASSERT_TRUE(influx_->InitializeDatabase());

    // One server per transceiver type, so a test can tell which daemon was addressed. Their ports
    // have to be in cfg_ before ZorianIPCImpl is built from it.
    rs485_ = FakeDaemon();
    tcp_ = FakeDaemon();
    dali_ = FakeDaemon();
    cfg_.TransceiverRS485Port = rs485_->port();
    cfg_.TransceiverTCPPort = tcp_->port();
    cfg_.TransceiverDALIPort = dali_->port();
    client_ = loopback::NewClient();
    ipc_ = std::make_unique<service::ZorianIPCImpl>(*client_, cfg_, 3s);

    // The directory takes its name from the test's database. The traffic files go one level
    // deeper, into hardware, so that a file written a level too high still lies under root_, where
    // a test can find it.
    root_ = fs::temp_directory_path() / dbName_;
    fs::create_directories(root_ / "hardware");
    logs_ =
        std::make_shared<service::eventlog::LogServiceImpl>((root_ / "hardware").string(), *db_);
    // A chain of borrowed objects starts here: the writer refers to logs_, the event logger holds
    // the bare writer pointer, and the bus service refers to the logger.
    writer_ = std::make_shared<logwriter::COMLogWriter>(*logs_);
    eventLog_ = logwriter::NewStandardLogger(writer_.get());
    buses_ = std::make_shared<service::buses::HardwareBusServiceImpl>(*db_, *ipc_, *eventLog_);
    backlog_ = std::make_unique<service::cloudsync::VimbrelSyncServiceImpl>(
        *db_, cloud_, service::cloudsync::VimbrelSyncServiceImpl::Options{});
    // The service gets bare pointers, so the fixture must keep their targets alive. The clock is
    // pinned to one instant, which keeps times taken from it the same from run to run.
    instances_ = std::make_shared<service::InstanceServiceImpl>(service::InstanceServiceDeps{
        .dbAccessor = db_.get(),
        .timeSeriesAccessor = influx_.get(),
        .ipcService = ipc_.get(),
        .vimbrelSyncService = backlog_.get(),
        .outputValueCache = &cache_,
        .now = [] { return Time::FromUnix(1'700'000'000); },
    });

    // The harness puts its own tokens into these dependencies before building the router. It
    // throws if the router cannot be built, which GoogleTest reports as a failure of the test.
    webserver::RouterDeps deps;
    deps.instances = instances_.get();
    deps.hardwareBuses = buses_.get();
    deps.logs = logs_.get();
    harness_ = std::make_unique<routetest::RouteHarness>(deps);
  }

  // GoogleTest runs this even after a fatal failure in SetUp, so members may still be null here;
  // reset() on a null pointer does nothing. The order is the reverse of SetUp, users before what
  // they point to.
  void TearDown() override {
    harness_.reset();
    instances_.reset();
    buses_.reset();
    eventLog_.reset();
    writer_.reset();
    logs_.reset();
    // Null when SetUp stopped before the InfluxDB accessor was made. Otherwise the test's database
    // is dropped, so that it does not pile up on the shared server.
    if (influx_) {
      EXPECT_TRUE(influx_->DropDatabase());
    }
    std::error_code ec;
    // The error_code form does not throw, so a directory that is missing or cannot be removed does
    // not fail the test.
    fs::remove_all(root_, ec);
    AccessorTest::TearDown();
  }

  // Calls with the harness's default header, "Bearer good", which its token store maps to the user
  // anna.
  Answer User(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness_->Call(method, target, body);
  }
  Answer Local(const std::string& method, const std::string& target, const std::string& body = "") {
    return harness_->Call(method, target, body, "");
  }

  // Writes the template straight to the database, not through a route, and returns the new row's
  // id, or 0 if adding failed. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  int32_t StoreMeterTemplate() {
    auto t = DecodeDeviceTemplate(
        routetest::ReadFixture(std::string(ZORIAN_FIXTURE_DIR) + "/templates/rs485_meter.json"));
    EXPECT_TRUE(t);
    model::Device device;
    device.UUID = t->TemplateUUID;
    device.Template = *t;
    device.IsCommitted = true;
    auto added = db_->AddDevice(device);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->ID : 0;
  }

  // A room belongs to a section, so the section is stored first and its id becomes the room's
  // third field.
  int32_t StoreRoom() {
    auto section = db_->AddSection(model::Section{0, "Ground floor", true, false});
    EXPECT_TRUE(section) << section.error().message();
    auto room =
        db_->AddRoom(model::Room{0, "Plant room", static_cast<int32_t>(*section), true, false});
    EXPECT_TRUE(room) << room.error().message();
    return static_cast<int32_t>(*room);
  }

  // Declared in order of dependency. Members that TearDown does not reset, such as ipc_ and
  // backlog_, are destroyed in reverse order, before the client_ and cloud_ they were built on.
  std::string influxDb_;
  std::unique_ptr<storage::InfluxAccessor> influx_;
  // A test may reset one of these to play a daemon that is down; cfg_ then still names its old
  // port.
  std::unique_ptr<TestHttpServer> rs485_, tcp_, dali_;
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> client_;
  std::unique_ptr<service::ZorianIPCImpl> ipc_;
  fs::path root_;
  std::shared_ptr<service::eventlog::LogServiceImpl> logs_;
  std::shared_ptr<logwriter::COMLogWriter> writer_;
  std::unique_ptr<logwriter::Logger> eventLog_;
  std::shared_ptr<service::buses::HardwareBusServiceImpl> buses_;
  // The backlog is only written here; the cloud is never called.
  ::testing::NiceMock<zorian::testing::MockVimbrelClient> cloud_;
  std::unique_ptr<service::cloudsync::VimbrelSyncServiceImpl> backlog_;
  // Shared by instances_ and by the second instance service that the cached-store test builds.
  ovcache::OutputValueCache cache_;
  std::shared_ptr<service::InstanceServiceImpl> instances_;
  std::unique_ptr<routetest::RouteHarness> harness_;
};

// One long sequence whose steps depend on each other: ids come from earlier answers, and the
// notices to the daemon are counted from the number seen so far.
TEST_F(RoutesStoreTest, BusAndInstanceLifeCycle) {
  // The bus: created without its id in the answer, then found by type.
  Answer created = User(
      "POST", "/api/v1/hardware-bus",
      R"({"id":99,"name":"Line 2","type":"rs485","properties":{"address":0,"portPath":"ttyUSB0",)"
      R"("baud":19200,"parity":"even","data":8,"stop":1,"terminator":true,"protocol":"modbusRTU","swapAB":false}})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, "{}");
  Answer buses = Local("GET", "/com/v1/hw-interface?interfaceType=rs485");
  ASSERT_EQ(buses.status, 200) << buses.body;
  auto busList = dto::HardwareBusListFromJson(buses.Json());
  ASSERT_TRUE(busList) << busList.error().message();
  ASSERT_EQ(busList->size(), 1u) << buses.body;
  const int32_t busId = busList->front().ID;
  Answer bus = Local("GET", fmt::format("/com/v1/hw-interface/{}", busId));
  routetest::ExpectGolden("routes/bus_created.json", bus.body);
  // A bus list without a match is null, whereas the instance list further down answers [] in the
  // same case. Comparing the raw text, line break included, keeps the two forms apart.
  EXPECT_EQ(Local("GET", "/com/v1/hw-interface?interfaceType=dali").body, "null\n");
  // The whole list is compared, so creating the bus must send exactly one reload and the reads
  // after it none.
  EXPECT_EQ(Seen(*rs485_),
            std::vector<std::string>{fmt::format("PUT /api/v1/bus/{}/reload", busId)});

  // The instance on it.
  const int32_t deviceId = StoreMeterTemplate();
  const int32_t roomId = StoreRoom();
  // Doubled braces are fmt's escape for single ones, so the eight closing braces at the end come
  // out as four. The three single pairs take deviceId, busId and roomId in that order.
  Answer made = User(
      "POST", "/api/v1/instance/create",
      fmt::format(
          R"({{"deviceId":{},"busId":{},"name":"Meter","modelName":"EM340-DIN.AV2.3.X.S1.X","roomId":{},)"
          R"("connectorType":"rs485ModbusRTU","connectorSettings":{{"rs485ModbusRTU":{{"settings":)"
          R"({{"speed":19200,"parity":"even","data":8,"stop":1,"terminator":true,"slaveId":12}}}}}}}})",
          deviceId, busId, roomId));
  ASSERT_EQ(made.status, 200) << made.body;
  routetest::ExpectGolden("routes/instance_created.json", made.body);
  const int32_t id = made.Json()["general"]["instanceId"];
  // The create answer has an empty list here, while the read that follows has null for the same
  // instance. Both forms are pinned.
  EXPECT_EQ(made.Json()["controllers"].dump(), "[]");

  Answer read = Local("GET", fmt::format("/com/v1/instance/{}", id));
  ASSERT_EQ(read.status, 200) << read.body;
  routetest::ExpectGolden("routes/instance_read.json", read.body);
  EXPECT_TRUE(read.Json()["controllers"].is_null());
  Answer byBus = Local("GET", fmt::format("/com/v1/instance?hwInterfaceId={}", busId));
  ASSERT_EQ(byBus.Json().size(), 1u);
  // The JSON type keeps the order of keys, so equal dumps mean the list entry matches the single
  // read in order as well as in content.
  EXPECT_EQ(byBus.Json()[0].dump(), read.Json().dump());
  EXPECT_EQ(Local("GET", "/com/v1/instance?connector=dali").body, "[]\n");

  // What the RS485 daemon posts.
  Answer value =
      Local("POST", fmt::format("/com/v1/instance/{}/output-value/power", id),
            R"({"value":1234.5,"valueType":"number","timestamp":"2026-01-02T03:04:05.123456789Z"})"
            "\n");
  EXPECT_EQ(value.status, 200) << value.body;
  // A number sent as a string does not match valueType "number" and is refused. The value read
  // back next must therefore still be 1234.5 from the first post.
  EXPECT_EQ(Local("POST", fmt::format("/com/v1/instance/{}/output-value/power", id),
                  R"({"value":"1234.5","valueType":"number"})")
                .status,
            400);
  Answer recent = User("GET", fmt::format("/api/v1/instance/{}/recent-variables", id));
  ASSERT_EQ(recent.status, 200) << recent.body;
  ASSERT_TRUE(recent.Json().contains("power")) << recent.body;
  EXPECT_EQ(recent.Json()["power"]["value"], 1234.5);
  // The fraction comes back with three digits: .123456789 was posted, .123 is answered.
  EXPECT_EQ(recent.Json()["power"]["timestamp"], "2026-01-02T03:04:05.123Z");

  Answer state = Local("PUT", fmt::format("/com/v1/instance/{}/state", id),
                       R"({"newState":2})"
                       "\n");
  EXPECT_EQ(state.status, 200) << state.body;
  Answer states = User("GET", "/api/v1/instance/states");
  // The state change carried just the id 2. The icon and both texts were not sent with it, so they
  // must come from stored data.
  EXPECT_EQ(
      states.Json().dump(),
      fmt::format(
          R"([{{"instanceId":{},"state":{{"id":2,"icon":"meter-unknown","description":{{"de":"Unbekannt","en":"Unknown"}}}}}}])",
          id));

  // A command reaches the daemon of the active connector.
  size_t before = rs485_->requests().size();
  Answer command =
      User("PUT", fmt::format("/api/v1/instance/{}/command/setRelay", id), R"({"params":[1]})");
  EXPECT_EQ(command.status, 200) << command.body;
  EXPECT_EQ(command.body, "null\n");
  auto seen = Seen(*rs485_);
  ASSERT_EQ(seen.size(), before + 1);
  // Cuts the body off the recorded line. In "POST /api/... {...}" the first blank is at index 4,
  // so a search from 5 finds the one before the body. Without a body find() gives npos and substr
  // keeps the whole line.
  EXPECT_EQ(seen.back().substr(0, seen.back().find(' ', 5)),
            fmt::format("POST /api/v1/instance/{}/command/setRelay", id));

  // Reloads: a configuration change and a bus change are announced.
  before = rs485_->requests().size();
  // Starts from the configuration read earlier and alters the name alone, so the PUT sends a
  // complete record.
  auto configuration = read.Json()["configuration"];
  configuration["name"] = "Meter, moved";
  Answer reconfigured =
      User("PUT", fmt::format("/api/v1/instance/{}/configuration", id), configuration.dump());
  ASSERT_EQ(reconfigured.status, 200) << reconfigured.body;
  EXPECT_EQ(reconfigured.Json()["configuration"]["name"], "Meter, moved");
  // The state set before must survive a change of configuration.
  EXPECT_EQ(reconfigured.Json()["activeState"]["id"], 2);
  Answer busUpdate = User(
      "PUT", fmt::format("/api/v1/hw-interface/{}", busId),
      R"({"id":12345,"name":"Line 2b","type":"rs485","properties":{"portPath":"ttyUSB1","baud":9600,"protocol":"modbusRTU"}})");
  EXPECT_EQ(busUpdate.status, 201) << busUpdate.body;
  seen = Seen(*rs485_);
  // One notice for the instance and one for the bus, in the order of the two calls.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before], fmt::format("PUT /api/v1/instance/{}/reload", id));
  EXPECT_EQ(seen[before + 1], fmt::format("PUT /api/v1/bus/{}/reload", busId));
  Answer renamed = Local("GET", fmt::format("/com/v1/hardware-bus/{}", busId));
  EXPECT_EQ(renamed.Json()["name"], "Line 2b");
  // The body of the update said 12345. The id in the path decides, and the one in the body must
  // not renumber the bus.
  EXPECT_EQ(renamed.Json()["id"], busId);

  // Delete both; reads of them fail as reads of missing rows do.
  Answer gone = User("DELETE", fmt::format("/api/v1/instance/{}", id));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(gone.body, "");
  Answer missing = Local("GET", fmt::format("/com/v1/instance/{}", id));
  // A missing instance is answered with 500, not 404, and callers see that in the status field of
  // the record too.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.Json()["status"], "Internal Server Error");
  EXPECT_EQ(User("DELETE", fmt::format("/api/v1/hardware-bus/{}", busId)).status, 204);
  EXPECT_EQ(Local("GET", fmt::format("/com/v1/hw-interface/{}", busId)).status, 500);
  EXPECT_EQ(Local("GET", "/com/v1/hw-interface").body, "null\n");
  // The servers have recorded since SetUp, so this covers the whole sequence: nothing meant for
  // the RS485 daemon went to another one.
  EXPECT_TRUE(tcp_->requests().empty());
  EXPECT_TRUE(dali_->requests().empty());
}

// The DALI daemon is not running, so the reload notice fails; the bus is
// stored all the same and the create succeeds, so a client has no reason to
// send it again. The daemon loads every bus when it starts.
// The instance list over the store behind the instance cache, as the daemon
// serves it: byte for byte the record-by-record answer (each instance's own
// link read, one JSON tree), for several instances with odd texts and links,
// also after a link, an instance state and a new instance changed the store.
TEST_F(RoutesStoreTest, InstanceListIsTheRecordByRecordAnswerOverTheCachedStore) {
  // Wraps the same database that db_ opens. Changes to instances go through this object, while the
  // expected text takes its list straight from db_, so an outdated cached instance shows up as a
  // difference.
  storage::InstanceCache store(*db_, *db_, nullptr);
  auto instances = std::make_shared<service::InstanceServiceImpl>(service::InstanceServiceDeps{
      .dbAccessor = &store,
      .timeSeriesAccessor = influx_.get(),
      .ipcService = ipc_.get(),
      .vimbrelSyncService = backlog_.get(),
      .outputValueCache = &cache_,
  });
  webserver::RouterDeps deps;
  deps.instances = instances.get();
  routetest::RouteHarness harness(deps);

  const int32_t deviceId = StoreMeterTemplate();
  auto device = db_->GetDeviceByID(deviceId);
  ASSERT_TRUE(device) << device.error().message();
  // Texts that are hard to write as JSON: angle brackets and an ampersand, UTF-8 umlauts with
  // quotes, a backslash and control characters, bytes that are not valid UTF-8, and an empty name.
  // The hex escape before "hler" ends there because h is not a hex digit.
  const char* names[] = {"Meter <hall> & stairs", "Z\xc3\xa4hler \"S\u00fcd\" \\ \t\n",
                         "\xff\xfe not text", ""};
  std::vector<int32_t> ids;
  for (const char* name : names) {
    model::Instance i;
    i.StateID = 1;
    i.Device = device->Template;
    i.Configuration.Name = name;
    i.Configuration.ActiveConnector = connector_type::RS485ModbusRTU;
    auto added = store.AddInstance(i);
    ASSERT_TRUE(added) << added.error().message();
    ids.push_back(added->ID);
  }
  // The first instance gets two links, this one and the next. The expression holds a quote and a
  // less-than sign, so escaping is tested inside link parameters as well.
  model::ControllerInstanceXref riri{.ControllerID = 4, .InstanceID = ids[0]};
  riri.Params.ValuesMap["energyTotal"] =
      model::RIRIValuesMapItem{"energy", "_value < 1e3 && \"x\""};
  model::ControllerInstanceXref fibaro{.ControllerID = 2, .InstanceID = ids[0]};
  fibaro.Params.ControllerDeviceID = 311;
  // The last instance gets one link and the two in the middle none. Id 9999 belongs to no instance
  // added here, so that link must leave the list unchanged. Writing to db_ directly works at this
  // point because no list has been read through the cache yet.
  for (const auto& link :
       {riri, fibaro, model::ControllerInstanceXref{.ControllerID = 1, .InstanceID = ids[3]},
        model::ControllerInstanceXref{.ControllerID = 3, .InstanceID = 9999}})
    ASSERT_TRUE(db_->UpsertControllerInstanceXref(link));

  // Builds the expected answer the slow way, one record per instance, then writes the list as a
  // single JSON text. The line break is added because the route ends its answer with one. A
  // failure is recorded and gives an empty text.
  auto recordByRecord = [&]() -> std::string {
    auto list = db_->GetInstances(std::nullopt, "");
    EXPECT_TRUE(list);
    if (!list) return "";
    std::vector<dto::InstanceDTO> records;
    for (const auto& instance : *list) {
      auto record = MakeInstanceDTO(*instances, instance, true);
      EXPECT_TRUE(record);
      if (record) records.push_back(std::move(*record));
    }
    auto text = json::Write(dto::ToJson(records));
    EXPECT_TRUE(text);
    return text ? *text + "\n" : "";
  };
  auto expectSame = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string expected = recordByRecord();
    // The second round repeats the request with nothing changed in between, so an answer served
    // from what the first round left in the cache is compared too.
    for (int round = 0; round < 2; ++round) {
      Answer a = harness.Call("GET", "/api/v1/instance");
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, expected);
    }
  };

  expectSame("stored");
  // Through the cache, as every writer in the daemon: it keeps the links it
  // read too.
  ASSERT_TRUE(store.UpsertControllerInstanceXref({.ControllerID = 5, .InstanceID = ids[1]}));
  // Takes the link with the expression off the first instance, which keeps its other one, so a
  // cache that dropped or kept both would be noticed.
  ASSERT_TRUE(store.DeleteControllerInstanceXref(4, ids[0]));
  expectSame("links changed");
  ASSERT_TRUE(store.UpdateInstanceState(ids[2], 2));
  expectSame("a state changed");
  // Unlike the earlier instances, this one sets neither a state nor an active connector, so the
  // list also has to handle a record with those defaults.
  model::Instance more;
  more.Device = device->Template;
  more.Configuration.Name = "added";
  ASSERT_TRUE(store.AddInstance(more));
  expectSame("an instance added");
}

TEST_F(RoutesStoreTest, BusStoredWhileItsDaemonIsDownIsCreatedOnce) {
  // Destroys the server before the create, so the reload notice finds nobody listening on the port
  // that cfg_ still holds.
  dali_.reset();
  Answer created = User("POST", "/api/v1/hardware-bus",
                        R"({"name":"DALI line","type":"dali","properties":{"address":33}})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, "{}");
  Answer buses = Local("GET", "/com/v1/hw-interface?interfaceType=dali");
  ASSERT_EQ(buses.status, 200) << buses.body;
  auto busList = dto::HardwareBusListFromJson(buses.Json());
  ASSERT_TRUE(busList) << busList.error().message();
  // Exactly one row: the failed notice neither undid the insert nor led to a second one.
  ASSERT_EQ(busList->size(), 1u) << buses.body;
  EXPECT_EQ(busList->front().Name, "DALI line");
  EXPECT_EQ(busList->front().Properties.Address, 33);
}

// No instance has been added to this test's database, so id 8 cannot exist. The answer's text is
// held against the golden record.
TEST_F(RoutesStoreTest, UnknownInstanceAnswersTheSharedErrorRecord) {
  Answer a = Local("GET", "/com/v1/instance/8");
  EXPECT_EQ(a.status, 500);
  routetest::ExpectGolden("error_unknown_instance.json", a.body);
}

TEST_F(RoutesStoreTest, BusTrafficStaysInsideItsDirectory) {
  // The delimiter x is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The \n in the second body stays two characters, a
  // JSON escape.
  const char* bodies[] = {
      R"x({"transceiver":"rs485","protocol":"modbusRTU","direction":"-->","bus":"1 (Default RS485)","data":"01 03 00 00 00 02 C4 0B"})x",
      R"x({"transceiver":"../../..","protocol":"modbusRTU","direction":"<--","bus":"1 (../../../../evil)","data":"FF\n"})x",
      R"x({"transceiver":"rs485","protocol":"modbusRTU","direction":"?-?","bus":"/etc/passwd","data":""})x",
      R"x({"transceiver":"","protocol":"","direction":"","bus":"..","data":""})x",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Answer a = Local("POST", "/com/v1/log/hardware", body);
    // An odd name may be refused or turned into a harmless one. Either status is accepted, since
    // what counts is where the files end up.
    EXPECT_TRUE(a.status == 201 || a.status == 500) << a.status << " " << a.body;
  }
  // Shows how a name is formed from the first body: transceiver rs485, a dash, then the bus "1
  // (Default RS485)" with its blanks turned into dashes.
  EXPECT_TRUE(fs::exists(root_ / "hardware" / "rs485-1-(Default-RS485).log"));
  // Starts at root_, one level above the traffic directory, so a file that climbed out by a single
  // step is found as well.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    // Whatever the names, every file lands directly in the traffic directory.
    EXPECT_EQ(entry.path().parent_path(), root_ / "hardware") << entry.path();
  }
  // Needs its own check because it lies outside root_. Joining a directory with an absolute path
  // drops the directory, so a bus named /etc/passwd could otherwise end up here.
  EXPECT_FALSE(fs::exists("/etc/passwd.log"));
}

TEST_F(RoutesStoreTest, PostedEntriesAreStoredAndSearched) {
  Answer posted = Local(
      "POST", "/com/v1/log",
      R"({"logType":"rs485","severity":2,"messageKey":"interfaceChanged","params":{"id":3}})");
  EXPECT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(Local("POST", "/com/v1/log", "not json").status, 400);
  // The posted logType is what the search calls category. Severity 2 meets the limit of 2 because
  // $lte includes the bound.
  Answer found =
      User("POST", "/api/v1/log/search", R"({"severity":{"$lte":2},"category":{"$in":["rs485"]}})");
  ASSERT_EQ(found.status, 200) << found.body;
  auto j = found.Json();
  ASSERT_EQ(j["totalItems"], 1) << found.body;
  // The count of pages is 0 although one item was found; the search sent no paging fields.
  EXPECT_EQ(j["totalPages"], 0);
  EXPECT_EQ(j["list"][0]["messageKey"], "interfaceChanged");
  EXPECT_EQ(j["list"][0]["params"].dump(), R"({"id":3})");
}

// An entry posted without parameters has none: the search answers null for
// it, as the live message does, and {} only for an entry posted with {}.
TEST_F(RoutesStoreTest, EntryWithoutParamsIsAnsweredWithNullParams) {
  ASSERT_EQ(
      Local("POST", "/com/v1/log", R"({"logType":"a","severity":3,"messageKey":"none"})").status,
      201);
  ASSERT_EQ(Local("POST", "/com/v1/log",
                  R"({"logType":"a","severity":3,"messageKey":"empty","params":{}})")
                .status,
            201);
  Answer found = User("POST", "/api/v1/log/search", R"({"category":{"$in":["a"]}})");
  ASSERT_EQ(found.status, 200) << found.body;
  const auto answer = found.Json();
  // Keyed by messageKey, so the order of rows in the answer does not matter. The dumped text tells
  // a JSON null from an empty object.
  std::map<std::string, std::string> params;
  for (const auto& row : answer["list"])
    params[row["messageKey"].get<std::string>()] = row["params"].dump();
  // Comparing the whole map also catches a missing or unexpected key. The extra parentheses keep
  // the macro from splitting its argument at the commas.
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"none", "null"}, {"empty", "{}"}}))
      << found.body;
}

}  // namespace
}  // namespace zorian::httphandler
