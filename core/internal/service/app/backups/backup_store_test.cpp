// A populated gateway over a scratch MariaDB database (buses, sections,
// rooms, instances, users, its own catalogue entries, a controller with
// links) backed up, put through the backup container, and restored onto the
// same gateway after its factory reset: every record gets a new id, and the
// records that refer to others follow them. The system, network, cloud
// synchronisation and repository services are the real ones, with recording
// fakes of the service tools, the fake NetworkManager on a private bus and
// the fake cloud.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/internal/identity/emulated_auth_device.h"

#include "core/internal/logwriter/com_log_writer.h"
#include "core/internal/logwriter/standard_logger.h"
#include "core/internal/ovcache/output_value_cache.h"
#include "core/internal/service/app/archives/template_archive_service_impl.h"
#include "core/internal/service/app/auth/auth_service_impl.h"
#include "core/internal/service/app/backups/backup_service_impl.h"
#include "core/internal/service/app/buses/hardware_bus_service_impl.h"
#include "core/internal/service/app/catalogue/category_service_impl.h"
#include "core/internal/service/app/catalogue/device_service_impl.h"
#include "core/internal/service/app/catalogue/icon_service_impl.h"
#include "core/internal/service/app/catalogue/vendor_service_impl.h"
#include "core/internal/service/app/cloud/vimbrel_client_impl.h"
#include "core/internal/service/app/cloudsync/vimbrel_sync_service_impl.h"
#include "core/internal/service/app/eventlog/log_service_impl.h"
#include "core/internal/service/app/instances/instance_service_impl.h"
#include "core/internal/service/app/network/network_service_impl.h"
#include "core/internal/service/app/repository/repository_service_impl.h"
#include "core/internal/service/app/rooms/configuration_service_impl.h"
#include "core/internal/service/app/rooms/room_service_impl.h"
#include "core/internal/service/app/system/system_service_impl.h"
#include "core/internal/service/app/system/system_test_support.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/crypto/random.h"
#include "core/pkg/httpclient/http_client.h"
#include "core/pkg/process/process_runner.h"
#include "test/fakes/networkmanager/fake_network_manager.h"
#include "core/pkg/utils/files.h"
#include "test/fakes/cloud/fake_cloud.h"
#include "test/support/recording_controller_service.h"
#include "test/support/recording_ipc.h"
#include "test/support/recording_time_series.h"
#include "test/support/recording_vimbrel_sync.h"

namespace zorian::service {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// An empty room or bus stays empty in the instance, which is how the test makes a lamp without a
// bus and scratch rows with neither. Configuration.BusID is a second copy of the bus id and is set
// only when there is one, since an empty optional must not be dereferenced.
model::Instance meterInstance(const std::string& name, std::optional<int32_t> room,
                              std::optional<int32_t> bus) {
  model::Instance i;
  i.RoomID = room;
  i.HardwareBusID = bus;
  i.DeviceUUID = "4a1b0000-0000-4000-8000-00000000000a";
  i.Device.TemplateUUID = "4a1b0000-0000-4000-8000-00000000000a";
  i.Configuration.Name = name;
  i.Configuration.ActiveConnector = connector_type::RS485ModbusRTU;
  if (bus) i.Configuration.BusID = *bus;
  return i;
}

// The buses made here differ only in name and port; the serial settings are fixed at 9600 baud, 8
// data bits, no parity and 1 stop bit. The name is what the test searches for after the restore,
// when the id has changed.
model::HardwareBus rs485Bus(const std::string& name, const std::string& port) {
  model::HardwareBus b;
  b.Name = name;
  b.Type = hardware_bus_type::RS485;
  b.Params.PortPath = port;
  b.Params.Baud = 9600;
  b.Params.Data = 8;
  b.Params.Stop = 1;
  b.Params.Parity = "N";
  b.Params.Protocol = protocol_type::ModbusRTU;
  return b;
}

// Returns the id of the first row with this name, so names must be unique within the rows passed
// in. A missing name is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a
// function that returns a value; the test then runs on with -1.
template <typename Row>
int32_t idNamed(const std::vector<Row>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.Name == name) return r.ID;
  }
  ADD_FAILURE() << "no row named " << name;
  return -1;
}

