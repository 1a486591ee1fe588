// ControllerServiceImpl over a private MariaDB database, with the fake HC2,
// the fake HC3 and the fake RIRI service, and the machine's own `ip`.

#include "core/internal/service/app/controllers/service/controller_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/hc2/fibaro_hc2_client_impl.h"
#include "core/internal/service/app/controllers/hc3/fibaro_hc3_client_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/internal/storage/sql_errors.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/errors/shared_errors.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/hc2/fake_hc2.h"
#include "test/fakes/hc3/fake_hc3.h"
#include "test/fakes/riri/fake_riri.h"
#include "test/support/captured_log.h"

namespace zorian::service::controllers {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using zorian::testing::CapturedLog;
using zorian::testing::FakeHC2;
using zorian::testing::FakeHC3;
using zorian::testing::FakeRIRI;
namespace controller_type = model::controller_type;

// The fixture writes this text to the key file that passwords_ works from, so a test can seal
// settings itself and the service can open them again.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The two ports differ so that an export using the wrong one shows up: the HC2 test looks for 9900
// in the device's port property, the HC3 test for 9901 in zorianPort.
constexpr int kHC2Port = 9900;
constexpr int kHC3Port = 9901;

// The notifications are not this class's; the tests do not use them.
class ServiceUnderTest final : public ControllerServiceImpl {
 public:
  using ControllerServiceImpl::ControllerServiceImpl;
  // Both overrides return an error and not a success, so a tested path that came to depend on a
  // notification would see a failure.
  Status NotifyInstanceVariableChange(const model::Instance&, const model::Variable&) override {
    return fail("not under test");
  }
  Status NotifyInstanceStateChange(const model::Instance&, int32_t) override {
    return fail("not under test");
  }
};

// Process id and test name are part of the path, so tests and parallel runs do not see each
// other's files. For leaf "key" and process 12, SerialNumberPrefixes gets
// ".../controller_service_12_SerialNumberPrefixes/key". Call it only while a test is current,
// which includes the construction of the fixture: current_test_info() is null otherwise.
std::string TestDir(const std::string& leaf) {
  std::string dir = ::testing::TempDir() + "controller_service_" + std::to_string(::getpid()) +
                    "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" +
                    leaf;
  // Creates the missing parents too, and an existing directory is no error, so the same leaf can
  // be asked for twice.
  std::filesystem::create_directories(dir);
  return dir;
}

// Replaces the content of an existing file. The mode is set with chmod, which the umask does not
// reduce and which also applies to a file that was there before. The finder scripts need 0700; key
// and icons do with the default.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the content is written and
  // the file closed before the mode changes and before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A missing or malformed fixture file is recorded as a test failure, but the caller still gets an
// empty template, since a function with a return value cannot use the ASSERT macros. The later
// failures of such a test are then only consequences.
DeviceTemplate MeterTemplate() {
  auto text = utils::ReadFile(std::string(ZORIAN_FIXTURE_DIR) + "/templates/rs485_meter.json");
  EXPECT_TRUE(text);
  auto t = DecodeDeviceTemplate(text ? *text : "");
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : DeviceTemplate{};
}

// The names of the elements of an HC2 virtual device, row by row.
std::vector<std::string> ElementNames(const json& device) {
  std::vector<std::string> out;
  // operator[] on a const json requires the key to exist and does not insert it, so pass a device
  // record that has "properties" and "rows".
  for (const auto& row : device["properties"]["rows"]) {
    for (const auto& e : row["elements"]) out.push_back(e["name"]);
  }
  return out;
}

// Walks the rows in the same order as ElementNames, so position n in one list belongs to position
// n in the other.
std::vector<std::string> ElementCaptions(const json& device) {
  std::vector<std::string> out;
  for (const auto& row : device["properties"]["rows"]) {
    for (const auto& e : row["elements"]) out.push_back(e["caption"]);
  }
  return out;
}

// The names of a quick app's buttons, sliders and labels, in view order.
void ComponentNames(const json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    // The type is checked before the conversion below, which would throw for a "name" that is not
    // a string.
    if (auto name = node.find("name"); name != node.end() && name->is_string()) {
      const std::string n = *name;
      // The prefix picks out the components and leaves out containers that merely have a name.
      // "label_" also covers both halves of a label row, such as label_label_2 and label_value_2.
      if (n.starts_with("button_") || n.starts_with("slider_") || n.starts_with("label_")) {
        out.push_back(n);
      }
    }
    // A node's own name is added before those of its children. The json type iterates object
    // members sorted by key, so the view order comes from the arrays, which keep theirs.
    for (const auto& [key, value] : node.items()) ComponentNames(value, out);
  } else if (node.is_array()) {
    for (const auto& value : node) ComponentNames(value, out);
  }
}

