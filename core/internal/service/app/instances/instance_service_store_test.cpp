// The instance service against the real stores (a private MariaDB database
// and InfluxDB database per test) with fake transceiver daemons on loopback
// and recording neighbours that share one event recorder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/instances/instances_test_support.h"
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"
#include "core/internal/service/app/instances/zorian_ipc_impl.h"
#include "core/internal/storage/influx_accessor.h"
#include "core/internal/storage/instance_cache.h"
#include "test/mocks/mock_vimbrel_client.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/httpclient/test_http_server.h"
#include "test/support/closed_port.h"
#include "test/support/event_recorder.h"
#include "test/support/recording_controller_service.h"
#include "test/support/recording_time_series.h"
#include "test/support/recording_vimbrel_sync.h"

namespace zorian::service {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::TestHttpConnection;
using httpclient::testing::TestHttpRequest;
using httpclient::testing::TestHttpServer;
using testing::ManualTimers;
using zorian::testing::EventRecorder;
using zorian::testing::RecordingControllerService;
using zorian::testing::RecordingTimeSeries;
using zorian::testing::RecordingVimbrelSync;

// Runs the instance service through whole deliveries, state changes, instance edits and commands,
// and checks what each leaves behind. The fixture wires the service to both stores, to three
// loopback HTTP servers that play the transceivers, and to a hand-driven clock and timers. The
// recording store, sync and controller neighbours write to one event list, so a test can compare
// the order of effects across them. Most tests create a thermometer instance first, clear the
// events that the creation left, act, and then compare events, stored rows and daemon requests.
// The later sections cover states, instances and commands in the same way.
constexpr const char* kTemplateUUID = "11111111-2222-4333-8444-555555555555";

// A thermometer: output value "temp" (precision 1, °C) read as it is and as
// the maximum over a frame of 3; output value "mode" (text); a label, a
// buttons and a slider row; state 1 above 20 degrees.
DeviceTemplate Thermometer() {
  // The tests below rely on exact details of this template: the row positions, the frame of 3, the
  // trigger limit of 20 and which connector each command knows. A change here has to be followed
  // through their expected values.
  DeviceTemplate t;
  t.TemplateUUID = kTemplateUUID;
  t.DeviceName = "Thermometer";
  t.DeviceModels = List<std::string>({"TH-1"});
  DeviceOutputValue temp;
  temp.Type = "number";
  temp.Precision = 1;
  temp.Unit = "°C";
  t.OutputValues["temp"] = temp;
  DeviceOutputValue mode;
  mode.Type = "string";
  t.OutputValues["mode"] = mode;
  // Defaults left out here stay 0 and are copied into a new instance's configuration: "temp" gets
  // 1000, 0, 0 for interval, expiration and frame size, while "tempMax" gets 0, 60, 3.
  t.Variables["temp"] =
      DeviceVariable{.AggregationType = "single", .OutputValue = "temp", .DefaultInterval = 1000};
  // Bound to the same output value as "temp", so one delivered "temp" updates two variables. Its
  // frame of 3 also decides how many values the buffer for "temp" holds.
  t.Variables["tempMax"] = DeviceVariable{.AggregationType = "max",
                                          .OutputValue = "temp",
                                          .DefaultFrameSize = 3,
                                          .DefaultExpirationTime = 60};
  t.Variables["mode"] = DeviceVariable{.AggregationType = "single", .OutputValue = "mode"};

  // The position in Rows is the row number used by panel callbacks and slider commands: 0 is this
  // label, 1 the buttons, 2 the slider, 3 the mode label.
  DeviceControllerPanelRow label;
  label.Type = "label";
  label.Properties.Label =
      DeviceControllerPanelLabel{.Variable = "temp", .Prefix = "T", .Suffix = "°C"};
  DeviceControllerPanelRow buttons;
  buttons.Type = "buttons";
  buttons.Properties.Buttons =
      List<DeviceControllerPanelButton>({DeviceControllerPanelButton{.Command = "reset"}});
  // The two mappers are inverses: a reading of 21.3 puts the slider at 42.6, and a slider at 40
  // sends 20. The buttons row has no variable and so yields no panel value.
  DeviceControllerPanelRow slider;
  slider.Type = "slider";
  slider.Properties.Slider = DeviceControllerPanelSlider{.Command = "setpoint",
                                                         .ValueToSliderMapper = "_temp*2",
                                                         .SliderToValueMapper = "_slider/2",
                                                         .Variable = "temp"};
  DeviceControllerPanelRow modeLabel;
  modeLabel.Type = "label";
  modeLabel.Properties.Label =
      DeviceControllerPanelLabel{.Variable = "mode", .Prefix = "Mode", .Suffix = ""};
  t.Controllers.Panel.Rows = List<DeviceControllerPanelRow>({label, buttons, slider, modeLabel});

  // This is the sole state, so whenever the trigger is false or cannot be evaluated the instance
  // falls back to state 0.
  DeviceState s;
  s.StateID = 1;
  s.Trigger.Variables = List<std::string>({"temp"});
  s.Trigger.Code = "_temp > 20";
  t.States = List<DeviceState>({s});

  DeviceCommand reset;
  // Known to "tcpRaw" alone, with one parameter that goes out as [1].
  reset.Connectors["tcpRaw"] = DeviceCommandConnector{
      .Type = "normal", .Params = List<Dynamic>({Dynamic(1.0)}), .Query = "q"};
  t.Commands["reset"] = reset;
  DeviceCommand setpoint;
  // Has an entry for "rs485ModbusRTU" but none for "tcpRaw", which lets a test run a command whose
  // active connector has no parameters in the template.
  setpoint.Connectors["rs485ModbusRTU"] = DeviceCommandConnector{.Type = "normal", .Query = "w"};
  t.Commands["setpoint"] = setpoint;
  return t;
}

// Holds the service and its neighbours for one test. The neighbours are handed over as plain
// pointers and references, so the fixture owns them and must keep them alive longer than the
// service.
class InstanceServiceStoreTest : public storage::testsupport::AccessorTest {
 protected:
  // One fake transceiver. The status is atomic because the server's handler reads it while the
  // test may change it, and it is declared before the server so that it is destroyed after it.
  struct Daemon {
    std::atomic<int> status{204};
    std::unique_ptr<TestHttpServer> server;
  };

  void SetUp() override {
    AccessorTest::SetUp();
    // A failed assertion in the base SetUp merely returns from that function. Without this check
    // the code below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    auto ep = zorian::testing::TestInflux();
    // The name is fresh for each test, so values from one test cannot show up as the last stored
    // value in another.
    influxDb_ = zorian::testing::UniqueName("inst");
    influx_ = std::make_unique<storage::InfluxAccessor>(storage::InfluxOptions{
        .url = ep.url, .user = ep.user, .password = ep.password, .database = influxDb_});
    ASSERT_TRUE(influx_->InitializeDatabase());

    // The pointer to the daemon is captured, not a copy, so a status set in the middle of a test
    // applies to the next request.
    for (auto* d : {&rs485_, &tcp_, &dali_}) {
      d->server =
          std::make_unique<TestHttpServer>([d](const TestHttpRequest&, TestHttpConnection& c) {
            const int s = d->status.load();
            c.Respond(std::to_string(s) + " " + std::string(httpclient::StatusText(s)));
          });
    }
    // The ports are known once the servers exist, so the configuration is filled in here, before
    // the IPC service is built from it.
    cfg_.TransceiverRS485Port = rs485_.server->port();
    cfg_.TransceiverTCPPort = tcp_.server->port();
    cfg_.TransceiverDALIPort = dali_.server->port();
    client_ = loopback::NewClient();
    ipc_ = std::make_unique<ZorianIPCImpl>(*client_, cfg_, 3s);

    // The real backlog sits behind the recorder, so a report both appears in the event list and
    // ends up as a database row.
    backlog_ = std::make_unique<cloudsync::VimbrelSyncServiceImpl>(
        *db_, cloud_, cloudsync::VimbrelSyncServiceImpl::Options{});
    sync_ = std::make_unique<RecordingVimbrelSync>(events_, backlog_.get());
    // Wraps the real InfluxDB accessor in the same manner: writes are recorded and still stored,
    // and failReads can make its reads fail.
    series_ = std::make_unique<RecordingTimeSeries>(events_, influx_.get());
    controllers_ = std::make_unique<RecordingControllerService>(events_);
    service_ = makeService(ipc_.get());
  }