// Unlike idNamed, a missing name records no failure here. The caller compares the result with a
// UUID that is not empty, so the empty string fails that comparison instead.
std::string idNamedUUID(const std::vector<model::Vendor>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.Name == name) return r.UUID;
  }
  return "";
}

// Both ends are built from this one file: the gateway's signing device and the device the fake
// cloud knows. Pointing only one of them at another file would give the two sides different chips.
const std::string kChipFile =
    std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/secure-element/simulated-chip.json";
// The starter pack carries this UUID and the last vendor check expects it, so the vendor must come
// through the import with its identifier unchanged.
const char* kCloudVendor = "44444444-4444-4444-8444-444444444444";

// The cloud's starter pack: one vendor of the cloud's catalogue.
std::string starterArchive() {
  // The braces decide the JSON shape: nlohmann reads a list of pairs that start with strings as an
  // object, and the further pair of braces around it as an array. The result is "vendors" holding
  // an array of one object.
  std::string vendors = nlohmann::json({{"meta", nlohmann::json::object()},
                                        {"vendors",
                                         {{{"uuid", kCloudVendor},
                                           {"name", "Acme"},
                                           {"longName", "Acme Lights"},
                                           {"countryCode", "PL"},
                                           {"logoUrl", ""},
                                           {"websiteUrl", ""}}}}})
                            .dump();
  // Categories and icons are empty, so the vendor is the only catalogue record the pack can add.
  // The vendor count at the end of the test relies on that.
  return zorian::testing::BuildCloudArchive({{"categories.json", R"({"meta":{},"categories":{}})"},
                                             {"vendors.json", vendors},
                                             {"icons.json", "[]"},
                                             {"icons/", ""}});
}