// Wires the service to the real clients, scheduler and process runner; just the far ends are
// fakes. Tests act through service_ and then check the effect from the other side, in the tables
// through db_ or in what the fakes recorded, so a wrong answer from the service cannot hide a
// wrong row.
class ControllerServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // code below would go on to dereference db_ for a database that did not come up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(hc2_.Start());
    // The serial number has to carry an accepted prefix or create() fails for an HC2. The language
    // "de" is what gives the exported meter its German captions.
    hc2_.SetInfo(
        {{"serialNumber", "HC2-000123"}, {"softVersion", "4.600"}, {"defaultLanguage", "de"}});
    // Same user name and password as the defaults of ririSettings(), so those settings are
    // accepted and a changed password is refused.
    riri_.AddAccount("meter@example.com", "riri-password");

    ControllerServiceSettings settings;
    settings.configuration.FibaroHC2ListenPort = kHC2Port;
    settings.configuration.FibaroHC3ListenPort = kHC3Port;
    settings.configuration.IconsPath = iconsPath_;
    settings.fibaroFinderScript = TestDir("scripts") + "/fibaro_finder.sh";
    // The settings object is local to SetUp, so the path is kept for the discovery test. TestDir
    // makes the directory only; there is no script until that test writes one.
    finder_ = settings.fibaroFinderScript;
    // Has to come after the base SetUp, because it dereferences db_.
    service_ = std::make_unique<ServiceUnderTest>(
        settings, ControllerServiceDeps{.dbAccessor = *db_,
                                        .fibaroHC2Client = hc2Client_,
                                        .fibaroHC3Client = hc3Client_,
                                        .ririClient = ririClient_,
                                        .ririScheduler = scheduler_,
                                        .processRunner = runner_,
                                        .passwords = passwords_});
  }

  // Goes from user to used: the scheduler with its workers first, then the service, which works on
  // db_, and the database last. Another order could leave something running on an object that is
  // already gone.
  void TearDown() override {
    scheduler_.Stop();
    service_.reset();
    AccessorTest::TearDown();
  }

  // Address and credentials are taken from the fake itself, so they match what it accepts. The
  // other parts stay at their defaults, which lets a test compare the whole settings object with
  // what the service returns.
  model::ControllerSettings hc2Settings() const {
    model::ControllerSettings s;
    s.FibaroHC2 = {hc2_.Address(), hc2_.Options().username, hc2_.Options().password};
    return s;
  }
  model::ControllerSettings hc3Settings() const {
    model::ControllerSettings s;
    s.FibaroHC3 = {hc3_.Address(), hc3_.Options().username, hc3_.Options().password};
    return s;
  }
  // Password and interval are parameters because they are what the tests vary to be refused:
  // "nope", 0 and -5. The 77 is the building id; tests change it to 78 or 5 and read the row back
  // to see whether an update was stored.
  static model::ControllerSettings ririSettings(std::string password = "riri-password",
                                                int32_t interval = 3600) {
    model::ControllerSettings s;
    s.RIRI = {"meter@example.com", std::move(password), 77, interval};
    return s;
  }
  // Whatever is not one of the two Fibaro types gets RIRI settings, an unknown type included.
  model::ControllerSettings settingsFor(const model::ControllerType& type) const {
    if (type == controller_type::FibaroHC2) return hc2Settings();
    if (type == controller_type::FibaroHC3) return hc3Settings();
    return ririSettings();
  }

  // Goes through the service, so serial check, sealing and, for RIRI, the start of a worker all
  // take place. It returns 0 after recording a failure, which is why callers that need the
  // controller check for an id above 0.
  int32_t create(const model::ControllerType& type) {
    auto id = service_->CreateController(type, "ctrl " + type, settingsFor(type));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // Reads past the service, so passwords appear as they are stored, sealed. GetController of the
  // service would return them in clear.
  model::Controller storedRow(int32_t id) {
    auto row = db_->GetController(id);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : model::Controller{};
  }

  // An icon in the store and its file in the icons directory.
  void addIcon(const std::string& uuid, const std::string& content) {
    WriteFile(iconsPath_ + "/" + uuid + ".png", content);
    // The row holds the bare file name, which is relative to the IconsPath given to the service,
    // while the file itself is written under the full path above.
    ASSERT_TRUE(db_->AddIcon(model::Icon{.UUID = uuid, .Name = uuid, .Path = uuid + ".png"}));
  }
  // The complete set the meter template needs. With one of them missing from the store the export
  // fails, and the export tests count on exactly six uploads.
  void addMeterIcons() {
    for (const char* uuid :
         {"meter-idle", "meter-active", "meter-unknown", "power-on", "power-toggle", "slider"}) {
      addIcon(uuid, std::string("png of ") + uuid);
    }
  }

  // The meter template in a room linked to controller room 41 of `controller`.
  int32_t addMeter(int32_t controller, DeviceTemplate device = MeterTemplate()) {
    // Failures here are recorded but do not stop the helper, and id 0 stands in for a row that
    // could not be added.
    auto section = db_->AddSection(model::Section{.Name = "House"});
    EXPECT_TRUE(section);
    auto room = db_->AddRoom(
        model::Room{.Name = "Hall", .SectionID = section ? static_cast<int32_t>(*section) : 0});
    EXPECT_TRUE(room);
    const auto roomId = room ? static_cast<int32_t>(*room) : 0;
    model::ControllerRoomXref link{.ControllerID = controller, .RoomID = roomId};
    // The export tests look for this number as the room of the exported device. Without the link
    // the export falls back to room 0.
    link.Params.ControllerRoomID = 41;
    EXPECT_TRUE(db_->AddControllerRoomXref(link));
    model::Instance meter;
    meter.RoomID = roomId;
    meter.Device = std::move(device);
    meter.Configuration.Name = "Meter";
    meter.Configuration.ActiveConnector = connector_type::RS485ModbusRTU;
    auto added = db_->AddInstance(meter);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->ID : 0;
  }

  // Yields an empty list when the query fails, so indexing the result is valid only where a link
  // is known to exist.
  std::vector<model::ControllerInstanceXref> links(int32_t controller) {
    auto rows = db_->GetControllerInstanceXrefsByControllerID(controller);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::ControllerInstanceXref>{};
  }

  // The order of these members matters. They are initialized from top to bottom and destroyed in
  // reverse: the HTTP clients stand before the API clients that take them, riri_ before the client
  // that asks for its URL, ririClient_ before the scheduler, and the key file before passwords_.
  // The log comes first, so it covers the lifetime of all the others.
  CapturedLog log_;
  FakeHC2 hc2_;
  FakeHC3 hc3_;
  FakeRIRI riri_;
  std::unique_ptr<httpclient::Client> http_ = httpclient::NewClient();
  // The RIRI client gets an HTTP client of its own, because it prescribes the options; the two
  // Fibaro clients share http_.
  std::unique_ptr<httpclient::Client> ririHttp_ =
      httpclient::NewClient(riri::RIRIClientImpl::HttpOptions());
  hc2::FibaroHC2ClientImpl hc2Client_{*http_};
  hc3::FibaroHC3ClientImpl hc3Client_{*http_};
  riri::RIRIClientImpl ririClient_{*ririHttp_, riri_.URL()};
  riri::RIRIScheduler scheduler_{ririClient_};
  ProcessRunnerImpl runner_;
  crypto::SecureRandom random_;
  // The initializer writes the key file as well as computing the path, so the file is in place by
  // the time passwords_ is built from it.
  std::string keyPath_ = [] {
    std::string path = TestDir("key") + "/config.key";
    WriteFile(path, kKey);
    return path;
  }();
  ControllerPasswords passwords_{keyPath_, random_};
  std::string iconsPath_ = TestDir("icons");
  std::string finder_;
  std::unique_ptr<ServiceUnderTest> service_;
};