  void TearDown() override {
    // The service goes first because it may still be using the stores that are dropped next.
    service_.reset();
    // Null when SetUp returned early, in which case there is no time-series database to drop.
    if (influx_) {
      EXPECT_TRUE(influx_->DropDatabase());
    }
    AccessorTest::TearDown();
  }

  // Builds a service on the fixture's neighbours with a replaceable IPC link. A second service
  // made here shares the database, the output value cache, the timers and the clock with service_.
  std::unique_ptr<InstanceServiceImpl> makeService(ZorianIPCService* ipc) {
    return std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
        .dbAccessor = db_.get(),
        .timeSeriesAccessor = series_.get(),
        .controllerService = controllers_.get(),
        .ipcService = ipc,
        .vimbrelSyncService = sync_.get(),
        .outputValueCache = &cache_,
        .timers = &timers_,
        // Each report a second later: the backlog skips a report that
        // repeats a stored one exactly.
        .now = [this] { return Time::FromUnix(1'700'000'000 + clock_.fetch_add(1)); },
    });
  }

  // A catalogue device and an instance of it on the given connector.
  model::Instance thermometer(const ConnectorType& connector = "tcpRaw") {
    // May be called several times in one test with the same device UUID; each call gives a new
    // instance.
    model::Device device;
    device.UUID = "dev-thermo";
    device.Template = Thermometer();
    auto added = db_->AddDevice(device);
    EXPECT_TRUE(added) << added.error().message();
    // Creating through the service has side effects: a CREATED report, and a reload request to the
    // daemon behind the connector if there is one. Tests therefore clear the events or note the
    // request count before they act.
    auto made = service_->CreateInstance(InstanceCreateRequestDTO{.DeviceID = added->ID,
                                                                  .Name = "Hall",
                                                                  .ModelName = "TH-1",
                                                                  .RoomID = 0,
                                                                  .ConnectorType = connector});
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }

  // Adds the service's three kinds of callbacks to the shared event list, which shows where they
  // fall between store writes and controller notices. Tests that don't call this see no callback
  // events.
  void recordCallbacks() {
    service_->RegisterVariableCallback([this](int32_t id, const model::Variable& v) {
      events_.Add(
          fmt::format("callback variable {} {} {} {}", id, v.Name, FormatV(v.Value), v.ValueType));
    });
    service_->RegisterPanelValueCallback([this](int32_t id, int32_t row, const GenericValue& v) {
      events_.Add(fmt::format("callback panel {} {} {}", id, row, v.String()));
    });
    service_->RegisterStateCallback([this](int32_t id, int32_t state) {
      events_.Add(fmt::format("callback state {} {}", id, state));
    });
  }

  // Returns the reports that are not yet marked as synced. A failed read marks the test as failed
  // and gives an empty list, so the caller can carry on.
  std::vector<model::TemplateStateChange> backlog() {
    auto rows = db_->GetTemplateStateChangesNotSynced();
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<model::TemplateStateChange>{};
  }

  // Reads the state from the database, past the service. The -100 for a failed read is a value no
  // test expects, so it cannot pass for a real state.
  int32_t storedState(int32_t id) {
    auto i = db_->GetInstanceByID(id);
    EXPECT_TRUE(i) << i.error().message();
    return i ? i->StateID : -100;
  }

  // Times for delivered values start from a different base than the service's own clock, so a
  // report time cannot be mistaken for a value time.
  Time at(int seconds) { return Time::FromUnix(1'760'000'000 + seconds); }

  // Advanced by one for each time the service asks for, and atomic because deliveries from several
  // threads ask for it at once.
  std::atomic<int64_t> clock_{0};
  std::string influxDb_;
  std::unique_ptr<storage::InfluxAccessor> influx_;
  // Each daemon listens on its own port, so the server that received a request shows which
  // transceiver the service chose.
  Daemon rs485_, tcp_, dali_;
  config::Configuration cfg_;
  std::unique_ptr<loopback::Client> client_;
  std::unique_ptr<ZorianIPCImpl> ipc_;
  // Declared before the recorders that refer to it, so it is destroyed after them.
  EventRecorder events_;
  // The backlog is only written here; the cloud is never called.
  ::testing::NiceMock<zorian::testing::MockVimbrelClient> cloud_;
  std::unique_ptr<cloudsync::VimbrelSyncServiceImpl> backlog_;
  std::unique_ptr<RecordingVimbrelSync> sync_;
  std::unique_ptr<RecordingTimeSeries> series_;
  std::unique_ptr<RecordingControllerService> controllers_;
  ovcache::OutputValueCache cache_;
  // Timers do not run by themselves here; one fires when a test calls Fire with its index.
  ManualTimers timers_;
  // Declared last, so it would be destroyed before its neighbours even without the reset in
  // TearDown.
  std::unique_ptr<InstanceServiceImpl> service_;
};

// ---- the pipeline ----

TEST_F(InstanceServiceStoreTest, OneDeliveryRunsEveryEffectInOrder) {
  auto inst = thermometer();
  recordCallbacks();
  // Drops the CREATED report left by thermometer(), which would otherwise be the first event of
  // the comparison below.
  events_.Clear();
  const int id = inst.ID;

  // The float nearest to 21.3 widens to 21.299999237060547, which is what the store event shows,
  // while the formatted value reads 21.3. The slider row doubles the wide value, hence
  // 42.599998474121094.
  ASSERT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(21.3f), "number", at(1)));

  // Rows 1 and 3 are absent because they are not bound to "temp", and "tempMax" has no row at all.
  const std::vector<std::string> want = {
      // tempMax and temp are bound to "temp"; each is stored, announced to
      // the controllers and the callbacks, then its panel rows follow.
      fmt::format("store {} temp number(21.299999237060547) number '°C'", id),
      fmt::format("controller variable {} temp 21.3 number", id),
      fmt::format("callback variable {} temp 21.3 number", id),
      fmt::format("callback panel {} 0 string(T 21.3 °C)", id),
      fmt::format("callback panel {} 2 number(42.599998474121094)", id),
      fmt::format("store {} tempMax number(21.299999237060547) number '°C'", id),
      fmt::format("controller variable {} tempMax 21.3 number", id),
      fmt::format("callback variable {} tempMax 21.3 number", id),
      // Then the state from the stored values: 21.3 > 20 gives state 1.
      fmt::format("report ONLINE '{}'", kTemplateUUID),
      fmt::format("controller state {} 1", id),
      fmt::format("callback state {} 1", id),
  };
  EXPECT_EQ(events_.Events(), want);

