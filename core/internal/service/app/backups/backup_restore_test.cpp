/*
 * Runs RestoreBackup against mocked services and checks what they were asked to store, which error
 * text came back and what was logged. populatedBackup supplies a message with every module filled,
 * entryOf wraps it, and single tests bend a field of it or let one service fail. The fixture's
 * mocks hand out ids that differ from those in the backup, so an id passed on untranslated shows
 * up as a wrong number. addedBuses and restoredInstances keep what arrived, while events records
 * the controller calls in order.
 */
#include <future>

#include "core/internal/service/app/backups/backups_test_support.h"
#include "test/support/captured_log.h"

namespace zorian::service::backups {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Invoke;
using ::testing::Return;

// Goes through DeviceTemplate's own Value(), so the text has the form the restore decodes. All but
// the uuid stays at its default.
std::string templateText(const std::string& uuid) {
  DeviceTemplate t;
  t.TemplateUUID = uuid;
  return *t.Value();
}

// The counterpart for configurations; the name is what a test can recognise after decoding.
std::string configurationText(const std::string& name) {
  InstanceConfiguration c;
  c.Name = name;
  return *c.Value();
}

// Two buses, two sections with a room each, two users, one catalogue entry
// of each kind, three instances and a RIRI controller linked to all of them.
proto::Backup populatedBackup() {
  proto::Backup b;
  b.set_schema_version("v1.0");
  b.mutable_activation_data()->set_state(proto::ActivationData::ACTIVATED);
  b.mutable_activation_data()->set_has_been_activated(true);
  // No nanoseconds are set, so the expected time is exactly this second.
  b.mutable_activation_data()->mutable_timestamp()->set_seconds(1600000000);
  b.mutable_zorian_config()->set_name("Gateway");
  // One value in the backup, expected in both LogLevel and RecordLogLevel.
  b.mutable_zorian_config()->set_log_level(5);
  b.mutable_zorian_config()->set_is_wizard_completed(true);
  b.mutable_update_config()->set_update_level("staging");
  b.mutable_lan()->set_enabled(true);
  b.mutable_lan()->set_resolve_mode(proto::Backup::STATIC);
  b.mutable_lan()->set_ip_address("10.0.0.2");
  // enabled is not set for the WLAN, so the restored configuration is expected with IsUp false,
  // unlike the LAN.
  b.mutable_wlan()->set_ssid("home");
  b.mutable_wlan()->set_password("passphrase");
  b.mutable_wlan()->set_key_management(proto::Backup::WPAPSK);
  b.mutable_wlan()->set_resolve_mode(proto::Backup::DHCP);

  // The type is left unset on purpose of the default: such a bus has to come out as RS485.
  auto* bus1 = b.add_hardware_buses();
  bus1->set_id(4);
  bus1->set_name("Bus 1");
  bus1->set_is_default(true);
  bus1->mutable_rs485()->set_port("ttyUSB0");
  bus1->mutable_rs485()->set_speed(9600);
  bus1->mutable_rs485()->set_protocol(proto::RS485_RAW);
  auto* bus2 = b.add_hardware_buses();
  bus2->set_id(5);
  bus2->set_name("Bus 2");
  bus2->set_type(proto::HardwareBus::DALI);
  // Wider than 16 bits, to show the masking: 0x10023 has to arrive as 0x23.
  bus2->mutable_dali()->set_address(0x10023);

  auto* ground = b.add_sections();
  ground->set_id(1);
  ground->set_name("Ground");
  auto* attic = b.add_sections();
  attic->set_id(2);
  attic->set_name("Attic");
  // Only the second section and the second room are local, so both values of the flag pass through
  // AddSection and AddRoom.
  attic->set_is_local(true);
  auto* hall = b.add_rooms();
  hall->set_id(10);
  hall->set_section_id(1);
  hall->set_name("Hall");
  auto* loft = b.add_rooms();
  loft->set_id(11);
  loft->set_section_id(2);
  loft->set_name("Loft");
  loft->set_is_local(true);

  // Between them the two users cover both roles, and the fields they leave out have to arrive as
  // empty strings.
  auto* admin = b.add_users();
  admin->set_login("admin");
  admin->set_password_hash("$hash$");
  admin->set_name("The Admin");
  admin->set_is_admin(true);
  auto* jo = b.add_users();
  jo->set_login("jo");
  jo->set_email("jo@example.com");

  auto* icon = b.add_local_icons();
  icon->set_uuid("6f1e0000-0000-4000-8000-000000000001");
  icon->set_name("lamp");
  icon->set_icon("PNG bytes");
  icon->add_tags("light");
  auto* category = b.add_local_categories();
  category->set_id("dimmer");
  category->set_parent_id("light");
  (*category->mutable_translations())["en"] = "Dimmer";
  category->set_is_local(true);
  auto* vendor = b.add_local_vendors();
  vendor->set_uuid("v-1");
  vendor->set_name("V");
  vendor->set_long_name("V Inc");
  vendor->set_country_code("PL");
  vendor->set_logo_url("logo");
  vendor->set_website_url("web");
  vendor->set_is_local(true);
  auto* tmpl = b.add_local_templates();
  tmpl->set_uuid("t-1");
  tmpl->set_template_(templateText("t-1"));
  tmpl->set_is_local(true);
  tmpl->set_is_committed(true);

  // Refers to the second room and the second bus, so a lookup that merely took the first entry
  // would be noticed.
  auto* onBus = b.add_instances();
  onBus->set_id(7);
  onBus->set_device(templateText("t-1"));
  onBus->set_configuration(configurationText("meter"));
  onBus->set_template_uuid("t-1");
  onBus->set_room_id(11);
  onBus->set_bus_id(5);
  // Has neither room nor bus; both ids must stay unset, which is different from the 0 of a lost
  // reference.
  auto* loose = b.add_instances();
  loose->set_id(8);
  loose->set_device(templateText("t-2"));
  loose->set_configuration(configurationText("loose"));
  loose->set_template_uuid("t-2");

  auto* riri = b.add_controllers();
  riri->set_type(proto::Backup::Controller::RIRI);
  riri->set_name("energy");
  riri->mutable_settings_riri()->set_username("user");
  riri->mutable_settings_riri()->set_password("pw");
  riri->mutable_settings_riri()->set_building_id(42);
  riri->mutable_settings_riri()->set_interval(900);
  // The links are keyed by the backup's ids, or by uuid for icons. The values carry the
  // controller's own ids (70, 80, 22, 33, 44), which must pass through unchanged.
  auto& xrefs = *riri->mutable_xrefs();
  auto& link = (*xrefs.mutable_instances())[7];
  link.set_controller_instance_id(70);
  (*link.mutable_riri()->mutable_values())["power"].set_variable_name("p");
  (*link.mutable_riri()->mutable_values())["power"].set_transform("p*1000");
  (*xrefs.mutable_instances())[8].set_controller_instance_id(80);
  (*xrefs.mutable_sections())[2].set_controller_section_id(22);
  (*xrefs.mutable_rooms())[11].set_controller_room_id(33);
  (*xrefs.mutable_icon())["6f1e0000-0000-4000-8000-000000000001"].set_controller_icon_id(44);
  // Uses the L variant, which has to map to the plain fibaro-hc3 type. It has no links, so only
  // its creation is recorded.
  auto* hc3 = b.add_controllers();
  hc3->set_type(proto::Backup::Controller::FIBARO_HC3L);
  hc3->set_name("hall");
  hc3->mutable_settings_hc3()->set_ip_address("10.0.0.9");
  hc3->mutable_settings_hc3()->set_password("secret");
  return b;
}

// Taken by value so that the message can be moved into the entry, which then owns it.
BackupEntry entryOf(proto::Backup backup) {
  BackupEntry entry;
  entry.Backup = std::make_unique<proto::Backup>(std::move(backup));
  return entry;
}

class BackupRestoreTest : public BackupServiceTest {
 public:
  // These are ON_CALL defaults, so an EXPECT_CALL without an action of its own still answers with
  // these ids. A test can replace one with a later ON_CALL, because the newest match wins.
  BackupRestoreTest() {
    // New ids differ from the backup's: buses 100+, sections 200+, rooms
    // 300+, instances from 3 on.
    ON_CALL(buses, AddInterface).WillByDefault([this](const model::HardwareBus& bus) {
      addedBuses.push_back(bus);
      // The size is read after the push, so the first bus gets 101 and the second 102.
      return AddedInterface{static_cast<int32_t>(100 + addedBuses.size()), ok()};
    });
    ON_CALL(rooms, AddSection).WillByDefault([this](const std::string&, bool) {
      // Incremented before the sum: the first section gets 201, the second 202. Rooms follow the
      // same pattern with 301 and 302.
      return Result<int32_t>(200 + ++sectionCount);
    });
    ON_CALL(rooms, AddRoom).WillByDefault([this](int32_t, const std::string&, bool) {
      return Result<int32_t>(300 + ++roomCount);
    });
    ON_CALL(instances, RestoreInstance).WillByDefault([this](const model::Instance& i) {
      restoredInstances.push_back(i);
      // With the instance already pushed, the first one gets 2 + 1 = 3 and the second 4.
      return Result<int32_t>(static_cast<int32_t>(2 + restoredInstances.size()));
    });
    // The id the first created controller receives; the recorded links show it as 50.
    controllers.nextId = 50;
  }