TEST_F(ControllerServiceTest, FibaroControllersAreStoredWithTheirOwnPartAndASealedPassword) {
  // SetUp gives serial and language to the HC2 alone, so the HC3 gets them here, before create()
  // checks its prefix.
  hc3_.SetInfo(
      {{"serialNumber", "HC3-00012345"}, {"softVersion", "5.1"}, {"defaultLanguage", "pl"}});
  for (const auto& type : {controller_type::FibaroHC2, controller_type::FibaroHC3}) {
    SCOPED_TRACE(type);
    const int32_t id = create(type);
    ASSERT_GT(id, 0);
    auto row = storedRow(id);
    EXPECT_EQ(row.Type, type);
    EXPECT_EQ(row.Name, "ctrl " + type);
    const auto clear = settingsFor(type);
    // Each type fills its own part of settings and info and must leave the other type's part equal
    // to a default object. Values copied into both parts would pass the positive checks and fail
    // these.
    if (type == controller_type::FibaroHC2) {
      EXPECT_EQ(row.Settings.FibaroHC3, model::ControllerFibaroHC3Settings{});
      EXPECT_EQ(row.Settings.FibaroHC2.IPAddress, hc2_.Address());
      // The stored password only has to differ from the clear one here; that it can be opened
      // again is shown by the comparison with GetController below.
      EXPECT_NE(row.Settings.FibaroHC2.Password, clear.FibaroHC2.Password);
      EXPECT_EQ(row.Info.FibaroHC2.SerialNumber, "HC2-000123");
      EXPECT_EQ(row.Info.FibaroHC2.DefaultLanguage, "de");
      EXPECT_EQ(row.Info.FibaroHC3, model::ControllerFibaroHC3Info{});
    } else {
      EXPECT_EQ(row.Settings.FibaroHC2, model::ControllerFibaroHC2Settings{});
      EXPECT_NE(row.Settings.FibaroHC3.Password, clear.FibaroHC3.Password);
      EXPECT_EQ(row.Info.FibaroHC3.SerialNumber, "HC3-00012345");
      EXPECT_EQ(row.Info.FibaroHC2, model::ControllerFibaroHC2Info{});
    }
    EXPECT_EQ(row.Settings.RIRI, model::ControllerRIRISettings{});
    // The service hands the password back in clear.
    auto read = service_->GetController(id);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->Settings, clear);

    // Removal is part of the check for both types and also empties the table before the next
    // round.
    ASSERT_TRUE(service_->RemoveController(id));
    EXPECT_TRUE(is(db_->GetController(id).error(), storage::ErrNoRows));
  }
}

// The cases pin down which prefixes count. The first three characters decide and case matters: an
// HC2 must report "HC2" or "HCL", an HC3 "HC3" or "YH" followed by one more character, so "YH-7"
// and "YHX" pass while "YH" is too short. The error quotes at most those three characters: "HC3-1"
// is reported as "HC3", "H" as "H", and an empty serial leaves nothing after the colon.
TEST_F(ControllerServiceTest, SerialNumberPrefixes) {
  struct Case {
    model::ControllerType type;
    std::string serial;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {controller_type::FibaroHC2, "HC2-000123", ""},
      {controller_type::FibaroHC2, "HCL-42", ""},
      {controller_type::FibaroHC2, "HC3-1", "invalid controller version: HC3"},
      {controller_type::FibaroHC2, "hc2-1", "invalid controller version: hc2"},
      {controller_type::FibaroHC2, "H", "invalid controller version: H"},
      {controller_type::FibaroHC2, "", "invalid controller version: "},
      {controller_type::FibaroHC3, "HC3-00012345", ""},
      {controller_type::FibaroHC3, "YH-7", ""},
      {controller_type::FibaroHC3, "YHX", ""},
      {controller_type::FibaroHC3, "YH", "invalid controller version: YH"},
      {controller_type::FibaroHC3, "HC2-1", "invalid controller version: HC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.serial);
    // Both fakes report the case's serial, so it does not matter here which one the type will ask.
    hc2_.SetInfo({{"serialNumber", c.serial}, {"defaultLanguage", "en"}});
    hc3_.SetInfo({{"serialNumber", c.serial}, {"defaultLanguage", "en"}});
    // Accepted controllers stay in the table from case to case, so a refusal is judged by an
    // unchanged count and not by an empty table.
    auto before = db_->GetControllers();
    ASSERT_TRUE(before);
    auto id = service_->CreateController(c.type, "x", settingsFor(c.type));
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      // The fakes still report the same serial, so an update has to accept what creation accepted.
      ASSERT_TRUE(service_->UpdateController(*id, c.type, "y", settingsFor(c.type)));
      EXPECT_EQ(storedRow(*id).Name, "y");
      continue;
    }
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(db_->GetControllers()->size(), before->size());
  }
}

TEST_F(ControllerServiceTest, UnknownTypesAreRefusedEverywhere) {
  // Type names have to match exactly; one that differs in its spelling is as unknown as any other
  // word.
  const std::string type = "fibaro-HC2";
  auto created = service_->CreateController(type, "x", hc2Settings());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "unsupported controller type: fibaro-HC2");
  auto info = service_->GetControllerInfo(type, hc2Settings());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "unsupported controller type: fibaro-HC2");
  // The type is checked before the controller is contacted, although the settings given are valid
  // for the HC2.
  EXPECT_TRUE(hc2_.Requests().empty());

  // Added through db_, because the service would refuse to create it. This is how update, removal
  // and export get to meet a row of unknown type.
  auto id = db_->AddController(model::Controller{.Type = "zwave", .Name = "z"});
  ASSERT_TRUE(id);
  auto updated = service_->UpdateController(*id, "zwave", "z2", {});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "unsupported controller type: zwave");
  auto removed = service_->RemoveController(*id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "unsupported controller type: zwave");
  // Neither the refused update nor the refused removal has touched the row.
  EXPECT_EQ(storedRow(*id).Name, "z");
  // addMeter runs before the call, so instance and room link exist and the type is what remains to
  // be refused. The message of export and room synchronization does not name the type.
  auto exported = service_->CreateDeviceForInstance(*id, addMeter(*id), {});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "unsupported controller type");
  // RIRI is a known type for the other operations but has no rooms to read, so synchronization
  // refuses it like an unknown one.
  auto synced = service_->SynchronizeRooms(create(controller_type::RIRI));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "unsupported controller type");
}