  // The effects are in the stores.
  auto last = influx_->GetLastVariable(id, "tempMax");
  ASSERT_TRUE(last) << last.error().message();
  // The tolerance covers the float rounding of 21.3, which is below 1e-6.
  EXPECT_NEAR(ToFloat64(last->Value), 21.3, 1e-5);
  EXPECT_EQ(last->Unit, "°C");
  EXPECT_EQ(storedState(id), 1);
  auto reports = backlog();
  // CREATED comes from making the instance, ONLINE from the change of state 0 to 1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].NewState, "CREATED");
  EXPECT_EQ(reports[1].NewState, "ONLINE");
  EXPECT_EQ(reports[1].TemplateUUID, kTemplateUUID);
  // The move to state 1 also started the timer for the later ONLINE_FOR_1H report.
  EXPECT_EQ(timers_.Count(), 1u);
  EXPECT_TRUE(cache_.HasBuffer(id, "temp"));
}

// The pipeline that starts without blocking (instance and links in memory,
// writes asynchronous) runs the same effects in the same order as the one
// that blocks, for values that keep the state, change it and keep it again;
// its parts that must wait for a store run through the runner it is given.
TEST_F(InstanceServiceStoreTest, TheAsynchronousPipelineRunsTheSameEffectsInOrder) {
  // The device is added once and instantiated twice, so both services work on the same template
  // and their events can be compared line by line.
  model::Device device;
  device.UUID = "dev-thermo";
  device.Template = Thermometer();
  auto added = db_->AddDevice(device);
  ASSERT_TRUE(added) << added.error().message();
  auto make = [&] {
    auto made = service_->CreateInstance(InstanceCreateRequestDTO{
        .DeviceID = added->ID, .Name = "Hall", .ModelName = "TH-1", .ConnectorType = "tcpRaw"});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  };
  const int32_t blockingId = make();
  const int32_t asyncId = make();

  // A second accessor on the same database, this time with asynchronous writes.
  auto ep = zorian::testing::TestInflux();
  storage::InfluxAccessor asyncInflux(storage::InfluxOptions{.url = ep.url,
                                                             .user = ep.user,
                                                             .password = ep.password,
                                                             .database = influxDb_,
                                                             .asyncWrites = true});
  RecordingTimeSeries asyncSeries(events_, &asyncInflux);
  // Keeps instances and controller links in memory in front of the same database, so both services
  // see the same rows.
  storage::InstanceCache store(*db_, *db_, nullptr);
  ovcache::OutputValueCache asyncCache;
  // Has its own store, series and buffers but shares the controllers, sync, timers and clock, so
  // both pipelines record into one event list.
  InstanceServiceImpl async(InstanceServiceDeps{
      .dbAccessor = &store,
      .timeSeriesAccessor = &asyncSeries,
      .controllerService = controllers_.get(),
      .ipcService = ipc_.get(),
      .vimbrelSyncService = sync_.get(),
      .outputValueCache = &asyncCache,
      .timers = &timers_,
      .now = [this] { return Time::FromUnix(1'700'000'000 + clock_.fetch_add(1)); },
  });
  // Both services get the same callbacks with the same text. Panel callbacks are not registered,
  // so panel rows play no part in this comparison.
  for (auto* s : {service_.get(), &async}) {
    s->RegisterVariableCallback([this](int32_t id, const model::Variable& v) {
      events_.Add(fmt::format("callback variable {} {} {}", id, v.Name, FormatV(v.Value)));
    });
    s->RegisterStateCallback([this](int32_t id, int32_t state) {
      events_.Add(fmt::format("callback state {} {}", id, state));
    });
  }

  // Counts the tasks the asynchronous pipeline hands to its runner, which are the steps that have
  // to wait for a store.
  std::atomic<int> blockingRuns{0};
  // Delivers one value by the pipeline that belongs to the id and returns the events it caused. It
  // does not return before the delivery is answered, so the list is complete and the next call may
  // clear it.
  auto deliver = [&](int32_t id, float value, int second) -> std::vector<std::string> {
    events_.Clear();
    if (id == blockingId) {
      EXPECT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(value), "number", at(second)));
    } else {
      // What the instance service needs first is in memory.
      EXPECT_TRUE(store.GetSharedInstanceByID(id));
      EXPECT_TRUE(store.GetControllerInstanceXrefsByInstanceID(id));
      // Turns the answer, which may arrive on another thread, into something the test can wait
      // for.
      std::promise<Status> answered;
      auto answer = answered.get_future();
      // Returns at once; true means that the service took the value and will answer through the
      // first callback. The second callback is the runner for steps that may block.
      const bool taken = async.AddOutputValueAsync(
          id, "temp", Dynamic(value), "number", at(second),
          [&](Status st) { answered.set_value(std::move(st)); },
          [&](std::function<void()> task) {
            // Each task gets a thread of its own, so a blocking step does not hold up the thread
            // that handed it over.
            ++blockingRuns;
            std::thread(std::move(task)).detach();
          });
      EXPECT_TRUE(taken);
      if (!taken) return {};
      EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(answer.get());
    }
    std::vector<std::string> out;
    // Works on a copy and swaps the id with its surrounding spaces, so "controller state 7 1"
    // becomes "controller state ID 1". The spaces keep an id of 7 from matching inside 17 or 7.5.
    for (auto event : events_.Events()) {
      // The instances differ only in their ids.
      for (auto pos = event.find(" " + std::to_string(id) + " "); pos != std::string::npos;
           pos = event.find(" " + std::to_string(id) + " "))
        event.replace(pos, std::to_string(id).size() + 2, " ID ");
      out.push_back(event);
    }
    return out;
  };
  struct Step {
    float value;
    int blockingRuns;  // parts of the asynchronous delivery that had to wait for a store
  } steps[] = {
      {10, 1},     // the first latest value is read from the store
      {12, 0},     // all in memory, state 0 kept
      {21.3f, 1},  // the state change is written
      {25, 0},     // state 1 kept
  };
  int second = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value);
    // Both deliveries of a step carry the same time, so time cannot be a source of difference
    // between them.
    ++second;
    auto want = deliver(blockingId, step.value, second);
    // The counter runs on through all steps, so the difference gives the runs of this step.
    const int before = blockingRuns.load();
    EXPECT_EQ(deliver(asyncId, step.value, second), want);
    EXPECT_EQ(blockingRuns.load() - before, step.blockingRuns);
    // Checked after each step: the states are 0, 0, 1, 1 for 10, 12, 21.3 and 25.
    EXPECT_EQ(storedState(asyncId), storedState(blockingId));
  }
}

// A time-series store whose asynchronous writes take a while: each is made
// on a thread of its own, `done` called 300 ms later.
class SlowAsyncSeries final : public storage::TimeSeriesAccessor {
 public:
  // Holds a reference and doesn't own the wrapped store, which must outlive this object.
  explicit SlowAsyncSeries(storage::TimeSeriesAccessor& next) : next_(next) {}
  // Joins the write threads because they use next_ and mu_ belongs to this object; destroying a
  // std::thread that is still joinable would also end the program.
  ~SlowAsyncSeries() override {
    for (auto& t : threads_) t.join();
  }
  void AddVariable(int64_t instanceId, const std::string& variableName, const GenericValue& value,
                   const std::string& unit, Time time) override {
    next_.AddVariable(instanceId, variableName, value, unit, time);
  }
  // Announces that writes can go through AddVariableAsync, which returns before the value is
  // stored.
  bool WritesAsynchronously() const override { return true; }
  void AddVariableAsync(int64_t instanceId, const std::string& variableName,
                        const GenericValue& value, const std::string& unit, Time time,
                        std::function<void()> done) override {
    // Guards the list of threads alone. The sleep and the write happen on the new thread without
    // the lock, so several writes can be under way at once.
    std::lock_guard lock(mu_);
    // Copies the arguments, since the caller's references may be gone by the time the thread uses
    // them.
    threads_.emplace_back([=, this, done = std::move(done)] {
      std::this_thread::sleep_for(300ms);
      next_.AddVariable(instanceId, variableName, value, unit, time);
      // Called after the write has returned, so whoever continues from here finds the value in the
      // store.
      done();
    });
  }
  std::optional<model::Variable> KnownLastVariable(int64_t instanceId,
                                                   const std::string& variableName) override {
    return next_.KnownLastVariable(instanceId, variableName);
  }
  Status DropDatabase() override { return next_.DropDatabase(); }
  Result<bool> GetConnectionState() override { return next_.GetConnectionState(); }
  Result<model::Variable> GetLastVariable(int64_t instanceId,
                                          const std::string& variableName) override {
    return next_.GetLastVariable(instanceId, variableName);
  }
  Result<model::Variable> GetNearestVariable(int64_t instanceId, const std::string& variableName,
                                             Time time) override {
    return next_.GetNearestVariable(instanceId, variableName, time);
  }
  void GetVariables(int64_t instanceId, const std::string& variableName, std::optional<Time> from,
                    std::optional<Time> to) override {
    next_.GetVariables(instanceId, variableName, from, to);
  }
  Status InitializeDatabase() override { return next_.InitializeDatabase(); }