  // Copies of what the restore passed in, in call order, for checks after the run.
  std::vector<model::HardwareBus> addedBuses;
  std::vector<model::Instance> restoredInstances;
  // Googletest builds a new fixture for each test, so the numbering starts afresh at 201 and 301.
  int sectionCount = 0;
  int roomCount = 0;
};

// The full path: every module is present and every service accepts, so the status must be ok and
// each field must have reached its service.
TEST_F(BackupRestoreTest, EveryModuleRestoresWithNewIds) {
  // Filled by the actions below while the restore runs and compared afterwards. They live in the
  // test body, so the captured references stay valid.
  model::ZorianConfiguration config;
  model::VimbrelActivationStatus activation;
  NetworkLanConfig lan;
  NetworkWlanConfig wlan;
  EXPECT_CALL(system, PerformFactoryReset()).WillOnce(Return(ok()));
  EXPECT_CALL(configurationService, UpdateZorianConfiguration).WillOnce([&](const auto& c) {
    config = c;
    return ok();
  });
  // Without an action the mock's default answer is used; only the argument and the single call are
  // checked here.
  EXPECT_CALL(configurationService, SetUpdateLevel(model::UpdateLevel("staging")));
  EXPECT_CALL(vimbrel, RestoreActivation).WillOnce([&](const auto& a) {
    activation = a;
    return ok();
  });
  EXPECT_CALL(vimbrel, ActivateZorian());
  EXPECT_CALL(network, ConfigureLan).WillOnce([&](const auto& l) {
    lan = l;
    return ok();
  });
  EXPECT_CALL(network, ConfigureWlan).WillOnce([&](const auto& w) {
    wlan = w;
    return ok();
  });
  EXPECT_CALL(rooms, AddSection("Ground", false));
  EXPECT_CALL(rooms, AddSection("Attic", true));
  // 201 is the new id of Ground. The backup's own section id 1 would not match this expectation.
  EXPECT_CALL(rooms, AddRoom(201, "Hall", false));
  EXPECT_CALL(rooms, AddRoom(202, "Loft", true));
  EXPECT_CALL(auth, RestoreUser("admin", "$hash$", "The Admin", "", UserRole("admin")));
  EXPECT_CALL(auth, RestoreUser("jo", "", "", "jo@example.com", UserRole("user")));
  EXPECT_CALL(icons, ImportIcon(_, "6f1e0000-0000-4000-8000-000000000001", "lamp",
                                model::IconTags{"light"}, true))
      .WillOnce([](std::istream& image, auto&&...) {
        // The default-constructed iterator marks the end of the stream, so the string takes every
        // byte that is left in it.
        std::string bytes((std::istreambuf_iterator<char>(image)), {});
        EXPECT_EQ(bytes, "PNG bytes");
        // A successful result that holds false. The restore asks only whether the call succeeded,
        // so this must not list the icon as failed; the device import below answers likewise.
        return Result<bool>(false);
      });
  // Compared as a whole object, so a wrong key, parent, translation or local flag each breaks the
  // match.
  model::Category category;
  category.Key = "dimmer";
  category.ParentCategory = "light";
  category.Translations = model::CategoryTranslations({{"en", "Dimmer"}});
  category.IsLocal = true;
  EXPECT_CALL(categories, ImportCategory(category, true));
  EXPECT_CALL(vendors,
              ImportVendor(model::Vendor{"v-1", "V", "V Inc", "PL", "logo", "web", true}, true));
  EXPECT_CALL(devices, ImportDevice(_, true)).WillOnce([](const model::Device& d, bool) {
    EXPECT_EQ(d.UUID, "t-1");
    EXPECT_EQ(d.Template.TemplateUUID, "t-1");
    EXPECT_TRUE(d.IsLocal && d.IsCommitted && !d.IsArchived);
    return Result<bool>(false);
  });

  // Runs the restore only after all expectations are in place, as gMock requires them before the
  // calls.
  auto st = service().RestoreBackup(entryOf(populatedBackup()));
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(config.Name, "Gateway");
  EXPECT_EQ(config.LogLevel, 5);
  EXPECT_EQ(config.RecordLogLevel, 5);
  // The settings update must not carry the level, which went through SetUpdateLevel.
  EXPECT_EQ(config.UpdateLevel, "");
  EXPECT_TRUE(config.WizardDone);
  EXPECT_EQ(config.WizardStep, 0);
  EXPECT_EQ(activation.ActivationStatus, "ACTIVATED");
  EXPECT_TRUE(activation.HasBeenActivated);
  EXPECT_EQ(activation.Timestamp, Time::FromUnix(1600000000));
  EXPECT_EQ(lan, (NetworkLanConfig{true, "static", "10.0.0.2", "", "", ""}));
  EXPECT_EQ(wlan,
            (NetworkWlanConfig{false, "dhcp", "", "", "", "", "home", "passphrase", "wpa-psk"}));

  ASSERT_EQ(addedBuses.size(), 2u);
  EXPECT_EQ(addedBuses[0].Type, "rs485");
  EXPECT_TRUE(addedBuses[0].IsDefault);
  EXPECT_EQ(addedBuses[0].Params.PortPath, "ttyUSB0");
  EXPECT_EQ(addedBuses[0].Params.Baud, 9600);
  EXPECT_EQ(addedBuses[0].Params.Protocol, "RS485Raw");
  EXPECT_EQ(addedBuses[1].Type, "dali");
  // The low 16 bits of 0x10023.
  EXPECT_EQ(addedBuses[1].Params.Address, 0x23);

  ASSERT_EQ(restoredInstances.size(), 2u);
  EXPECT_EQ(restoredInstances[0].HardwareBusID, 102);  // bus 5 became 102
  EXPECT_EQ(restoredInstances[0].RoomID, 302);         // room 11 became 302
  EXPECT_EQ(restoredInstances[0].DeviceUUID, "t-1");
  EXPECT_EQ(restoredInstances[0].StateID, 0);
  EXPECT_EQ(restoredInstances[0].Configuration.Name, "meter");
  // Unset, not 0: this instance never named a bus or a room.
  EXPECT_EQ(restoredInstances[1].HardwareBusID, std::nullopt);
  EXPECT_EQ(restoredInstances[1].RoomID, std::nullopt);

  ASSERT_EQ(controllers.controllers.size(), 2u);
  EXPECT_EQ(controllers.controllers[0].Type, "riri");
  EXPECT_EQ(controllers.controllers[0].Settings.RIRI,
            (model::ControllerRIRISettings{"user", "pw", 42, 900}));
  EXPECT_EQ(controllers.controllers[1].Type, "fibaro-hc3");
  EXPECT_EQ(controllers.controllers[1].Settings.FibaroHC3.IPAddress, "10.0.0.9");
  EXPECT_EQ(controllers.controllers[1].Settings.FibaroHC3.Password, "secret");
  // Instance 7 became 3, 8 became 4; section 2 became 202, room 11 302.
  EXPECT_EQ(events.Events(), (std::vector<std::string>{
                                 "controller create riri energy",
                                 "controller link instance 50 3 70 [power]",
                                 "controller link instance 50 4 80 []",
                                 "controller link icon 50 6f1e0000-0000-4000-8000-000000000001 44",
                                 "controller link section 50 202 22",
                                 "controller link room 50 302 33",
                                 "controller create fibaro-hc3 hall",
                             }));
  // The events list only the names of the values; the variable and its transform are checked here.
  EXPECT_EQ(controllers.instanceXrefs[0].Params.ValuesMap.at("power"),
            (model::RIRIValuesMapItem{"p", "p*1000"}));
}

// Two unrelated failures in one run: both have to be named, and the modules after them still have
// to run.
TEST_F(BackupRestoreTest, RefusedLanAndSecondBusAreListedAndTheRestGoesOn) {
  ON_CALL(network, ConfigureLan).WillByDefault(Return(fail("lan refused")));
  // Replaces the fixture's answer. For Bus 2 the ID is 0, meaning nothing was stored, so the
  // restore must not map it.
  ON_CALL(buses, AddInterface).WillByDefault([this](const model::HardwareBus& bus) {
    addedBuses.push_back(bus);
    if (bus.Name == "Bus 2") return AddedInterface{0, fail("duplicate bus")};
    return AddedInterface{101, ok()};
  });
  // Both records of each kind arrive, which shows that the failed LAN and bus did not cut the run
  // short.
  EXPECT_CALL(rooms, AddSection).Times(2);
  EXPECT_CALL(rooms, AddRoom).Times(2);
  EXPECT_CALL(auth, RestoreUser).Times(2);
  EXPECT_CALL(devices, ImportDevice).Times(1);
  // Has to exist before the restore starts in order to catch its lines.
  zorian::testing::CapturedLog log;

  auto st = service().RestoreBackup(entryOf(populatedBackup()));
  ASSERT_FALSE(st);
  // The LAN is tried before the buses, so it is named first. The space in "Bus 2" appears
  // unquoted.
  EXPECT_EQ(st.error().message(), "failed modules: [lan bus_Bus 2]");
  EXPECT_EQ(log.Count("cannot restore lan: lan refused"), 1);
  EXPECT_EQ(log.Count("cannot restore bus Bus 2: duplicate bus"), 1);
  // The instance of the failed bus still restores, with bus 0.
  ASSERT_EQ(restoredInstances.size(), 2u);
  // Backup bus 5 has no entry in the map, so the reference becomes 0 instead of staying unset.
  EXPECT_EQ(restoredInstances[0].HardwareBusID, 0);
  EXPECT_EQ(controllers.controllers.size(), 2u);
}

// The case in which an error and a usable ID arrive together. The bus is reported, yet its
// instance must still find it.
TEST_F(BackupRestoreTest, BusStoredBeforeItsNoticeFailedIsListedAndMapped) {
  ON_CALL(buses, AddInterface).WillByDefault([](const model::HardwareBus& bus) {
    // An ID other than 0 beside the error says that the bus itself was stored.
    if (bus.Name == "Bus 2") return AddedInterface{77, fail("transceiver unreachable")};
    return AddedInterface{76, ok()};
  });
  auto st = service().RestoreBackup(entryOf(populatedBackup()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed modules: [bus_Bus 2]");
  ASSERT_FALSE(restoredInstances.empty());
  // Backup bus 5 was mapped to 77 although the add reported an error.
  EXPECT_EQ(restoredInstances[0].HardwareBusID, 77);
}

TEST_F(BackupRestoreTest, RoomOfUnknownSectionIsNotCreated) {
  proto::Backup b = populatedBackup();
  // Index 1 is Loft. The backup has no section 99, so the lookup finds nothing.
  b.mutable_rooms(1)->set_section_id(99);
  EXPECT_CALL(rooms, AddRoom(201, "Hall", false));
  // The restore has to give up on this room before it calls the service, not after a refusal.
  EXPECT_CALL(rooms, AddRoom(_, "Loft", _)).Times(0);
  zorian::testing::CapturedLog log;

  auto st = service().RestoreBackup(entryOf(std::move(b)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed modules: [room_Loft]");
  EXPECT_EQ(log.Count("cannot restore room Loft: section not found"), 1);
  // The instance in the missing room gets room 0; its link to the room is
  // skipped with a warning.
  EXPECT_EQ(restoredInstances[0].RoomID, 0);
  // The skipped link shows up only in the log; the error above names the room and nothing else.
  EXPECT_EQ(log.Count("could not restore controller room: room 11 not restored"), 1);
}

// The reset is the one step whose failure ends the restore, so the services after it must stay
// untouched.
TEST_F(BackupRestoreTest, FailedResetStopsEverything) {
  EXPECT_CALL(system, PerformFactoryReset()).WillOnce(Return(fail("database gone")));
  EXPECT_CALL(repository, ForceStarterPackUpdate()).Times(0);
  EXPECT_CALL(repository, ForceRepositoryUpdate()).Times(0);
  EXPECT_CALL(configurationService, UpdateZorianConfiguration).Times(0);
  EXPECT_CALL(vimbrel, RestoreActivation).Times(0);
  EXPECT_CALL(vimbrel, ActivateZorian()).Times(0);
  EXPECT_CALL(network, ConfigureLan).Times(0);
  EXPECT_CALL(buses, AddInterface).Times(0);
  EXPECT_CALL(rooms, AddSection).Times(0);
  EXPECT_CALL(auth, RestoreUser).Times(0);
  EXPECT_CALL(instances, RestoreInstance).Times(0);

  auto st = service().RestoreBackup(entryOf(populatedBackup()));
  ASSERT_FALSE(st);
  // This error has its own wording and not the "failed modules" list, since no module was tried.
  EXPECT_EQ(st.error().message(), "cannot perform reset: database gone");
  // No controller was created or linked either.
  EXPECT_TRUE(events.Events().empty());
}

// Both catalogue updates and the reactivation fail, yet the status is ok, because these three are
// not counted as modules.
TEST_F(BackupRestoreTest, CloudCatalogueFailuresAreOnlyLogged) {
  ON_CALL(repository, ForceStarterPackUpdate()).WillByDefault(Return(fail("cloud down")));
  ON_CALL(repository, ForceRepositoryUpdate()).WillByDefault(Return(fail("cloud still down")));
  ON_CALL(vimbrel, ActivateZorian()).WillByDefault(Return(fail("no answer")));
  zorian::testing::CapturedLog log;
  EXPECT_TRUE(service().RestoreBackup(entryOf(populatedBackup())));
  EXPECT_EQ(log.Count("cannot perform starterpack update: cloud down"), 1);
  EXPECT_EQ(log.Count("cannot perform repository update: cloud still down"), 1);
  EXPECT_EQ(log.Count("cannot perform activation: no answer"), 1);
}

// One module's service fails; the restore names that module (and what
// depends on it) and restores everything else.
struct ModuleFailure {
  // Becomes the last part of the test's name through the generator at the end of the suite, so it
  // must be unique and consist of letters, digits and underscores.
  const char* name;
  // Makes one service fail with the given error. It runs after the fixture's constructor, so its
  // ON_CALL takes precedence over the defaults.
  std::function<void(BackupRestoreTest&, const Error&)> arrange;
  // The expected list with its brackets, in the order in which the restore tries the modules.
  const char* modules;
};

class ModuleFailureTest : public BackupRestoreTest,
                          public ::testing::WithParamInterface<ModuleFailure> {};

TEST_P(ModuleFailureTest, IsNamedAndTheRestGoesOn) {
  const Error boom("boom");
  // Must come before the restore call, as it changes the answers the mocks will give.
  GetParam().arrange(*this, boom);
  auto st = service().RestoreBackup(entryOf(populatedBackup()));
  ASSERT_FALSE(st);
  // Compares the entire text, so a module listed in addition would fail the test just as a missing
  // one would.
  EXPECT_EQ(st.error().message(), std::string("failed modules: ") + GetParam().modules);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ModuleFailureTest,
    ::testing::Values(
        ModuleFailure{"settings",
                      [](BackupRestoreTest& t, const Error& e) {
                        // A single refused call is enough; everything else keeps the fixture's
                        // answers.
                        ON_CALL(t.configurationService, UpdateZorianConfiguration)
                            .WillByDefault(Return(fail(e)));
                      },
                      "[zorian_config]"},
        ModuleFailure{
            "update_level",
            [](BackupRestoreTest& t, const Error& e) {
              ON_CALL(t.configurationService, SetUpdateLevel).WillByDefault(Return(fail(e)));
            },
            "[update_config]"},
        ModuleFailure{"activation",
                      [](BackupRestoreTest& t, const Error& e) {
                        // ActivateZorian still answers as usual, so only the stored status is
                        // named.
                        ON_CALL(t.vimbrel, RestoreActivation).WillByDefault(Return(fail(e)));
                      },
                      "[activation]"},
        ModuleFailure{"wlan",
                      [](BackupRestoreTest& t, const Error& e) {
                        ON_CALL(t.network, ConfigureWlan).WillByDefault(Return(fail(e)));
                      },
                      "[wlan]"},
        ModuleFailure{"section",
                      [](BackupRestoreTest& t, const Error& e) {
                        // Matches Attic alone; Ground still reaches the fixture's default. Loft is
                        // listed too, since its section has no new id. Instance 7, which sits in
                        // Loft, is not: it is restored with room 0.
                        ON_CALL(t.rooms, AddSection("Attic", true)).WillByDefault(Return(fail(e)));
                      },
                      "[section_Attic room_Loft]"},
        ModuleFailure{"room",
                      [](BackupRestoreTest& t, const Error& e) {
                        // No instance or link refers to Hall, so nothing else is affected.
                        ON_CALL(t.rooms, AddRoom(_, "Hall", _)).WillByDefault(Return(fail(e)));
                      },
                      "[room_Hall]"},
        ModuleFailure{
            "user",
            [](BackupRestoreTest& t, const Error& e) {
              // Only jo is refused; the admin, restored first, goes through.
              ON_CALL(t.auth, RestoreUser("jo", _, _, _, _)).WillByDefault(Return(fail(e)));
            },
            "[user_jo]"},
        ModuleFailure{"icon",
                      [](BackupRestoreTest& t, const Error& e) {
                        // The controller's link to this icon does not add a second name, as links
                        // are never listed.
                        ON_CALL(t.icons, ImportIcon).WillByDefault(Return(fail(e)));
                      },
                      "[icon_6f1e0000-0000-4000-8000-000000000001]"},
        ModuleFailure{"category",
                      [](BackupRestoreTest& t, const Error& e) {
                        ON_CALL(t.categories, ImportCategory).WillByDefault(Return(fail(e)));
                      },
                      "[category_dimmer]"},
        ModuleFailure{"vendor",
                      [](BackupRestoreTest& t, const Error& e) {
                        ON_CALL(t.vendors, ImportVendor).WillByDefault(Return(fail(e)));
                      },
                      "[vendor_v-1]"},
        ModuleFailure{"template",
                      [](BackupRestoreTest& t, const Error& e) {
                        // Instance 7 names this template but brings its own device text, so it is
                        // restored regardless.
                        ON_CALL(t.devices, ImportDevice).WillByDefault(Return(fail(e)));
                      },
                      "[template_t-1]"},
        ModuleFailure{"instance",
                      [](BackupRestoreTest& t, const Error& e) {
                        // Both instances fail and are listed one by one. The controller is still
                        // created, and its instance links are skipped with a warning only.
                        ON_CALL(t.instances, RestoreInstance).WillByDefault(Return(fail(e)));
                      },
                      "[instance_7 instance_8]"},
        ModuleFailure{"controller",
                      [](BackupRestoreTest& t, const Error& e) { t.controllers.failCreate = e; },
                      "[controller_energy controller_hall]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that cannot be decoded must fail just its own record, before the service is asked to store
// it.
TEST_F(BackupRestoreTest, UndecodableTemplateAndInstanceAreNamed) {
  proto::Backup b = populatedBackup();
  // Broken JSON, so decoding fails and ImportDevice is never reached.
  b.mutable_local_templates(0)->set_template_("{not json");
  // Well-formed JSON, but an array, which does not decode to a configuration.
  b.mutable_instances(1)->set_configuration("[1, 2]");
  EXPECT_CALL(devices, ImportDevice).Times(0);
  zorian::testing::CapturedLog log;
  auto st = service().RestoreBackup(entryOf(std::move(b)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed modules: [template_t-1 instance_8]");
  // Only the beginning of the line is counted, which leaves the decoder's own wording open.
  EXPECT_EQ(log.Count("cannot restore template t-1: "), 1);
  EXPECT_EQ(log.Count("cannot restore instance 8: "), 1);
  // The link of the instance that failed is skipped, the other one stored.
  EXPECT_EQ(log.Count("could not restore controller instance: instance 8 not restored"), 1);
  // Of the links to instances 7 and 8, only the one to 7 is stored.
  EXPECT_EQ(controllers.instanceXrefs.size(), 1u);
}

TEST_F(BackupRestoreTest, UnknownBusAndControllerTypesAreNotCreatedButNamed) {
  proto::Backup b = populatedBackup();
  // The cast puts a number in the field that the restore has no branch for; the controller type
  // below gets the same treatment.
  b.mutable_hardware_buses(0)->set_type(static_cast<proto::HardwareBus::HardwareBusType>(7));
  b.mutable_controllers(0)->set_type(static_cast<proto::Backup::Controller::ControllerType>(11));
  auto st = service().RestoreBackup(entryOf(std::move(b)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed modules: [bus_Bus 1 controller_energy]");
  // Only Bus 2 reached AddInterface.
  EXPECT_EQ(addedBuses.size(), 1u);
  // A controller that was not created gets no links, so the list holds neither its creation nor
  // any line for its xrefs.
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"controller create fibaro-hc3 hall"}));
}

// An almost empty message: absent singular records are skipped without being listed, and absent
// sub-messages inside a record read as zeros and empty strings.
TEST_F(BackupRestoreTest, AbsentMembersReadAsEmpty) {
  proto::Backup b;
  auto* bus = b.add_hardware_buses();  // RS485 without parameters
  bus->set_id(1);
  bus->set_name("tcp");
  auto* controller = b.add_controllers();  // HC2 without settings or links
  controller->set_name("bare");
  // Calling any of these with an empty record would overwrite what the reset left.
  EXPECT_CALL(network, ConfigureLan).Times(0);
  EXPECT_CALL(network, ConfigureWlan).Times(0);
  EXPECT_CALL(configurationService, UpdateZorianConfiguration).Times(0);
  EXPECT_CALL(configurationService, SetUpdateLevel).Times(0);
  EXPECT_CALL(vimbrel, RestoreActivation).Times(0);
  // The reactivation does not depend on the backup holding activation data.
  EXPECT_CALL(vimbrel, ActivateZorian());
  zorian::testing::CapturedLog log;

  auto st = service().RestoreBackup(entryOf(std::move(b)));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(addedBuses.size(), 1u);
  EXPECT_EQ(addedBuses[0].Type, "rs485");
  // Every parameter zero; protocol 0 is RS485_MODBUSRTU.
  model::HardwareBusParams zero;
  zero.Protocol = "modbusRTU";
  EXPECT_EQ(addedBuses[0].Params, zero);
  ASSERT_EQ(controllers.controllers.size(), 1u);
  // The controller is created with every settings member at its default.
  EXPECT_EQ(controllers.controllers[0].Settings, model::ControllerSettings{});
  EXPECT_EQ(log.Count("backup holds no lan config"), 1);
  EXPECT_EQ(log.Count("backup holds no activation data"), 1);
}

TEST_F(BackupRestoreTest, ActivationWithoutTimestampIsTheEpochAndUnknownStateEmpty) {
  proto::Backup b;
  // A number outside the known states, with the timestamp left out as well.
  b.mutable_activation_data()->set_state(static_cast<proto::ActivationData::ActivationState>(9));
  model::VimbrelActivationStatus restored;
  EXPECT_CALL(vimbrel, RestoreActivation).WillOnce([&](const auto& a) {
    restored = a;
    return ok();
  });
  // Neither the unknown state nor the missing time counts as a failure.
  ASSERT_TRUE(service().RestoreBackup(entryOf(std::move(b))));
  EXPECT_EQ(restored.Timestamp, Time::FromUnix(0));
  EXPECT_EQ(restored.ActivationStatus, "");
}

// Calls the translation functions directly, with values beyond their tables and with some known
// ones, since the restore relies on an empty word for whatever it cannot translate.
TEST_F(BackupRestoreTest, SchemaValuesOutsideTheTablesRestoreAsEmptyWords) {
  EXPECT_EQ(ResolveModeFromSchema(5), "");
  EXPECT_EQ(KeyManagementFromSchema(3), "");
  EXPECT_EQ(ProtocolFromSchema(2), "");
  EXPECT_EQ(ProtocolFromSchema(proto::DALI), "dali");
  EXPECT_EQ(ProtocolFromSchema(proto::RS485_MODBUSRTU), "modbusRTU");
  // The L variant shares the type word of the plain HC2.
  EXPECT_EQ(ControllerTypeFromSchema(proto::Backup::Controller::FIBARO_HC2L), "fibaro-hc2");
  EXPECT_EQ(ControllerTypeFromSchema(4), "");
}

// The second restore is started from inside the first one's reset, so the overlap is certain
// without threads or timing.
TEST_F(BackupRestoreTest, OneRestoreAtATime) {
  // Filled by the action below and checked once the first restore has returned.
  Status second;
  // Expecting exactly one call also shows that the refused restore never reached the reset.
  EXPECT_CALL(system, PerformFactoryReset()).WillOnce([&] {
    // A second restore asked for while the first one runs.
    second = service().RestoreBackup(entryOf(populatedBackup()));
    return ok();
  });
  // The refusal of the second request must not disturb the first, which still ends with ok.
  EXPECT_TRUE(service().RestoreBackup(entryOf(populatedBackup())));
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrBackupRestoreRunning));

  // Once the first has ended, the next one runs.
  EXPECT_CALL(system, PerformFactoryReset()).WillOnce(Return(ok()));
  // Succeeds only if the first restore released the flag on its way out and the refused one left
  // no trace.
  EXPECT_TRUE(service().RestoreBackup(entryOf(populatedBackup())));
}

// Checks the order of the steps through their debug lines, together with the service field on
// every line.
TEST_F(BackupRestoreTest, DebugLinesFollowTheSteps) {
  zorian::testing::CapturedLog log;
  ASSERT_TRUE(service().RestoreBackup(entryOf(populatedBackup())));
  // A selection, not the full log; other lines may stand between these. The two busID lines show
  // an instance with a bus and one without, where both sides of the arrow are blank.
  std::vector<std::string> order = {"performing factory reset",
                                    "applying starter pack",
                                    "updating repository",
                                    "restoring zoRIAN config",
                                    "restoring update config",
                                    "restoring zoRIAN activation",
                                    "reactivating zoRIAN",
                                    "restoring lan config",
                                    "restoring wlan config",
                                    "restoring bus: 4 Bus 1",
                                    "restoring section: 1 Ground",
                                    "restoring room: 11 Loft",
                                    "restoring user: jo",
                                    "restoring icon: 6f1e0000-0000-4000-8000-000000000001",
                                    "restoring category: light dimmer",
                                    "restoring vendor: v-1 V",
                                    "restoring template: t-1",
                                    "restoring instance: 7",
                                    "busID: 5 -> 102 (map[4:101 5:102])",
                                    "busID:  ->  (map[4:101 5:102])",
                                    "restoring controller: hall"};
  std::string text = log.Text();
  // Each search starts at the previous match, so a line that exists only earlier in the text
  // counts as missing.
  size_t at = 0;
  for (const auto& line : order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    // After a miss the position stays where it was, so the remaining lines are still checked and
    // one gap does not fail them all.
    if (found != std::string::npos) at = found;
  }
  // As many service fields as lines: with one field to a line, none was written without it.
  EXPECT_EQ(log.Count("service=backup"), static_cast<int>(log.Lines().size()));
}

}  // namespace
}  // namespace zorian::service::backups