TEST_F(ControllerServiceTest, ControllerInfoKeepsTheClientsErrorsByIdentity) {
  auto hc2 = service_->GetControllerInfo(controller_type::FibaroHC2, hc2Settings());
  ASSERT_TRUE(hc2) << hc2.error().message();
  EXPECT_EQ(hc2->FibaroHC2.SerialNumber, "HC2-000123");
  EXPECT_EQ(hc2->FibaroHC3, model::ControllerFibaroHC3Info{});

  auto wrong = hc2Settings();
  wrong.FibaroHC2.Password = "wrong";
  auto refused = service_->GetControllerInfo(controller_type::FibaroHC2, wrong);
  ASSERT_FALSE(refused);
  // The plain comparison requires the very error value, so GetControllerInfo has to pass the
  // client's error on without wrapping it. CreateController does add text, as the "cannot connect
  // to RIRI: " case of the lifecycle test shows.
  EXPECT_TRUE(refused.error() == ErrControllerAuthorizationError);

  // Stopping the fake separates an unreachable controller from one that rejects the login. Nothing
  // after this needs the HC2.
  hc2_.Stop();
  auto gone = service_->GetControllerInfo(controller_type::FibaroHC2, hc2Settings());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error() == ErrControllerConnectionError);

  // No serial check here.
  hc3_.SetInfo({{"serialNumber", "Z"}});
  // CreateController would refuse the serial "Z"; asking for the info just reports what the
  // controller says.
  EXPECT_TRUE(service_->GetControllerInfo(controller_type::FibaroHC3, hc3Settings()));

  auto riri = service_->GetControllerInfo(controller_type::RIRI, ririSettings());
  ASSERT_TRUE(riri) << riri.error().message();
  // Success means that the account was accepted. RIRI has no serial or language to report, so the
  // info stays empty.
  EXPECT_EQ(*riri, model::ControllerInfo{});
  auto badAccount = service_->GetControllerInfo(controller_type::RIRI, ririSettings("nope"));
  ASSERT_FALSE(badAccount);
  EXPECT_TRUE(badAccount.error() == ErrControllerAuthorizationError);
}

TEST_F(ControllerServiceTest, RIRIControllerLifecycle) {
  // Refused settings store nothing and start no worker.
  struct Refused {
    model::ControllerSettings settings;
    std::string error;
  };
  // The first entry fails at the login; the other two have valid credentials and fail on the
  // interval, which has to be above zero.
  const Refused refused[] = {
      {ririSettings("nope"), "cannot connect to RIRI: controller authorization error"},
      {ririSettings("riri-password", 0), "invalid RIRI interval: 0"},
      {ririSettings("riri-password", -5), "invalid RIRI interval: -5"},
  };
  for (const auto& r : refused) {
    auto id = service_->CreateController(controller_type::RIRI, "meter", r.settings);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), r.error);
  }
  EXPECT_TRUE(db_->GetControllers()->empty());

  const int32_t id = create(controller_type::RIRI);
  ASSERT_GT(id, 0);
  auto row = storedRow(id);
  EXPECT_EQ(row.Settings.FibaroHC2, model::ControllerFibaroHC2Settings{});
  EXPECT_EQ(row.Settings.RIRI.Username, "meter@example.com");
  EXPECT_NE(row.Settings.RIRI.Password, "riri-password");
  EXPECT_EQ(row.Info, model::ControllerInfo{});
  // The worker runs: a second one for the id is refused.
  EXPECT_FALSE(scheduler_.SpawnController(id, ririSettings().RIRI));

  // Exported instances are bindings only; a second export replaces them.
  const int32_t meter = addMeter(id);
  ControllerDeviceParams params;
  params.RIRIValuesMap["meterReading"] = {"energy", ""};
  ASSERT_TRUE(service_->CreateDeviceForInstance(id, meter, params));
  // Emptied so that the second export carries "power" alone. If exports were merged,
  // "meterReading" would survive and the comparison of the maps below would fail.
  params.RIRIValuesMap.clear();
  params.RIRIValuesMap["power"] = {"power", "_power/1000"};
  ASSERT_TRUE(service_->CreateDeviceForInstance(id, meter, params));
  auto exported = links(id);
  ASSERT_EQ(exported.size(), 1u);
  // Nothing is created at RIRI, so there is no device id to keep and the field stays 0; the value
  // map carries the binding.
  EXPECT_EQ(exported[0].Params.ControllerDeviceID, 0);
  EXPECT_EQ(exported[0].Params.ValuesMap, params.RIRIValuesMap);

  // An update reaches the worker, which posts at once.
  auto changed = ririSettings();
  changed.RIRI.BuildingID = 78;
  // Works because the worker started by create() is still running. Without one the update is
  // refused, as the next test shows.
  ASSERT_TRUE(service_->UpdateController(id, controller_type::RIRI, "meter 2", changed));
  EXPECT_TRUE(riri_.WaitForFrames(1));
  EXPECT_EQ(storedRow(id).Name, "meter 2");
  EXPECT_EQ(storedRow(id).Settings.RIRI.BuildingID, 78);

  ASSERT_TRUE(service_->RemoveController(id));
  EXPECT_TRUE(is(db_->GetController(id).error(), storage::ErrNoRows));
  EXPECT_TRUE(links(id).empty());
  // Taken after the removal, so the comparison below concerns only what is posted from here on and
  // not frames from the earlier update.
  const size_t frames = riri_.Frames().size();
  // The worker is gone: settings have nowhere to go, nothing more is posted.
  EXPECT_FALSE(scheduler_.UpdateControllerConfig(id, changed.RIRI));
  EXPECT_EQ(riri_.Frames().size(), frames);
}

// The row goes in through db_, which bypasses the start of a worker. The update then fails as a
// whole: both the name and the building id keep their old values, so row and worker cannot drift
// apart.
TEST_F(ControllerServiceTest, UpdatingARIRIControllerWithoutWorkerLeavesTheRow) {
  // Sealed with the service's own key, so that an unreadable password cannot be the cause of the
  // failed update.
  auto sealed = passwords_.Seal(ririSettings());
  ASSERT_TRUE(sealed);
  auto id = db_->AddController(
      model::Controller{.Type = controller_type::RIRI, .Name = "idle", .Settings = *sealed});
  ASSERT_TRUE(id);
  auto changed = ririSettings();
  changed.RIRI.BuildingID = 5;
  EXPECT_FALSE(service_->UpdateController(*id, controller_type::RIRI, "busy", changed));
  EXPECT_EQ(storedRow(*id).Name, "idle");
  EXPECT_EQ(storedRow(*id).Settings.RIRI.BuildingID, 77);
}