 private:
  storage::TimeSeriesAccessor& next_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

// The service ends while a value it took is still being stored: its end
// waits until the value is through (stored, state settled, answered), so
// nothing that follows the write runs on a service that is gone.
TEST_F(InstanceServiceStoreTest, AServiceThatEndsWaitsForTheValuesItIsStoring) {
  const int32_t id = thermometer().ID;
  // The locals that the service points to are declared before it, and the slow store writes
  // straight to InfluxDB without recording events.
  SlowAsyncSeries series(*influx_);
  storage::InstanceCache store(*db_, *db_, nullptr);
  ovcache::OutputValueCache cache;
  auto service = std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
      .dbAccessor = &store,
      .timeSeriesAccessor = &series,
      .controllerService = controllers_.get(),
      .ipcService = ipc_.get(),
      .vimbrelSyncService = sync_.get(),
      .outputValueCache = &cache,
      .timers = &timers_,
  });
  // Loads the instance and its controller links into memory, so the service has what it needs to
  // take the value without waiting.
  ASSERT_TRUE(store.GetSharedInstanceByID(id));
  ASSERT_TRUE(store.GetControllerInstanceXrefsByInstanceID(id));

  // Atomic because the answer may be given on a write thread or a worker while the test thread
  // reads it.
  std::atomic<bool> answered{false};
  std::mutex workersMu;
  std::vector<std::thread> workers;
  ASSERT_TRUE(service->AddOutputValueAsync(
      id, "temp", Dynamic(21.3f), "number", at(1),
      [&](Status st) {
        EXPECT_TRUE(st);
        answered = true;
      },
      [&](std::function<void()> task) {
        // Keeps the threads instead of detaching them, so they can be joined before the locals
        // they refer to disappear. The lock is needed because tasks may be handed over from
        // different threads.
        std::lock_guard lock(workersMu);
        workers.emplace_back(std::move(task));
      }));
  // A write takes at least 300 ms, so the answer is still open here and the reset below really
  // meets a value on its way.
  EXPECT_FALSE(answered);
  // The destructor has to block until the answer was given; the check that follows would fail if
  // it returned at once.
  service.reset();
  EXPECT_TRUE(answered);
  // Joined after the service is gone, when no more tasks can be added to the list.
  std::lock_guard lock(workersMu);
  for (auto& t : workers) t.join();
  auto last = influx_->GetLastVariable(id, "temp");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_NEAR(ToFloat64(last->Value), 21.3, 1e-5);
}

// Slides a frame of three over six values and checks the stored maximum and the state after each
// one.
TEST_F(InstanceServiceStoreTest, MaximumOverTheFrameOfThree) {
  auto inst = thermometer();
  const int id = inst.ID;
  struct Step {
    float value;
    float wantMax;
    int32_t wantState;
  };
  // The fourth value leaves 30, 25, 10 in the frame, so the maximum stays 30 while the state drops
  // to 0: the trigger looks at "temp", not at "tempMax". The fifth leaves 25, 10, 11 and the
  // maximum falls to 25, the sixth 10, 11, 12 and it is 12.
  const Step steps[] = {{21.3f, 21.3f, 1}, {30, 30, 1}, {25, 30, 1},
                        {10, 30, 0},       {11, 25, 0}, {12, 12, 0}};
  int t = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(s.value), "number", at(++t)));
    auto last = influx_->GetLastVariable(id, "tempMax");
    ASSERT_TRUE(last);
    // Narrowed back to float, so that 21.3f compares equal after its trip through the store as a
    // double.
    EXPECT_EQ(static_cast<float>(ToFloat64(last->Value)), s.wantMax);
    EXPECT_EQ(storedState(id), s.wantState);
  }
  // State 1 -> 0 reports ONLINE again (the backlog keeps one row per
  // template and state) but starts no second timer.
  size_t online = 0;
  // The two reports are the change to 1 at 21.3 and the change back to 0 at 10.
  for (const auto& e : events_.Events())
    online += e == fmt::format("report ONLINE '{}'", kTemplateUUID);
  EXPECT_EQ(online, 2u);
  // One CREATED row and one ONLINE row.
  EXPECT_EQ(backlog().size(), 2u);
  EXPECT_EQ(timers_.Count(), 1u);
}

// The values fall steadily, so the oldest value in the frame is the largest. The maximum thus
// tells how many values were read.
TEST_F(InstanceServiceStoreTest, FrameSizeChangesAfterTheBufferWasMade) {
  auto inst = thermometer();
  const int id = inst.ID;
  int t = 0;
  // The fourth value pushes 50 out of the buffer of three.
  for (float v : {50.0f, 40.0f, 30.0f, 20.0f})
    ASSERT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(v), "number", at(++t)));
  auto maxNow = [&] {
    auto last = influx_->GetLastVariable(id, "tempMax");
    EXPECT_TRUE(last);
    return static_cast<float>(ToFloat64(last->Value));
  };
  EXPECT_EQ(maxNow(), 40.0f);  // frame of 3: 20, 30, 40

  // A larger frame reads at most the buffer's 3 slots until a restart.
  auto cfg = inst.Configuration;
  // If more than three values could be read, the maximum after the next delivery would still be 40
  // or 50.
  cfg.Variables["tempMax"].FrameSize = 10;
  ASSERT_TRUE(service_->UpdateConfiguration(id, cfg));
  ASSERT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(10.0f), "number", at(++t)));
  EXPECT_EQ(maxNow(), 30.0f);  // 10, 20, 30

  // A frame below 1 counts as 1: the value just delivered, never an extreme
  // float.
  for (int32_t frame : {0, -5}) {
    // With a frame of three the first round would give 20 (from 5, 10, 20) and the second 10, so 5
    // shows that a single value was read.
    SCOPED_TRACE(frame);
    cfg.Variables["tempMax"].FrameSize = frame;
    ASSERT_TRUE(service_->UpdateConfiguration(id, cfg));
    ASSERT_TRUE(service_->AddOutputValue(id, "temp", Dynamic(5.0f), "number", at(++t)));
    EXPECT_EQ(maxNow(), 5.0f);
  }
}

// The service is built with no controller service, timers or clock, and a delivery must still
// store its values and settle the state.
TEST_F(InstanceServiceStoreTest, NoControllersConfigured) {
  auto inst = thermometer();
  auto service = std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
      .dbAccessor = db_.get(),
      .timeSeriesAccessor = series_.get(),
      .ipcService = ipc_.get(),
      .vimbrelSyncService = sync_.get(),
      .outputValueCache = &cache_,
  });
  events_.Clear();
  ASSERT_TRUE(service->AddOutputValue(inst.ID, "temp", Dynamic(22.0f), "number", at(1)));
  // rfind with position 0 tests for a prefix, so it finds events that begin with "controller" and
  // not ones that mention it later.
  for (const auto& e : events_.Events())
    EXPECT_EQ(e.rfind("controller", 0), std::string::npos) << e;
  EXPECT_EQ(storedState(inst.ID), 1);
}

// Thirty deliveries from six threads race to make the buffer and to leave state 0. Every value is
// between 25 and 30, so state 1 is right whatever the order.
TEST_F(InstanceServiceStoreTest, ConcurrentDeliveriesShareOneBufferAndOneTimer) {
  auto inst = thermometer();
  std::atomic<int> stateCalls{0};
  // Counts calls instead of recording them. The state callback runs for each delivery and not just
  // on a change, which is why 30 calls are expected.
  service_->RegisterStateCallback([&](int32_t, int32_t) { stateCalls++; });
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. It also gives every
    // delivery its own second from 0 to 29, since InfluxDB would overwrite a point with the same
    // series and time.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!service_->AddOutputValue(inst.ID, "temp", Dynamic(25.0f + t), "number",
                                      at(t * kEach + i)))
          failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stateCalls.load(), kThreads * kEach);
  // Asks for far more values than the buffer can hold, so the answer shows its real size.
  auto frame = cache_.GetLastN(inst.ID, "temp", 100);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 3u);  // one buffer of the first delivery's size
  // Several threads may find the instance in state 0, yet the report timer is started once.
  EXPECT_EQ(timers_.Count(), 1u);
  EXPECT_EQ(storedState(inst.ID), 1);
}