// Builds real services over the scratch database and directory, with recording doubles for
// controllers, IPC, time series and part of the cloud synchronisation. Most services take others
// by reference or pointer, so the order of construction in SetUp and of release in TearDown
// matters.
class BackupStoreTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the code
    // below would go on and dereference a database accessor that may not have been set up.
    if (HasFatalFailure()) return;
    // This is the version the full backup is expected to report as its FirmwareVersion, so the two
    // literals must change together.
    tools_.Set("installed", "2.4.1");
    auto nm = zorian::testing::FakeNetworkManager::Start();
    ASSERT_TRUE(nm) << nm.error().message();
    nm_ = std::move(*nm);
    // Tasks run inside the call that starts them and the sleeps return at once. Network changes
    // handed to runTask are therefore finished when the call returns, and the test needs no
    // waiting.
    auto network = NewNetworkService(NetworkServiceOptions{
        .sleep = [](std::chrono::milliseconds) {},
        .runTask = [](std::function<void()> task) { task(); },
    });
    ASSERT_TRUE(network) << network.error().message();
    network_ = std::move(*network);
    // The directory is named after the scratch database, so the files belong to the same run as
    // the rows. TearDown removes the whole tree.
    dir_ = fs::temp_directory_path() / dbName_;
    // The icon files of the icons the store is seeded with, as a gateway
    // has them.
    fs::create_directories(dir_ / "icons");
    // Only the .png files are taken. copy_file without options throws when the target exists, so
    // the icon directory must not already hold these names.
    for (const auto& f : fs::directory_iterator(std::string(ZORIAN_SOURCE_ROOT) +
                                                "/core/internal/embedded/icons")) {
      if (f.path().extension() == ".png")
        fs::copy_file(f.path(), dir_ / "icons" / f.path().filename());
    }
    // Must be set before the backup service is built: that service keeps its own copy of the
    // configuration and creates the backup directory in its constructor, so a later change to
    // config_ would not reach it.
    config_.BackupPath = (dir_ / "backups").string();

    logService_ = std::make_unique<eventlog::LogServiceImpl>((dir_ / "log").string(), *db_);
    writer_ = std::make_shared<logwriter::COMLogWriter>(*logService_);
    eventLog_ = logwriter::NewStandardLogger(writer_.get());
    runner_ = std::make_unique<ProcessRunnerImpl>(tools_.toolRoot());
    http_ = httpclient::NewClient();

    // The proc tree comes from the fake tools and the sys tree from a fixture, so the system
    // service reads test files through these roots and not those of the host.
    SystemServiceOptions o;
    o.procRoot = (tools_.dir() / "proc").string();
    o.sysRoot = std::string(ZORIAN_SOURCE_ROOT) + "/test/fixtures/sysroot";
    o.sleep = [](std::chrono::milliseconds) {};
    // The system service gets the recording sync_, as the instance service does further down. The
    // real vimbrel_ goes to the backup service alone, so the activation the test checks is the one
    // reached through the backup service.
    system_ = std::make_unique<SystemServiceImpl>(
        config_, SystemServiceDeps{*db_, series_, &sync_, *network_, nullptr, *runner_, *http_}, o);
    rooms_ = std::make_unique<rooms::RoomServiceImpl>(*db_);
    configuration_ = std::make_unique<rooms::ConfigurationServiceImpl>(*db_);
    buses_ = std::make_unique<buses::HardwareBusServiceImpl>(*db_, ipc_, *eventLog_);
    auth_ = std::make_unique<AuthServiceImpl>("token-key", *db_, random_);
    devices_ = std::make_unique<catalogue::DeviceServiceImpl>(*db_);
    // The same directory the .png files were copied into, and the one the test empties before the
    // restore.
    icons_ = std::make_unique<catalogue::IconServiceImpl>(*db_, (dir_ / "icons").string());
    vendors_ = std::make_unique<catalogue::VendorServiceImpl>(*db_);
    categories_ = std::make_unique<catalogue::CategoryServiceImpl>(*db_);
    fs::create_directories(dir_ / "unpack");
    fs::create_directories(dir_ / "downloads");
    archives_ = std::make_unique<archives::TemplateArchiveServiceImpl>(
        *db_, *categories_, *vendors_, *devices_, *icons_,
        archives::TemplateArchiveOptions{.tempDirectory = (dir_ / "unpack").string()});
    // Read once for the cloud's side. The serial number goes into the client's options as well, so
    // client and cloud agree on which gateway is calling.
    auto device = zorian::testing::DeviceOfChipFile(kChipFile);
    ASSERT_TRUE(device) << device.error().message();
    cloud_ = std::make_unique<zorian::testing::FakeCloud>(*device);
    // The cloud is started before the client is built, because the client takes its address from
    // BaseURL() at construction.
    ASSERT_TRUE(cloud_->Start());
    cloud_->SetStarterArchive(starterArchive());
    cloudHttp_ = httpclient::NewClient(cloud::VimbrelClientImpl::HttpOptions());
    client_ = std::make_unique<cloud::VimbrelClientImpl>(
        *cloudHttp_, device_,
        cloud::VimbrelClientImpl::Options{.vimbrelURL = cloud_->BaseURL(),
                                          .serialNumber = device->serialNumber,
                                          .tempDirectory = (dir_ / "downloads").string()});
    repository_ = std::make_unique<repository::RepositoryServiceImpl>(*db_, *archives_, *client_);
    vimbrel_ = std::make_unique<cloudsync::VimbrelSyncServiceImpl>(
        *db_, *client_, cloudsync::VimbrelSyncServiceImpl::Options{});
    instances_ = std::make_unique<InstanceServiceImpl>(InstanceServiceDeps{
        .dbAccessor = db_.get(),
        .timeSeriesAccessor = &series_,
        .controllerService = &controllers_,
        .ipcService = &ipc_,
        .vimbrelSyncService = &sync_,
        .outputValueCache = &cache_,
    });
    // The members are given by position, so they must follow the order of BackupServiceDeps. The
    // clock and the UUID source are left out and stay empty, which selects the real time and
    // random UUIDs.
    backups_ = std::make_unique<BackupServiceImpl>(
        config_, BackupServiceDeps{*configuration_, *network_, controllers_, *buses_, *rooms_,
                                   *instances_, *auth_, *devices_, *icons_, *vendors_, *categories_,
                                   *system_, *repository_, *vimbrel_});
  }
  // Runs even when SetUp stopped at a failed assertion, so every pointer here may still be null:
  // reset() accepts that, and cloud_ is tested before use. The backup service goes first because
  // it holds references to the others.
  void TearDown() override {
    backups_.reset();
    instances_.reset();
    repository_.reset();
    vimbrel_.reset();
    if (cloud_) cloud_->Stop();
    // With an error_code remove_all reports a failed removal there instead of throwing, so the
    // base class still gets to clean up the database.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    AccessorTest::TearDown();
  }

  FakeTools tools_;
  // Members are initialised in the order of declaration: events_ needs tools_, and the four
  // recorders below need events_. Moving one of them above what it takes would hand it an object
  // that is not yet constructed.
  EventList events_{tools_};
  fs::path dir_;
  config::Configuration config_;
  std::unique_ptr<zorian::testing::FakeNetworkManager> nm_;
  std::unique_ptr<NetworkService> network_;
  zorian::testing::RecordingTimeSeries series_{events_};
  zorian::testing::RecordingVimbrelSync sync_{events_};
  zorian::testing::RecordingIPC ipc_{events_};
  zorian::testing::RecordingControllerService controllers_{events_};
  // Read while the fixture is constructed, before SetUp runs, and from the same chip file SetUp
  // uses for the cloud.
  hardwareauth::EmulatedAuthDevice device_ = *zorian::testing::SigningDeviceOfChipFile(kChipFile);
  std::unique_ptr<zorian::testing::FakeCloud> cloud_;
  // A client of its own, made with the options VimbrelClientImpl asks for; http_ serves the system
  // service. It is declared before client_, so it is destroyed after it.
  std::unique_ptr<httpclient::Client> cloudHttp_;
  std::unique_ptr<cloud::VimbrelClientImpl> client_;
  std::unique_ptr<archives::TemplateArchiveServiceImpl> archives_;
  std::unique_ptr<repository::RepositoryServiceImpl> repository_;
  std::unique_ptr<cloudsync::VimbrelSyncServiceImpl> vimbrel_;
  crypto::SecureRandom random_;
  ovcache::OutputValueCache cache_;
  std::unique_ptr<eventlog::LogServiceImpl> logService_;
  std::shared_ptr<logwriter::COMLogWriter> writer_;
  std::unique_ptr<logwriter::Logger> eventLog_;
  std::unique_ptr<ProcessRunnerImpl> runner_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<SystemServiceImpl> system_;
  std::unique_ptr<rooms::RoomServiceImpl> rooms_;
  std::unique_ptr<rooms::ConfigurationServiceImpl> configuration_;
  std::unique_ptr<buses::HardwareBusServiceImpl> buses_;
  std::unique_ptr<AuthServiceImpl> auth_;
  std::unique_ptr<catalogue::DeviceServiceImpl> devices_;
  std::unique_ptr<catalogue::IconServiceImpl> icons_;
  std::unique_ptr<catalogue::VendorServiceImpl> vendors_;
  std::unique_ptr<catalogue::CategoryServiceImpl> categories_;
  std::unique_ptr<InstanceServiceImpl> instances_;
  // Declared last and so destroyed first, ahead of the services it refers to. TearDown has
  // normally released it by then.
  std::unique_ptr<BackupServiceImpl> backups_;
};