TEST_F(ControllerServiceTest, InitSchedulersStartsAWorkerPerReadableRIRIRow) {
  // An HC2 row stands among the RIRI rows to show that other types get no worker.
  const int32_t hc2 = create(controller_type::FibaroHC2);
  auto sealed = passwords_.Seal(ririSettings());
  ASSERT_TRUE(sealed);
  auto first = db_->AddController(
      model::Controller{.Type = controller_type::RIRI, .Name = "a", .Settings = *sealed});
  auto broken = ririSettings();
  broken.RIRI.Password = "00ff";  // not something this key sealed
  auto second = db_->AddController(
      model::Controller{.Type = controller_type::RIRI, .Name = "b", .Settings = broken});
  // Comes after the unreadable row, so its worker proves that the run goes on past the failure.
  auto third = db_->AddController(
      model::Controller{.Type = controller_type::RIRI, .Name = "c", .Settings = *sealed});
  ASSERT_TRUE(first && second && third);

  // Succeeds although one row cannot be read; that row costs a log entry and its own worker,
  // nothing more.
  ASSERT_TRUE(service_->InitSchedulers());
  // SpawnController serves as the probe: it refuses an id that already has a worker, so a failure
  // means one is running and a success means there was none. A successful probe starts a worker
  // itself and therefore works once per id.
  EXPECT_FALSE(scheduler_.SpawnController(*first, ririSettings().RIRI));
  EXPECT_FALSE(scheduler_.SpawnController(*third, ririSettings().RIRI));
  EXPECT_TRUE(scheduler_.SpawnController(*second, ririSettings().RIRI));
  EXPECT_TRUE(scheduler_.SpawnController(hc2, ririSettings().RIRI));
  EXPECT_EQ(log_.Count(fmt::format("error spawning controller {}: cannot decrypt the password "
                                   "of controller {}",
                                   *second, *second)),
            1);
  // The failure is logged without giving away the clear password of the rows that could be read.
  EXPECT_EQ(log_.Text().find("riri-password"), std::string::npos);

  // The same row makes the readers fail, naming it.
  auto all = service_->GetControllers();
  // The list is all or nothing: one unreadable password fails the whole call, unlike
  // InitSchedulers, which skips the row.
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().message(),
              ::testing::HasSubstr(fmt::format("password of controller {}", *second)));
}

// The result is the gateway's own address on the route to the controller, the one exported devices
// are told to call back. Text that is not an address gives an empty string and not an error.
TEST_F(ControllerServiceTest, GatewayAddressFromIpRoute) {
  struct Case {
    std::string controller;
    std::string gateway;
  };
  const Case cases[] = {
      {hc2_.Address(), "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"1.2.3.4; reboot", ""},
      {"$(touch /tmp/zorian-ip-probe)", ""},
      {"", ""},
      {"not an address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    auto address = service_->getRelativeZorianAddress(c.controller);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(*address, c.gateway);
  }
  // Had the "$(touch ...)" case been expanded by a shell, the file would exist.
  EXPECT_FALSE(std::filesystem::exists("/tmp/zorian-ip-probe"));
}

// A line counts when it has exactly four fields separated by single spaces: prefix, serial, a
// field that is ignored, and address. Of the ten lines four remain. Dropped are "YHX", the line
// with a fifth field, the one with two spaces, the one with three fields, the unknown "ZW5" and
// the blank line. "YH-" is matched literally here, while the serial check of an HC3 also takes
// "YHX".
TEST_F(ControllerServiceTest, DiscoveryKeepsTheFourPrefixes) {
  // The shell's printf repeats its format for each argument, so every quoted string becomes one
  // line of output.
  WriteFile(finder_,
            "printf '%s\\n' 'HC2 SN-1 x 192.168.1.20' 'HCL SN-2 x 192.168.1.21' "
            "'HC3 SN-3 x 192.168.1.22' 'YH- SN-4 x 192.168.1.23' 'YHX SN-5 x 192.168.1.24' "
            "'HC2 SN-6 x 192.168.1.25 extra' 'HC2  SN-7 x 192.168.1.26' 'HC2 SN-8 192.168.1.27' "
            "'ZW5 SN-9 x 192.168.1.28' ''\n",
            0700);
  // The types passed in do not narrow the result: asking for RIRI still returns the Fibaro
  // controllers.
  auto found = service_->DiscoverControllers({controller_type::RIRI});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(
      *found,
      ElementsAre(
          DiscoveredController{controller_type::FibaroHC2, "fibaro-hc2", "SN-1", "192.168.1.20"},
          DiscoveredController{controller_type::FibaroHC2, "fibaro-hcl", "SN-2", "192.168.1.21"},
          DiscoveredController{controller_type::FibaroHC3, "fibaro-hc3", "SN-3", "192.168.1.22"},
          DiscoveredController{controller_type::FibaroHC3, "fibaro-hc3l", "SN-4", "192.168.1.23"}));

  // A script that prints nothing but succeeds means that nothing was found, which is not an error.
  WriteFile(finder_, "true\n", 0700);
  auto none = service_->DiscoverControllers({});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // The exit status outweighs the output: the valid line printed before the failure is discarded.
  WriteFile(finder_, "echo 'HC2 SN-1 x 192.168.1.20'; exit 3\n", 0700);
  auto failing = service_->DiscoverControllers({});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "exit status 3");

  std::filesystem::remove(finder_);
  // A missing script is reported as an error, so it can be told apart from an empty result.
  EXPECT_FALSE(service_->DiscoverControllers({}));
}

TEST_F(ControllerServiceTest, HC2ExportOfTheMeter) {
  addMeterIcons();
  const int32_t hc2 = create(controller_type::FibaroHC2);
  const int32_t meter = addMeter(hc2);
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc2, meter, {}));

  auto exported = links(hc2);
  ASSERT_EQ(exported.size(), 1u);
  // The id given by the controller is kept in the link. Removal and the names of the global
  // variables depend on it.
  const int32_t device = exported[0].Params.ControllerDeviceID;
  ASSERT_GT(device, 0);
  auto record = hc2_.Device(device);
  ASSERT_TRUE(record);
  const json& d = *record;
  EXPECT_EQ(d["name"], "Meter");
  EXPECT_EQ(d["roomID"], 41);
  EXPECT_EQ(d["properties"]["ip"], "127.0.0.1");
  EXPECT_EQ(d["properties"]["port"], kHC2Port);
  // Rows in panel order, captions in the controller's language.
  EXPECT_THAT(ElementNames(d), ElementsAre("Element0a0", "Element0a1", "Element1", "Element2"));
  // "de" from SetUp selects these texts from the template; the names above do not depend on the
  // language.
  EXPECT_THAT(ElementCaptions(d), ElementsAre("Ein", "Umschalten", "Grenze", "Leistung"));

  // Each icon once, and linked.
  EXPECT_EQ(hc2_.Icons().size(), 6u);
  auto iconLinks = db_->GetControllerIconXrefsByControllerID(hc2);
  ASSERT_TRUE(iconLinks);
  EXPECT_EQ(iconLinks->size(), 6u);
  auto idle = db_->GetControllerIconXref(hc2, "meter-idle");
  ASSERT_TRUE(idle);
  // The device refers to an icon by the number the controller gave it, not by the UUID of the
  // store, so the upload has to come before the device is built.
  EXPECT_EQ(d["properties"]["deviceIcon"], idle->Params.ControllerIconID);
  auto buttonIcon = db_->GetControllerIconXref(hc2, "power-on");
  ASSERT_TRUE(buttonIcon);
  EXPECT_EQ(d["properties"]["rows"][0]["elements"][0]["buttonIcon"],
            buttonIcon->Params.ControllerIconID);

  std::vector<std::string> variables;
  for (const auto& [name, value] : hc2_.GlobalVariables()) variables.push_back(name);
  // The names contain the device id, so they are known only once the device exists: for device 7
  // the power value is "zo_7_power". The id also keeps the variables of two exported meters apart.
  const std::string prefix = "zo_" + std::to_string(device) + "_";
  EXPECT_THAT(variables, ElementsAre(prefix + "energy", prefix + "power", prefix + "relay",
                                     prefix + "voltage"));

  // A second export while the device exists is refused.
  auto again = service_->CreateDeviceForInstance(hc2, meter, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "device already exists");

  // Withdrawn: device, variables and link go; icon and room links stay.
  ASSERT_TRUE(service_->RemoveDeviceForInstance(hc2, meter));
  EXPECT_FALSE(hc2_.Device(device));
  EXPECT_TRUE(hc2_.GlobalVariables().empty());
  EXPECT_TRUE(links(hc2).empty());
  EXPECT_EQ(db_->GetControllerIconXrefsByControllerID(hc2)->size(), 6u);
  // The link is what identifies an exported instance, so a second withdrawal finds no row and
  // returns that error.
  auto missing = service_->RemoveDeviceForInstance(hc2, meter);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), storage::ErrNoRows));

  // Exported again: the known icons are not uploaded a second time.
  hc2_.ClearRequests();
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc2, meter, {}));
  // The icon links outlived the withdrawal, so the export finds the controller's icon numbers
  // there. Six and not twelve shows that it used them.
  EXPECT_EQ(hc2_.Icons().size(), 6u);
}