// The instance is looked up before the value enters the buffer, so an unknown id leaves neither
// events nor a buffer behind.
TEST_F(InstanceServiceStoreTest, UnknownInstanceFailsBeforeAnyEffect) {
  recordCallbacks();
  auto got = service_->AddOutputValue(987654, "temp", Dynamic(1.0f), "number", at(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), storage::ErrNoRows)) << got.error().message();
  EXPECT_TRUE(events_.Events().empty());
  EXPECT_FALSE(cache_.HasBuffer(987654, "temp"));
}

// No variable is bound to the output value, so nothing is stored, but the state is still worked
// out and passed on even though it stays 0.
TEST_F(InstanceServiceStoreTest, OutputValueWithoutVariablesOnlyComputesTheState) {
  auto inst = thermometer();
  recordCallbacks();
  events_.Clear();
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "unknownOutput", Dynamic(5.0f), "number", at(1)));
  // Nothing stored for "temp" yet: the trigger sees null and fails; state 0 applies.
  EXPECT_EQ(events_.Events(), (std::vector<std::string>{
                                  fmt::format("controller state {} 0", inst.ID),
                                  fmt::format("callback state {} 0", inst.ID),
                              }));
  // The value went into a buffer of its own although no variable reads it.
  auto frame = cache_.GetLastN(inst.ID, "unknownOutput", 10);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 1u);
}

// Follows a text from delivery through the store, the callback and the label in row 3.
TEST_F(InstanceServiceStoreTest, TextValueThroughASingleVariableAndALabel) {
  auto inst = thermometer();
  recordCallbacks();
  events_.Clear();
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "mode", Dynamic("eco"), "string", at(1)));
  auto ev = events_.Events();
  // Stops the test before the indexing below could run past the end. Event 1, the controller
  // notice, is left unchecked.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[0], fmt::format("store {} mode string(eco) string ''", inst.ID));
  EXPECT_EQ(ev[2], fmt::format("callback variable {} mode eco string", inst.ID));
  // Prefix, value and suffix are joined with spaces, so the empty suffix leaves a space at the
  // end.
  EXPECT_EQ(ev[3], fmt::format("callback panel {} 3 string(Mode eco )", inst.ID));
  auto last = influx_->GetLastVariable(inst.ID, "mode");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Value, Dynamic("eco"));
}

// An aggregate needs numbers, so this checks what happens when its frame holds none and then a
// mixture.
TEST_F(InstanceServiceStoreTest, WrongValueTypesNeverEndTheDelivery) {
  auto inst = thermometer();
  recordCallbacks();
  events_.Clear();
  // A text for a number output value: "temp" (single) stores it as it is;
  // "tempMax" has no number in its frame and is left out; no NaN or
  // extreme float is stored.
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "temp", Dynamic("hot"), "string", at(1)));
  for (const auto& e : events_.Events()) EXPECT_EQ(e.find("tempMax"), std::string::npos) << e;
  // Reading a variable that has no stored value succeeds and gives a null value, not an error.
  auto max = influx_->GetLastVariable(inst.ID, "tempMax");
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->Value.isNull());
  // A number after it: the text in the frame is skipped.
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "temp", Dynamic(4.5f), "number", at(2)));
  // The frame now holds "hot" and 4.5, so the maximum is 4.5. That number is exact in binary, so
  // no tolerance is needed.
  max = influx_->GetLastVariable(inst.ID, "tempMax");
  ASSERT_TRUE(max);
  EXPECT_EQ(ToFloat64(max->Value), 4.5);
}

// A delivery reports success once it is under way; failing neighbours must not stop the steps
// after them.
TEST_F(InstanceServiceStoreTest, LaterFailuresAreLoggedNotReturned) {
  auto inst = thermometer();
  recordCallbacks();
  // The failures are switched on after the instance was made, so they hit the delivery and not the
  // creation.
  controllers_->failWith = Error("controller link read failed");
  sync_->failWith = Error("backlog full");
  events_.Clear();
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "temp", Dynamic(25.0f), "number", at(1)));
  auto ev = events_.Events();
  // Variable callbacks still ran after the failed notifications, and the
  // state was computed, stored and passed on.
  EXPECT_NE(std::find(ev.begin(), ev.end(),
                      fmt::format("callback variable {} tempMax 25 number", inst.ID)),
            ev.end());
  EXPECT_EQ(ev.back(), fmt::format("callback state {} 1", inst.ID));
  EXPECT_EQ(storedState(inst.ID), 1);

  // A failing trigger read gives state 0, which is applied and passed on.
  series_->failReads = Error("influx down");
  events_.Clear();
  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "temp", Dynamic(26.0f), "number", at(2)));
  EXPECT_EQ(events_.Events().back(), fmt::format("callback state {} 0", inst.ID));
  EXPECT_EQ(storedState(inst.ID), 0);
}

// Reads the stored values back for a client, first with nothing stored, then after one delivery.
TEST_F(InstanceServiceStoreTest, RecentVariablesAndPanelValuesFromTheStore) {
  auto inst = thermometer();
  auto recent = service_->GetRecentVariablesForInstance(inst.ID);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  // A variable without a value still takes its place in the list, as a default entry with an empty
  // name.
  for (const auto& v : *recent) EXPECT_EQ(v, model::Variable{});

  ASSERT_TRUE(service_->AddOutputValue(inst.ID, "temp", Dynamic(21.3f), "number", at(1)));
  recent = service_->GetRecentVariablesForInstance(inst.ID);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  int named = 0;
  for (const auto& v : *recent) named += v.Name.empty() ? 0 : 1;
  EXPECT_EQ(named, 2);  // temp and tempMax; mode has nothing stored

  auto panel = service_->GetPanelValuesForInstance(inst.ID);
  ASSERT_TRUE(panel) << panel.error().message();
  // The buttons in row 1 have no value, so the result is looked up by row number and has 3 entries
  // for 4 rows.
  ASSERT_EQ(panel->size(), 3u);
  EXPECT_EQ(panel->at(0), NewGenericValue(Dynamic("T 21.3 °C")));
  EXPECT_EQ(panel->at(2).ValueType, "number");
  // The slider position is the stored 21.3 times 2; the tolerance covers the float rounding.
  EXPECT_NEAR(ToFloat64(panel->at(2).Value), 42.6, 1e-5);
  // Nothing stored for "mode": the label prints <nil>.
  EXPECT_EQ(panel->at(3), NewGenericValue(Dynamic("Mode <nil> ")));

  EXPECT_FALSE(service_->GetPanelValuesForInstance(987654));
  EXPECT_FALSE(service_->GetRecentVariablesForInstance(987654));
}

// ---- states ----