// Records are found again by name, since their ids change, and each reference is then compared
// with the id just looked up. The old rows are still in the store when the restore starts, so the
// exact counts afterwards also show that the reset emptied it.
TEST_F(BackupStoreTest, PopulatedGatewayRestoresOntoAResetOneWithNewIds) {
  // Rows made and removed first, so the gateway's ids are not those a
  // freshly reset store hands out.
  for (int i = 0; i < 3; ++i) {
    // Each round uses up one id per table. With ids counting from 1, the two real buses get 4 and
    // 5 here and 1 and 2 after the reset. The ranges do not overlap, so a reference left with its
    // old id cannot point at a valid new row by chance.
    auto s = rooms_->AddSection("scratch", false);
    ASSERT_TRUE(s) << s.error().message();
    auto r = rooms_->AddRoom(*s, "scratch", false);
    ASSERT_TRUE(r) << r.error().message();
    // AddInterface returns the id together with a status; Error is true when the call succeeded.
    auto b = buses_->AddInterface(rs485Bus("scratch", "ttyS9"));
    ASSERT_TRUE(b.Error) << b.Error.error().message();
    ASSERT_TRUE(rooms_->RemoveRoom(*r));
    ASSERT_TRUE(rooms_->RemoveSection(*s));
    ASSERT_TRUE(buses_->DeleteInterface(b.ID));
  }
  // One room in each section: Kitchen is later searched only among the rooms of Ground and Loft
  // only among those of Attic, so a room restored under the wrong section is not found.
  auto ground = *rooms_->AddSection("Ground", false);
  auto attic = *rooms_->AddSection("Attic", true);
  auto kitchen = *rooms_->AddRoom(ground, "Kitchen", true);
  auto loft = *rooms_->AddRoom(attic, "Loft", false);
  auto bus1 = buses_->AddInterface(rs485Bus("Bus 1", "ttyUSB0"));
  auto bus2 = buses_->AddInterface(rs485Bus("Bus 2", "ttyUSB1"));
  ASSERT_TRUE(bus1.Error && bus2.Error);
  // The same shift for the instance ids, done apart because it needs neither a room nor a bus. Two
  // scratch rows are enough to move past the two instances that follow.
  for (int i = 0; i < 2; ++i) {
    auto scratch =
        instances_->RestoreInstance(meterInstance("scratch", std::nullopt, std::nullopt));
    ASSERT_TRUE(scratch) << scratch.error().message();
    ASSERT_TRUE(instances_->DeleteInstanceByID(*scratch));
  }
  // The meter sits on the second bus, so a restore that simply took the first one would be
  // noticed. The lamp has no bus, which checks that an absent reference stays absent.
  auto meter = instances_->RestoreInstance(meterInstance("meter", kitchen, bus2.ID));
  auto lamp = instances_->RestoreInstance(meterInstance("lamp", loft, std::nullopt));
  // The message is built only when the assertion fails, and it takes the error from whichever of
  // the two calls failed, the meter's first.
  ASSERT_TRUE(meter && lamp) << (meter ? lamp.error() : meter.error()).message();
  // One administrator and one ordinary user, so that a role lost or given to everybody shows up in
  // the checks on IsAdmin.
  ASSERT_TRUE(auth_->CreateUser("admin", "old-secret", "Admin", "", "admin"));
  ASSERT_TRUE(auth_->CreateUser("jo", "jo-secret", "Jo", "jo@example.com", "user"));
  // The escape ends before the P, which is not a hexadecimal digit, so the first byte is 0x89. The
  // content is no complete image; it is only compared byte for byte after the restore.
  std::istringstream png("\x89PNG icon bytes");
  auto icon = icons_->AddIcon(png, "lamp", model::IconTags{"light"});
  ASSERT_TRUE(icon) << icon.error().message();
  auto vendor = vendors_->CreateLocalVendor(model::Vendor{.Name = "Maker", .CountryCode = "PL"});
  ASSERT_TRUE(vendor) << vendor.error().message();
  auto device = devices_->CreateNewDevice();
  ASSERT_TRUE(device) << device.error().message();
  // The category is looked up later by its key, which the category tree returns as Name; the
  // translation "Mine" differs from it in case.
  model::Category category;
  category.Key = "mine";
  category.Translations = model::CategoryTranslations({{"en", "Mine"}});
  category.IsLocal = true;
  ASSERT_TRUE(categories_->ImportCategory(category, false));
  model::ControllerSettings settings;
  settings.RIRI = {"riri-user", "riri-pass", 7, 900};
  auto controller = controllers_.CreateController("riri", "energy", settings);
  ASSERT_TRUE(controller);
  model::ControllerInstanceXrefRIRIParams values;
  values.ValuesMap["power"] = {"p", "p*1000"};
  // The links point at the meter, the attic, the kitchen and the icon. The first three are known
  // by numbers that change in the restore, so each link has to be rewritten. The 70 is read back
  // as ControllerDeviceID and must not change.
  ASSERT_TRUE(controllers_.RestoreControllerInstance(*controller, *meter, 70, values));
  ASSERT_TRUE(controllers_.RestoreControllerSection(*controller, attic, 22));
  ASSERT_TRUE(controllers_.RestoreControllerRoom(*controller, kitchen, 33));
  ASSERT_TRUE(controllers_.RestoreControllerIcon(*controller, *icon, 44));
  const NetworkLanConfig lan{true,          "static",     "192.168.1.20", "255.255.255.0",
                             "192.168.1.1", "192.168.1.1"};
  ASSERT_TRUE(network_->ConfigureLan(lan));
  NetworkWlanConfig wlan{true, "dhcp", "", "", "", "", "home", "passphrase", "wpa-psk"};
  ASSERT_TRUE(network_->ConfigureWlan(wlan));
  // The later comparison uses what the service reports now, not the struct passed in, so both
  // sides have gone through the same reading.
  auto wlanBefore = network_->GetWlanConfiguration();
  ASSERT_TRUE(wlanBefore) << wlanBefore.error().message();

  // Set to AlreadyActivated on purpose: a new activation ends in Activated, so the state after the
  // restore tells the cloud's fresh answer from this record.
  ASSERT_TRUE(vimbrel_->RestoreActivation(
      {true, true, model::activation_state::AlreadyActivated, Time::FromUnix(1'600'000'000)}));

  auto made = backups_->CreateFullBackup("before reset");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->FirmwareVersion, "2.4.1");
  EXPECT_EQ(made->Instances, 2);
  EXPECT_EQ(made->Backup->activation_data().state(), proto::ActivationData::ALREADY_ACTIVATED);
  // A cloud backup leaves the seeded icons out, keeps the gateway's own.
  auto cloud = backups_->CreateCloudBackup("cloud");
  ASSERT_TRUE(cloud) << cloud.error().message();
  EXPECT_GT(made->Backup->local_icons_size(), 1);
  ASSERT_EQ(cloud->Backup->local_icons_size(), 1);
  EXPECT_EQ(cloud->Backup->local_icons(0).uuid(), *icon);
  // Apart from the icons, the counts match what was created above: two instances, two users and
  // one controller.
  EXPECT_EQ(cloud->Backup->instances_size(), 2);
  EXPECT_EQ(cloud->Backup->users_size(), 2);
  EXPECT_EQ(cloud->Backup->controllers_size(), 1);

  // The restore works from an entry parsed out of the container's bytes, not from the one in
  // memory, so whatever the container format loses is missing from the restored gateway too.
  auto container = made->MarshalBackup();
  ASSERT_TRUE(container) << container.error().message();
  BackupEntry entry;
  ASSERT_TRUE(entry.UnmarshalBackupInto(*container));

  // The reset empties the store; the controller rows live in the recording
  // double, so they go by hand. The icon file goes too: the backup brings
  // it back.
  controllers_.controllers.clear();
  controllers_.instanceXrefs.clear();
  controllers_.sectionXrefs.clear();
  controllers_.roomXrefs.clear();
  controllers_.iconXrefs.clear();
  for (const auto& f : fs::directory_iterator(dir_ / "icons")) fs::remove(f.path());
  events_.All();

  auto restored = backups_->RestoreBackup(entry);
  ASSERT_TRUE(restored) << restored.error().message();

  auto newBuses = *buses_->GetInterfaces();
  auto newSections = *rooms_->GetSections();
  int32_t newGround = idNamed(newSections, "Ground");
  int32_t newAttic = idNamed(newSections, "Attic");
  // The rooms are fetched through the new section ids, so finding them by name also proves that
  // they follow their section.
  auto groundRooms = *rooms_->GetRoomsBySectionID(newGround);
  auto atticRooms = *rooms_->GetRoomsBySectionID(newAttic);
  int32_t newKitchen = idNamed(groundRooms, "Kitchen");
  int32_t newLoft = idNamed(atticRooms, "Loft");
  int32_t newBus2 = idNamed(newBuses, "Bus 2");
  EXPECT_NE(newBus2, bus2.ID);
  EXPECT_NE(newKitchen, kitchen);
  EXPECT_NE(newAttic, attic);

  auto all = *instances_->GetInstances(std::nullopt, "");
  // Without the reset there would be four: the two old instances and their two restored copies.
  ASSERT_EQ(all.size(), 2u);
  int32_t newMeter = 0;
  // With the size fixed at two, the else branch can only be the lamp; anything else there fails
  // the comparison with the new Loft.
  for (const auto& i : all) {
    if (i.Configuration.Name == "meter") {
      newMeter = i.ID;
      EXPECT_EQ(i.RoomID, newKitchen);
      EXPECT_EQ(i.HardwareBusID, newBus2);
    } else {
      EXPECT_EQ(i.RoomID, newLoft);
      EXPECT_EQ(i.HardwareBusID, std::nullopt);
    }
  }
  EXPECT_NE(newMeter, *meter);

  // The test cleared this list by hand, so a single entry can only come from the restore. The same
  // holds for the four lists of links below.
  ASSERT_EQ(controllers_.controllers.size(), 1u);
  int32_t newController = controllers_.controllers[0].ID;
  EXPECT_EQ(controllers_.controllers[0].Settings.RIRI, settings.RIRI);
  ASSERT_EQ(controllers_.instanceXrefs.size(), 1u);
  EXPECT_EQ(controllers_.instanceXrefs[0].InstanceID, newMeter);
  EXPECT_EQ(controllers_.instanceXrefs[0].ControllerID, newController);
  EXPECT_EQ(controllers_.instanceXrefs[0].Params.ControllerDeviceID, 70);
  EXPECT_EQ(controllers_.instanceXrefs[0].Params.ValuesMap.at("power").Transform, "p*1000");
  ASSERT_EQ(controllers_.sectionXrefs.size(), 1u);
  EXPECT_EQ(controllers_.sectionXrefs[0].SectionID, newAttic);
  ASSERT_EQ(controllers_.roomXrefs.size(), 1u);
  EXPECT_EQ(controllers_.roomXrefs[0].RoomID, newKitchen);
  ASSERT_EQ(controllers_.iconXrefs.size(), 1u);
  // An icon is known by its UUID, which the restore keeps, so this link is compared with the old
  // value and not with one looked up again.
  EXPECT_EQ(controllers_.iconXrefs[0].IconUUID, *icon);

  // The old password has to work without being set again, so the backup must carry what is needed
  // to check it. The second call shows that Authorize does not accept just any password.
  EXPECT_TRUE(auth_->Authorize("admin", "old-secret"));
  EXPECT_FALSE(auth_->Authorize("admin", "other"));
  auto admin = auth_->GetUserByUsername("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->IsAdmin);
  EXPECT_EQ(admin->Name, "Admin");
  auto jo = auth_->GetUserByUsername("jo");
  ASSERT_TRUE(jo);
  EXPECT_FALSE(jo->IsAdmin);
  EXPECT_EQ(jo->Email, "jo@example.com");

  // The icon directory was emptied before the restore, so these bytes must have come out of the
  // backup.
  auto iconBack = icons_->GetIconFile(*icon);
  ASSERT_TRUE(iconBack) << iconBack.error().message();
  EXPECT_EQ(*iconBack->File.ReadAll(), "\x89PNG icon bytes");
  auto localVendors = *vendors_->GetLocalVendors();
  // One, because the starter pack's vendor does not count as local. The vendor made here keeps its
  // UUID through the restore, as does the device below.
  ASSERT_EQ(localVendors.size(), 1u);
  EXPECT_EQ(localVendors[0].UUID, vendor->UUID);
  auto localDevices = *devices_->GetLocalDevices();
  ASSERT_EQ(localDevices.size(), 1u);
  EXPECT_EQ(localDevices[0].UUID, device->UUID);
  auto tree = *categories_->GetCategoriesTree();
  bool mine = false;
  // Name and IsLocal must hold for the same entry; a category of that name without the local flag
  // does not count.
  for (const auto& m : tree.MainCategories) mine = mine || (m.Name == "mine" && m.IsLocal);
  EXPECT_TRUE(mine);

  auto log = events_.All();
  // Matches a whole line anywhere in the log. The two checks below therefore show that the service
  // was stopped and started, but not in which order.
  auto has = [&log](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has("service zorian-transceiver-rs485 stop")) << ::testing::PrintToString(log);
  EXPECT_TRUE(has("service zorian-transceiver-rs485 start"));

  // After the reset the cloud's catalogue came back and the gateway asked to
  // be activated again, over the backup's activation record.
  EXPECT_EQ(cloud_->Requests("GET", "/starter").size(), 1u);
  EXPECT_EQ(cloud_->Requests("POST", "/template/download/as-archive").size(), 1u);
  EXPECT_EQ(cloud_->Requests("POST", "/device/activate").size(), 1u);
  auto cloudVendors = *vendors_->GetAllVendors();
  // The restored "Maker" and the starter pack's "Acme": neither source may replace or double the
  // other.
  EXPECT_EQ(cloudVendors.size(), 2u);
  EXPECT_EQ(idNamedUUID(cloudVendors, "Acme"), kCloudVendor);
  auto activation = vimbrel_->GetActivationStatus();
  ASSERT_TRUE(activation) << activation.error().message();
  EXPECT_TRUE(activation->HasBeenActivated);
  // The backup said AlreadyActivated, so Activated can only come from the new request to the
  // cloud.
  EXPECT_EQ(activation->ActivationStatus, model::activation_state::Activated);
  // The reset put the network back to its defaults; the backup's settings
  // came back, the Wi-Fi passphrase with them.
  auto lanAfter = network_->GetLanConfiguration();
  ASSERT_TRUE(lanAfter) << lanAfter.error().message();
  EXPECT_EQ(*lanAfter, lan);
  auto wlanAfter = network_->GetWlanConfiguration();
  ASSERT_TRUE(wlanAfter) << wlanAfter.error().message();
  EXPECT_EQ(*wlanAfter, *wlanBefore);
  // Checked apart from the comparison above, which would also hold if both readings had left the
  // passphrase out.
  EXPECT_EQ(wlanAfter->Password, "passphrase");
}

}  // namespace
}  // namespace zorian::service