// Names carry the index of the row in the template's panel, not a running count of exported rows.
// With a row inserted at index 1 that exports nothing, the slider moves from Element1 to Element2
// and the label from Element2 to Element3, and the name Element1 is left out.
TEST_F(ControllerServiceTest, RowsKeepTheirPanelIndexPastARowExportingNothing) {
  addMeterIcons();
  auto device = MeterTemplate();
  auto& rows = device.Controllers.Panel.Rows;
  DeviceControllerPanelRow numberInput;
  numberInput.Type = "numberInput";
  // Index 1 lies between the button row and the slider row, so rows on both sides of the gap are
  // checked.
  rows.insert(rows.begin() + 1, numberInput);
  const int32_t hc2 = create(controller_type::FibaroHC2);
  const int32_t meter = addMeter(hc2, device);
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc2, meter, {}));
  auto record = hc2_.Device(links(hc2)[0].Params.ControllerDeviceID);
  ASSERT_TRUE(record);
  EXPECT_THAT(ElementNames(*record),
              ElementsAre("Element0a0", "Element0a1", "Element2", "Element3"));
}

TEST_F(ControllerServiceTest, HC2ExportFailures) {
  const int32_t hc2 = create(controller_type::FibaroHC2);
  // An icon missing in the store: nothing is created on the controller.
  addIcon("meter-idle", "idle");
  const int32_t meter = addMeter(hc2);
  // Forgets the requests made by create(), so that the check for an empty list below is about the
  // export alone.
  hc2_.ClearRequests();
  auto missingIcon = service_->CreateDeviceForInstance(hc2, meter, {});
  ASSERT_FALSE(missingIcon);
  EXPECT_THAT(
      missingIcon.error().message(),
      ::testing::StartsWith("controller: create device: error retreiving icon meter-active: "));
  // The icons are looked up in the store before the first upload, so even "meter-idle", which is
  // present, was not sent.
  EXPECT_TRUE(hc2_.Requests().empty());
  EXPECT_TRUE(links(hc2).empty());

  // The controller refuses the upload.
  for (const char* uuid : {"meter-active", "meter-unknown", "power-on", "power-toggle", "slider"}) {
    // Completes the set begun with "meter-idle", so the next failure can only come from the
    // controller.
    addIcon(uuid, uuid);
  }
  hc2_.Fail("POST", "/api/icons", {zorian::testing::FakeHC2Fault::Kind::Status, 500, "full"});
  auto upload = service_->CreateDeviceForInstance(hc2, meter, {});
  ASSERT_FALSE(upload);
  EXPECT_THAT(upload.error().message(),
              ::testing::StartsWith("controller: create device: error uploading icon to HC2: "));
  // Icons are uploaded before the device is created, so a refused upload leaves no half-built
  // device behind.
  EXPECT_TRUE(hc2_.DeviceIDs().empty());
  EXPECT_EQ(log_.Count("Could not upload icon"), 1);
  hc2_.ClearFaults();

  // A refused device removal keeps the link and the variables.
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc2, meter, {}));
  const int32_t device = links(hc2)[0].Params.ControllerDeviceID;
  // The fault stays in place to the end of the test, so RemoveController below runs into the same
  // refusal.
  hc2_.Fail("DELETE", "/api/virtualDevices/" + std::to_string(device),
            {zorian::testing::FakeHC2Fault::Kind::Status, 500, "no"});
  EXPECT_FALSE(service_->RemoveDeviceForInstance(hc2, meter));
  // With link and variables kept, the instance still counts as exported and the withdrawal can be
  // tried again.
  EXPECT_EQ(links(hc2).size(), 1u);
  EXPECT_EQ(hc2_.GlobalVariables().size(), 4u);

  // Removing the controller goes on past the refusal and leaves no link.
  model::ControllerSectionXref section{.ControllerID = hc2, .SectionID = 1};
  // The export and addMeter have already produced icon, instance and room links. This adds the one
  // kind still missing, so that the removal is checked for all four.
  ASSERT_TRUE(db_->AddControllerSectionXref(section));
  ASSERT_TRUE(service_->RemoveController(hc2));
  // The id in the message is that of the instance, not the device id on the controller.
  EXPECT_EQ(log_.Count(fmt::format("error removing FIBAROHC2 device {}", meter)), 1);
  EXPECT_TRUE(links(hc2).empty());
  EXPECT_TRUE(db_->GetControllerIconXrefsByControllerID(hc2)->empty());
  EXPECT_TRUE(db_->GetControllerRoomXrefsByControllerID(hc2)->empty());
  EXPECT_TRUE(db_->GetControllerSectionXrefsByControllerID(hc2)->empty());
  EXPECT_TRUE(is(db_->GetController(hc2).error(), storage::ErrNoRows));
}