TEST_F(InstanceServiceStoreTest, StateChangeTable) {
  // Each case puts a new instance into a stored state, changes it once, and compares the reports,
  // notices and timers. In these cases a real change to a state other than -1 counts as coming
  // online.
  struct Case {
    const char* name;
    int32_t stored;
    int32_t next;
    bool reportsOnline;
    bool startsTimer;
  };
  const Case cases[] = {
      {"same state writes and reports nothing", 0, 0, false, false},
      {"0 to 1 reports and starts the timer", 0, 1, true, true},
      {"offline to failure counts as reachable", -1, -2, true, true},
      {"going offline reports nothing", 0, -1, false, false},
      {"offline to 0", -1, 0, true, true},
      {"failure to offline", -2, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = thermometer();
    // Written past the service, so preparing the case causes no event and starts no timer.
    ASSERT_TRUE(db_->UpdateInstanceState(inst.ID, c.stored));
    // Timers of earlier cases remain in the list, so the check counts from here.
    const size_t timersBefore = timers_.Count();
    events_.Clear();
    auto done = service_->ChangeInstanceState(inst.ID, c.next);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(storedState(inst.ID), c.next);
    std::vector<std::string> want;
    if (c.reportsOnline) want.push_back(fmt::format("report ONLINE '{}'", kTemplateUUID));
    // The controllers are told in every case, even when the state stays the same.
    want.push_back(fmt::format("controller state {} {}", inst.ID, c.next));
    EXPECT_EQ(events_.Events(), want);
    if (c.reportsOnline) {
      auto reports = backlog();
      // The backlog is shared by all cases and keeps one ONLINE row for the template, so the check
      // looks for its presence and not for a number of rows.
      EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) {
        return r.NewState == "ONLINE" && r.TemplateUUID == kTemplateUUID;
      }));
    }
    EXPECT_EQ(timers_.Count(), timersBefore + (c.startsTimer ? 1 : 0));
  }
}

TEST_F(InstanceServiceStoreTest, TheOneHourTimer) {
  auto inst = thermometer();
  // The change from 0 to 1 starts the timer that the rest of the test follows.
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, 1));
  ASSERT_EQ(timers_.Count(), 1u);
  auto timer = timers_.At(0);
  EXPECT_EQ(timer->delay, std::chrono::milliseconds(std::chrono::hours(1)));

  // Offline twice within the hour postpones the report each time.
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, -1));
  // Coming back online neither restarts the timer nor starts another; the two changes to -1
  // account for both restarts.
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, 0));
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, -1));
  EXPECT_EQ(timer->restarts, 2);
  EXPECT_EQ(timers_.Count(), 1u);

  events_.Clear();
  // Taken before firing: the clock hands out its value and then advances, so this is the time the
  // next report will carry.
  const Time firedAt = Time::FromUnix(1'700'000'000 + clock_.load());
  timers_.Fire(0);
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{fmt::format("report ONLINE_FOR_1H '{}'", kTemplateUUID)}));
  auto reports = backlog();
  EXPECT_EQ(reports.back().NewState, "ONLINE_FOR_1H");
  EXPECT_EQ(reports.back().Timestamp, firedAt);

  // After the report: offline leaves the timer alone, online reports again
  // and starts no new timer.
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, 0));
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, -1));
  EXPECT_EQ(timer->restarts, 2);
  // Any state other than -1 will do here; 2 is not one the template's trigger can produce.
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, 2));
  EXPECT_EQ(timers_.Count(), 1u);
}

// The lookup fails with ErrNoRows before anything is reported or sent to the controllers.
TEST_F(InstanceServiceStoreTest, StateChangeOfAnUnknownInstanceFails) {
  auto done = service_->ChangeInstanceState(987654, 1);
  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), storage::ErrNoRows));
  EXPECT_TRUE(events_.Events().empty());
}

TEST_F(InstanceServiceStoreTest, DeletedInstanceKeepsItsTimer) {
  auto inst = thermometer();
  ASSERT_TRUE(service_->ChangeInstanceState(inst.ID, 1));
  // Removes the row while the timer is pending. The report can still be made afterwards because it
  // carries the template UUID, not the instance.
  ASSERT_TRUE(service_->DeleteInstanceByID(inst.ID));
  events_.Clear();
  timers_.Fire(0);
  EXPECT_EQ(events_.Events(),
            (std::vector<std::string>{fmt::format("report ONLINE_FOR_1H '{}'", kTemplateUUID)}));
}

// ---- instances ----

TEST_F(InstanceServiceStoreTest, CreateDALITable) {
  // Expected template and panel size for each DALI type, with and without dimming.
  struct Case {
    DALIDeviceType type;
    bool dimmable;
    std::string deviceName;
    std::string model;
    size_t rows;
  };
  // Dimming adds a third row, the slider, to groups and lights. It changes neither the model name
  // nor the scene controller, which has 4 rows either way.
  const Case cases[] = {
      {"group", false, "Generic DALI Bistable Group", "DALI-GROUP-BISTABLE", 2},
      {"group", true, "Generic DALI Dimmable Group", "DALI-GROUP-BISTABLE", 3},
      {"device", false, "Generic DALI Dimmable Light", "DALI-LIGHT-DIM", 2},
      {"device", true, "Generic DALI Dimmable Light", "DALI-LIGHT-DIM", 3},
      {"sceneController", false, "Generic DALI Scene controller", "DALI-SCENE-CONTROLLER", 4},
      {"sceneController", true, "Generic DALI Scene controller", "DALI-SCENE-CONTROLLER", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.dimmable ? " dimmable" : ""));
    events_.Clear();
    // Requests add up over the cases, so each case counts from here.
    const size_t daliBefore = dali_.server->requests().size();
    auto made = service_->CreateInstanceDALI(InstanceDALICreateRequestDTO{.Name = "Lamp",
                                                                          .BusID = 3,
                                                                          .RoomID = 0,
                                                                          .DaliDeviceType = c.type,
                                                                          .Dimmable = c.dimmable,
                                                                          .Address = 12});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_GT(made->ID, 0);
    EXPECT_EQ(made->StateID, 0);
    EXPECT_EQ(made->Device.DeviceName, c.deviceName);
    EXPECT_EQ(made->Device.TemplateUUID, "");
    EXPECT_FALSE(made->DeviceUUID.has_value());
    // The requested bus 3 must turn up in three places: on the instance itself, in its
    // configuration and in the DALI connector settings.
    EXPECT_EQ(made->HardwareBusID, std::optional<int32_t>(3));
    EXPECT_EQ(made->Device.Controllers.Panel.Rows.size(), c.rows);
    const auto& cfg = made->Configuration;
    EXPECT_EQ(cfg.ActiveConnector, "dali");
    EXPECT_EQ(cfg.ModelName, c.model);
    EXPECT_EQ(cfg.Name, "Lamp");
    EXPECT_EQ(cfg.BusID, std::optional<int32_t>(3));
    ASSERT_TRUE(cfg.ConnectorSettings.DALI.has_value());
    EXPECT_EQ(cfg.ConnectorSettings.DALI->Settings.Address, 12);
    EXPECT_EQ(cfg.ConnectorSettings.DALI->Bus, 3);
    EXPECT_FALSE(cfg.ConnectorSettings.RS485ModbusRTU.has_value());
    EXPECT_EQ(cfg.Variables.size(), c.type == "sceneController" ? 0u : 1u);
    auto stored = db_->GetInstanceByID(made->ID);
    ASSERT_TRUE(stored);
    // The returned instance has to match the stored row in full, so a caller need not read it
    // again.
    EXPECT_EQ(*stored, *made);
    EXPECT_EQ(events_.Events(), (std::vector<std::string>{"report CREATED ''"}));
    auto reqs = dali_.server->requests();
    // Creation sends exactly one reload notice, which tells the daemon to pick up the new
    // instance.
    ASSERT_EQ(reqs.size(), daliBefore + 1);
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().target, fmt::format("/api/v1/instance/{}/reload", made->ID));
  }
}

TEST_F(InstanceServiceStoreTest, UnsupportedDALIDeviceType) {
  // "Device" with a capital letter is refused too, so the type is matched with regard to case.
  for (const char* type : {"broadcast", "", "Device"}) {
    SCOPED_TRACE(type);
    auto made = service_->CreateInstanceDALI(InstanceDALICreateRequestDTO{.DaliDeviceType = type});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), ErrUnsupportedDALIDeviceType);
  }
  // The type is checked before anything is stored or any daemon is told.
  auto all = db_->GetInstances(std::nullopt, "");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(dali_.server->requests().empty());
}