TEST_F(ControllerServiceTest, HC3ExportOfTheMeter) {
  addMeterIcons();
  // Has to come before create(), which reads the serial number and stores the language.
  hc3_.SetInfo({{"serialNumber", "HC3-00012345"}, {"defaultLanguage", "en"}});
  const int32_t hc3 = create(controller_type::FibaroHC3);
  const int32_t meter = addMeter(hc3);
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc3, meter, {}));

  auto exported = links(hc3);
  ASSERT_EQ(exported.size(), 1u);
  const int32_t app = exported[0].Params.ControllerDeviceID;
  ASSERT_GT(app, 0);
  json record = hc3_.QuickApp(app);
  EXPECT_EQ(record["name"], "Meter");
  EXPECT_EQ(record["roomId"], 41);
  std::vector<std::string> names;
  // The number after the type is the panel row, and buttons add their position in it. A slider row
  // yields a label and the slider, a label row a caption and a value.
  ComponentNames(record["initialProperties"]["viewLayout"], names);
  EXPECT_THAT(names, ElementsAre("button_0_0", "button_0_1", "slider_label_1", "slider_1",
                                 "label_label_2", "label_value_2"));
  // Turns the list of name and value pairs into a lookup. A variable missing from the list reads
  // as null and fails its comparison below.
  std::map<std::string, json> variables;
  for (const auto& v : record["initialProperties"]["quickAppVariables"]) {
    variables[v["name"]] = v["value"];
  }
  EXPECT_EQ(variables["zorianIP"], "127.0.0.1");
  EXPECT_EQ(variables["zorianPort"], kHC3Port);
  EXPECT_EQ(variables["zorianInstanceId"], meter);
  EXPECT_EQ(hc3_.IconIDs().size(), 6u);
  for (const char* name : {"energy", "power", "relay", "voltage"}) {
    EXPECT_TRUE(hc3_.GlobalVariable(fmt::format("zo_{}_{}", app, name))) << name;
  }

  auto again = service_->CreateDeviceForInstance(hc3, meter, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "device already exists");

  // The instance is not withdrawn first: removing the controller also removes the quick app, its
  // variables and the links.
  ASSERT_TRUE(service_->RemoveController(hc3));
  EXPECT_TRUE(hc3_.QuickAppIDs().empty());
  EXPECT_FALSE(hc3_.GlobalVariable(fmt::format("zo_{}_power", app)));
  EXPECT_TRUE(links(hc3).empty());
  EXPECT_TRUE(db_->GetControllerIconXrefsByControllerID(hc3)->empty());
}

TEST_F(ControllerServiceTest, InstanceWithoutRoomLinkGoesToRoomZero) {
  addMeterIcons();
  const int32_t hc2 = create(controller_type::FibaroHC2);
  const int32_t meter = addMeter(hc2);
  // Undoes the room link made by addMeter; the instance itself stays in its gateway room.
  ASSERT_TRUE(db_->DeleteControllerRoomXrefs(hc2));
  ASSERT_TRUE(service_->CreateDeviceForInstance(hc2, meter, {}));
  auto record = hc2_.Device(links(hc2)[0].Params.ControllerDeviceID);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["roomID"], 0);
  // A missing link is no error: the export succeeds and leaves one log entry, which names the
  // controller by id.
  EXPECT_EQ(log_.Count(fmt::format("room do not exist in fibaro: {}", hc2)), 1);
}