TEST_F(InstanceServiceStoreTest, CreateFromTheCatalogue) {
  model::Device a;
  a.UUID = "dev-a";
  a.Template = Thermometer();
  auto addedA = db_->AddDevice(a);
  ASSERT_TRUE(addedA);
  model::Device b;
  b.UUID = "dev-b";
  // The second device differs in name and template UUID, which is how the checks below tell which
  // one was used.
  b.Template = Thermometer();
  b.Template.DeviceName = "Other";
  b.Template.TemplateUUID = "99999999-2222-4333-8444-555555555555";
  ASSERT_TRUE(db_->AddDevice(b));

  // Both given: the id wins.
  ConnectorSettings settings;
  settings.RS485ModbusRTU =
      ConnectorSettingsRS485ModbusRTU{.Settings = {.Speed = 9600, .SlaveID = 4}};
  // The id points to the first device and the UUID to the second, so the result shows which of
  // them decides.
  auto made = service_->CreateInstance(InstanceCreateRequestDTO{.DeviceID = addedA->ID,
                                                                .DeviceUUID = std::string("dev-b"),
                                                                .BusID = 2,
                                                                .Name = "Meter",
                                                                .ModelName = "TH-1",
                                                                .RoomID = 0,
                                                                .ConnectorType = "rs485ModbusRTU",
                                                                .ConnectorSettings = settings});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Device.DeviceName, "Thermometer");
  // The stored UUID is that of the device found by id, not the one in the request.
  EXPECT_EQ(made->DeviceUUID, std::optional<std::string>("dev-a"));
  // Room 0 is kept as a given value and does not turn into "no room".
  EXPECT_EQ(made->RoomID, std::optional<int32_t>(0));
  EXPECT_EQ(made->Configuration.ConnectorSettings, settings);
  EXPECT_FALSE(made->Configuration.Parent.has_value());
  ASSERT_EQ(made->Configuration.Variables.size(), 3u);
  EXPECT_EQ(made->Configuration.Variables.at("temp"), (InstanceConfigurationVariable{1000, 0, 0}));
  EXPECT_EQ(made->Configuration.Variables.at("tempMax"), (InstanceConfigurationVariable{0, 60, 3}));
  EXPECT_EQ(rs485_.server->requests().back().target,
            fmt::format("/api/v1/instance/{}/reload", made->ID));

  // By UUID only.
  auto byUUID = service_->CreateInstance(
      InstanceCreateRequestDTO{.DeviceUUID = std::string("dev-b"), .ConnectorType = "tcpRaw"});
  ASSERT_TRUE(byUUID);
  EXPECT_EQ(byUUID->Device.DeviceName, "Other");

  // Neither: nothing is stored.
  auto empty = service_->CreateInstance(InstanceCreateRequestDTO{.ConnectorType = "tcpRaw"});
  // A request that names no device succeeds with an instance whose id is 0, so callers have to
  // look at the id and not just at success.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, 0);
  auto all = db_->GetInstances(std::nullopt, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto missing = service_->CreateInstance(InstanceCreateRequestDTO{.DeviceID = 424242});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), storage::ErrNoRows));

  auto reports = backlog();
  // Two reports for the two stored instances; the request without a device and the one with the
  // unknown id left none.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].TemplateUUID, kTemplateUUID);
  EXPECT_EQ(reports[1].TemplateUUID, "99999999-2222-4333-8444-555555555555");
}

// "rs485Raw" has no transceiver to notify, and creation must succeed without sending a request to
// any of the three daemons.
TEST_F(InstanceServiceStoreTest, ConnectorWithoutADaemonIsCreatedAnyway) {
  auto inst = thermometer("rs485Raw");
  EXPECT_GT(inst.ID, 0);
  EXPECT_EQ(rs485_.server->requests().size() + tcp_.server->requests().size() +
                dali_.server->requests().size(),
            0u);
}

// When the connector changes, the old daemon has to let go of the instance and the new one has to
// take it up, so both get a reload notice.
TEST_F(InstanceServiceStoreTest, UpdateConfigurationAnnouncesOldAndNewConnector) {
  auto inst = thermometer("dali");
  // The creation already sent one notice to this daemon.
  const size_t daliBefore = dali_.server->requests().size();
  auto cfg = inst.Configuration;
  cfg.ActiveConnector = "tcpRaw";
  cfg.RoomID = 0;
  ASSERT_TRUE(service_->UpdateConfiguration(inst.ID, cfg));
  EXPECT_EQ(dali_.server->requests().size(), daliBefore + 1);
  ASSERT_EQ(tcp_.server->requests().size(), 1u);
  EXPECT_EQ(tcp_.server->requests()[0].target, fmt::format("/api/v1/instance/{}/reload", inst.ID));
  auto stored = db_->GetInstanceByID(inst.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Configuration.ActiveConnector, "tcpRaw");

  // The same connector: one notice.
  cfg.Name = "Renamed";
  ASSERT_TRUE(service_->UpdateConfiguration(inst.ID, cfg));
  EXPECT_EQ(tcp_.server->requests().size(), 2u);
  EXPECT_EQ(dali_.server->requests().size(), daliBefore + 1);

  // Changing the configuration of an unknown instance gives ErrNoRows.
  EXPECT_TRUE(is(service_->UpdateConfiguration(987654, cfg).error(), storage::ErrNoRows));
}

// Deleting must not depend on a daemon that can be reached: the row goes even when the notice
// cannot be delivered.
TEST_F(InstanceServiceStoreTest, DeleteWithTheDaemonStopped) {
  auto inst = thermometer("dali");
  config::Configuration stopped;
  // Nothing listens on this port, so the connection is refused.
  stopped.TransceiverDALIPort = zorian::testing::ClosedPort();
  ZorianIPCImpl deadLink(*client_, stopped, 2s);
  // Uses the same database as service_ but the dead link. It is declared after the link and
  // therefore destroyed before it.
  auto service = makeService(&deadLink);
  ASSERT_TRUE(service->DeleteInstanceByID(inst.ID));
  EXPECT_TRUE(is(db_->GetInstanceByID(inst.ID).error(), storage::ErrNoRows));
  // The second attempt finds no row, which shows that the first one did remove it.
  EXPECT_TRUE(is(service->DeleteInstanceByID(inst.ID).error(), storage::ErrNoRows));
}

// A restored instance keeps the state and template from the backup, whereas a newly created one
// starts in state 0.
TEST_F(InstanceServiceStoreTest, RestoreKeepsStateAndTemplate) {
  model::Instance backup;
  backup.ID = 77;
  backup.StateID = -2;
  backup.Device = Thermometer();
  backup.Configuration.ActiveConnector = "tcpHTTP";
  backup.Configuration.Name = "Restored";
  // The row is read back by the id returned here, not by the id in the backup.
  auto id = service_->RestoreInstance(backup);
  ASSERT_TRUE(id) << id.error().message();
  auto stored = db_->GetInstanceByID(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->StateID, -2);
  EXPECT_EQ(stored->Device, backup.Device);
  EXPECT_EQ(stored->Configuration.Name, "Restored");
  // "tcpHTTP" is served by the TCP daemon, like "tcpRaw".
  EXPECT_EQ(tcp_.server->requests().back().target, fmt::format("/api/v1/instance/{}/reload", *id));
  EXPECT_EQ(backlog().back().NewState, "CREATED");
}

// Calls the real backlog directly, without the recorder or the instance service.
TEST_F(InstanceServiceStoreTest, ReportInstanceStatusAppendsToTheBacklogUnsynced) {
  model::TemplateStateChange change;
  change.ID = 999;  // ignored: the store assigns it
  change.TemplateUUID = "aaaaaaaa-2222-4333-8444-555555555555";
  change.NewState = "ONLINE_FOR_1H";
  // The 123 ms check that the stored time keeps its fraction of a second.
  change.Timestamp = Time::FromUnix(1'750'000'000, 123'000'000);
  // Must not be taken over: a row stored as synced would be missing from backlog(), which reads
  // the unsynced ones.
  change.IsSynced = true;
  ASSERT_TRUE(backlog_->ReportInstanceStatus(change));
  auto rows = backlog();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].ID, 999);
  EXPECT_EQ(rows[0].TemplateUUID, change.TemplateUUID);
  EXPECT_EQ(rows[0].NewState, "ONLINE_FOR_1H");
  EXPECT_EQ(rows[0].Timestamp, change.Timestamp);
  EXPECT_FALSE(rows[0].IsSynced);
}

// The backlog itself hands the error back; it is the delivery pipeline that carries on in spite of
// it.
TEST_F(InstanceServiceStoreTest, ReportInstanceStatusReturnsTheStoreError) {
  ASSERT_TRUE(db_->CloseDatabase());
  model::TemplateStateChange change;
  change.TemplateUUID = "x";
  change.NewState = "CREATED";
  EXPECT_FALSE(backlog_->ReportInstanceStatus(change));
}

// ---- commands ----

TEST_F(InstanceServiceStoreTest, CommandParameterTable) {
  // A built-in template whose scene commands carry their own parameters for the DALI connector.
  auto scene = service_->CreateInstanceDALI(InstanceDALICreateRequestDTO{
      .Name = "Scenes", .BusID = 1, .DaliDeviceType = "sceneController"});
  ASSERT_TRUE(scene);
  auto thermo = thermometer("tcpRaw");
  struct Case {
    const char* name;
    int32_t instance;
    std::string command;
    // No value means "use the template's parameters", while an empty list is a real list and is
    // sent as [].
    std::optional<std::vector<Dynamic>> params;
    Daemon* daemon;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"template parameters for the active connector", scene->ID, "setScene5", std::nullopt, &dali_,
       fmt::format("/api/v1/instance/{}/command/setScene5", scene->ID), "{\"params\":[4]}"},
      {"an empty list is sent as it is", scene->ID, "setScene5", std::vector<Dynamic>{}, &dali_,
       fmt::format("/api/v1/instance/{}/command/setScene5", scene->ID), "{\"params\":[]}"},
      {"given parameters win", scene->ID, "setScene16", std::vector<Dynamic>{Dynamic(3.0)}, &dali_,
       fmt::format("/api/v1/instance/{}/command/setScene16", scene->ID), "{\"params\":[3]}"},
      {"entry of the active connector", thermo.ID, "reset", std::nullopt, &tcp_,
       fmt::format("/api/v1/instance/{}/command/reset", thermo.ID), "{\"params\":[1]}"},
      {"no entry for the active connector sends null", thermo.ID, "setpoint", std::nullopt, &tcp_,
       fmt::format("/api/v1/instance/{}/command/setpoint", thermo.ID), "{\"params\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->PerformCommand(c.instance, c.command, c.params);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
    // Creating the instances sent requests too, so the command is the last one in the list.
    auto req = c.daemon->server->requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
  }
}

// Covers an unknown command, an unknown instance, a daemon that answers with an error, and a
// connector without a daemon.
TEST_F(InstanceServiceStoreTest, CommandFailures) {
  auto thermo = thermometer("tcpRaw");
  const size_t before = tcp_.server->requests().size();
  auto unknown = service_->PerformCommand(thermo.ID, "explode", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "error: command not found");
  auto noInstance = service_->PerformCommand(987654, "reset", std::nullopt);
  ASSERT_FALSE(noInstance);
  EXPECT_TRUE(is(noInstance.error(), storage::ErrNoRows));
  // Neither of the two failures above got as far as sending a request.
  EXPECT_EQ(tcp_.server->requests().size(), before);

  // Applies from the next request on, since the server's handler reads the status anew each time.
  tcp_.status = 500;
  auto failed = service_->PerformCommand(thermo.ID, "reset", std::nullopt);
  ASSERT_FALSE(failed);
  // The code appears twice because the message gives the number and then the whole status text.
  EXPECT_EQ(failed.error().message(), "transceiver response: 500 500 Internal Server Error");
  // One request for one command, so a failed answer is not tried again.
  EXPECT_EQ(tcp_.server->requests().size(), before + 1);

  auto raw = thermometer("rs485Raw");
  EXPECT_FALSE(service_->PerformCommand(raw.ID, "reset", std::nullopt));
}

TEST_F(InstanceServiceStoreTest, SliderTable) {
  // Dimmable, so its panel has a slider in row 2.
  auto light = service_->CreateInstanceDALI(InstanceDALICreateRequestDTO{
      .Name = "Lamp", .BusID = 1, .DaliDeviceType = "device", .Dimmable = true, .Address = 5});
  ASSERT_TRUE(light);
  struct Case {
    int32_t row;
    int64_t slider;
    std::string body;  // empty: "invalid slider row"
  };
  // The light maps 0 to 100 onto 0 to 254. A slider at 33 gives 83.82, which is cut to 83 and not
  // rounded to 84. Rows 0 and 1 exist but are no sliders; -1, 3 and 1000 lie outside the three
  // rows.
  const Case cases[] = {
      {2, 50, "{\"params\":[127]}"},
      {2, 100, "{\"params\":[254]}"},
      {2, 0, "{\"params\":[0]}"},
      {2, 33, "{\"params\":[83]}"},
      {1, 50, ""},
      {0, 50, ""},
      {-1, 50, ""},
      {3, 50, ""},
      {1000, 50, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("row {} slider {}", c.row, c.slider));
    const size_t before = dali_.server->requests().size();
    auto got = service_->PerformCommandWithSlider(light->ID, "setLevel", c.row, c.slider);
    if (c.body.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrInvalidSliderRow);
      // The row is checked before anything goes to the daemon.
      EXPECT_EQ(dali_.server->requests().size(), before);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      auto req = dali_.server->requests().back();
      EXPECT_EQ(req.target, fmt::format("/api/v1/instance/{}/command/setLevel", light->ID));
      EXPECT_EQ(req.body, c.body);
    }
  }
  // With a valid row number but an unknown instance the lookup error comes back, not
  // ErrInvalidSliderRow.
  EXPECT_TRUE(
      is(service_->PerformCommandWithSlider(987654, "setLevel", 2, 1).error(), storage::ErrNoRows));
}

TEST_F(InstanceServiceStoreTest, SliderRunsTheCommandTheCallerNames) {
  auto thermo = thermometer("tcpRaw");
  // Row 2's own command is "setpoint"; the caller's "reset" is run, with
  // the mapped value 40 / 2.
  ASSERT_TRUE(service_->PerformCommandWithSlider(thermo.ID, "reset", 2, 40));
  auto req = tcp_.server->requests().back();
  EXPECT_EQ(req.target, fmt::format("/api/v1/instance/{}/command/reset", thermo.ID));
  // The mapped value also takes the place of the 1 that the template gives for "reset".
  EXPECT_EQ(req.body, "{\"params\":[20]}");
}

TEST_F(InstanceServiceStoreTest, FailingSliderExpressionSendsNothing) {
  model::Device device;
  device.UUID = "dev-bad";
  device.Template = Thermometer();
  // An unfinished expression. Creating the instance accepts it, and the failure shows when the
  // slider is moved.
  device.Template.Controllers.Panel.Rows[2].Properties.Slider->SliderToValueMapper = "_slider +";
  auto added = db_->AddDevice(device);
  ASSERT_TRUE(added);
  auto inst = service_->CreateInstance(
      InstanceCreateRequestDTO{.DeviceID = added->ID, .ConnectorType = "tcpRaw"});
  ASSERT_TRUE(inst);
  // Counted after the creation, whose reload notice went to the same daemon.
  const size_t before = tcp_.server->requests().size();
  EXPECT_FALSE(service_->PerformCommandWithSlider(inst->ID, "reset", 2, 10));
  EXPECT_EQ(tcp_.server->requests().size(), before);
}

}  // namespace
}  // namespace zorian::service