TEST_F(ControllerServiceTest, SynchronizeRooms) {
  hc2_.SetSections(json::array({{{"id", 1}, {"name", "Ground"}, {"sortOrder", 1}},
                                {{"id", 2}, {"name", "Upstairs"}, {"sortOrder", 2}}}));
  // The attic refers to section 9, which the controller does not list; such a room is imported
  // with section 0 and still gets its link.
  hc2_.SetRooms(json::array({{{"id", 10}, {"name", "Kitchen"}, {"sectionID", 1}},
                             {{"id", 11}, {"name", "Bedroom"}, {"sectionID", 2}},
                             {{"id", 12}, {"name", "Attic"}, {"sectionID", 9}}}));
  const int32_t hc2 = create(controller_type::FibaroHC2);
  ASSERT_TRUE(service_->SynchronizeRooms(hc2));

  // Finds rows by name, because the ids are assigned by the database. A missing name is recorded
  // as a failure and gives an empty section.
  auto sectionOf = [&](const std::string& name) {
    auto all = db_->GetSections();
    EXPECT_TRUE(all);
    for (const auto& s : *all) {
      if (s.Name == name) return s;
    }
    ADD_FAILURE() << "no section " << name;
    return model::Section{};
  };
  auto roomOf = [&](const std::string& name) {
    auto all = db_->GetRooms();
    EXPECT_TRUE(all);
    for (const auto& r : *all) {
      if (r.Name == name) return r;
    }
    ADD_FAILURE() << "no room " << name;
    return model::Room{};
  };
  EXPECT_FALSE(sectionOf("Ground").IsLocal);
  // The controller's section number 1 is translated into the id of the gateway's own section
  // through the link.
  EXPECT_EQ(roomOf("Kitchen").SectionID, sectionOf("Ground").ID);
  EXPECT_EQ(roomOf("Bedroom").SectionID, sectionOf("Upstairs").ID);
  EXPECT_EQ(roomOf("Attic").SectionID, 0);
  EXPECT_EQ(db_->GetControllerSectionXrefsByControllerID(hc2)->size(), 2u);
  EXPECT_EQ(db_->GetControllerRoomXrefsByControllerID(hc2)->size(), 3u);

  // Nothing changed on the controller: nothing is written.
  const auto sections = *db_->GetSections();
  const auto rooms = *db_->GetRooms();
  ASSERT_TRUE(service_->SynchronizeRooms(hc2));
  EXPECT_EQ(*db_->GetSections(), sections);
  EXPECT_EQ(*db_->GetRooms(), rooms);
  EXPECT_EQ(db_->GetControllerSectionXrefsByControllerID(hc2)->size(), 2u);
  EXPECT_EQ(db_->GetControllerRoomXrefsByControllerID(hc2)->size(), 3u);

  // Renamed on the controller; the kitchen moved upstairs; the attic deleted.
  hc2_.SetSections(json::array({{{"id", 1}, {"name", "Ground floor"}, {"sortOrder", 1}},
                                {{"id", 2}, {"name", "Upstairs"}, {"sortOrder", 2}}}));
  // The two rooms show what triggers a write. The kitchen changes name and section, and both are
  // taken over. The bedroom changes its section only, from 2 to 1, and with an unchanged name it
  // is left as it was.
  hc2_.SetRooms(json::array({{{"id", 10}, {"name", "Cooking"}, {"sectionID", 2}},
                             {{"id", 11}, {"name", "Bedroom"}, {"sectionID", 1}}}));
  // Both ids are read before the run, because afterwards the old names can no longer be found.
  const int32_t kitchen = roomOf("Kitchen").ID;
  const int32_t ground = sectionOf("Ground").ID;
  ASSERT_TRUE(service_->SynchronizeRooms(hc2));
  // The same id under a new name shows that rows are matched through the controller's id in the
  // link. Matching by name would have added a second section.
  EXPECT_EQ(sectionOf("Ground floor").ID, ground);
  EXPECT_EQ(roomOf("Cooking").ID, kitchen);
  EXPECT_EQ(roomOf("Cooking").SectionID, sectionOf("Upstairs").ID);
  // Same name: not written, so it keeps its gateway section.
  EXPECT_EQ(roomOf("Bedroom").SectionID, sectionOf("Upstairs").ID);
  // A room that has gone from the controller is kept in the gateway.
  EXPECT_EQ(roomOf("Attic").SectionID, 0);
  EXPECT_EQ(db_->GetRooms()->size(), rooms.size());

  // A failing read ends the run before anything is written.
  hc2_.Fail("GET", "/api/rooms", {zorian::testing::FakeHC2Fault::Kind::Garbage});
  hc2_.SetSections(json::array({{{"id", 3}, {"name", "Garden"}, {"sortOrder", 3}}}));
  EXPECT_FALSE(service_->SynchronizeRooms(hc2));
  EXPECT_EQ(db_->GetSections()->size(), sections.size());
}

TEST_F(ControllerServiceTest, RestoresWriteOneLinkEach) {
  // No controller, instance or room is added first: the restore calls take the ids as given and
  // write the link alone.
  ASSERT_TRUE(service_->RestoreControllerIcon(4, "icon-a", 17));
  model::ControllerInstanceXrefRIRIParams riri;
  riri.ValuesMap["power"] = {"power", ""};
  ASSERT_TRUE(service_->RestoreControllerInstance(4, 9, 0, riri));
  // The same instance 9 at a second controller makes a row of its own, so controller 4 still has
  // exactly one below.
  ASSERT_TRUE(service_->RestoreControllerInstance(5, 9, 33, {}));
  ASSERT_TRUE(service_->RestoreControllerRoom(4, 2, 41));
  ASSERT_TRUE(service_->RestoreControllerSection(4, 3, 51));

  auto icons = service_->GetControllerIconXrefByControllerID(4);
  ASSERT_TRUE(icons);
  ASSERT_EQ(icons->size(), 1u);
  EXPECT_EQ((*icons)[0].Params.ControllerIconID, 17);
  auto instances = service_->GetControllerInstanceXrefByControllerID(4);
  ASSERT_TRUE(instances);
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].Params.ValuesMap, riri.ValuesMap);
  EXPECT_EQ(links(5)[0].Params.ControllerDeviceID, 33);
  EXPECT_EQ((*service_->GetControllerRoomXrefByControllerID(4))[0].Params.ControllerRoomID, 41);
  EXPECT_EQ((*service_->GetControllerSectionXrefByControllerID(4))[0].Params.ControllerSectionID,
            51);
}

TEST_F(ControllerServiceTest, WithoutTheConfigurationKeyNothingIsStored) {
  // The file was there when passwords_ was built, so the failure below shows that it is read when
  // a password is sealed.
  std::filesystem::remove(keyPath_);
  auto id = service_->CreateController(controller_type::FibaroHC2, "x", hc2Settings());
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), ::testing::StartsWith("cannot encrypt controller password: "));
  // The password is sealed before the row is written, so a failure there leaves no controller with
  // a clear or missing password.
  EXPECT_TRUE(db_->GetControllers()->empty());
  // A row without passwords needs no key to be read.
  auto bare = db_->AddController(model::Controller{.Type = controller_type::FibaroHC2});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(service_->GetController(*bare));
}

TEST_F(ControllerServiceTest, PreviewIsNotAvailable) {
  auto preview = service_->PreviewDeviceForInstance(1, 2);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), "implement me");
}

}  // namespace
}  // namespace zorian::service::controllers
