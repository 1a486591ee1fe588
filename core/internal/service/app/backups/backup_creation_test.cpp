/*
 * Checks how the backup service turns the answers of the other services into one backup message.
 * The tests give the mocks and the controller store their answers, then create a full or a cloud
 * backup and compare the fields of the entry and of the message inside it. Two rules run through
 * them: a stored string that the schema does not know falls back to a fixed enum value, and a
 * failed read ends the creation with that error. The full backup takes the whole catalogue, the
 * cloud backup only its local part.
 */
#include <fcntl.h>

#include <fstream>

#include "core/internal/service/app/backups/backups_test_support.h"

namespace zorian::service::backups {
namespace {

using ::testing::_;
using ::testing::Return;

// Builds an instance whose texts follow from its id, so a mix-up of entries shows: id 7 gets the
// template "tmpl-7" and the name "instance 7". Room and bus stay optional because an absent one
// and the id 0 are different cases.
model::Instance instance(int32_t id, std::optional<int32_t> room, std::optional<int32_t> bus) {
  model::Instance i;
  i.ID = id;
  i.RoomID = room;
  i.HardwareBusID = bus;
  i.Device.TemplateUUID = "tmpl-" + std::to_string(id);
  i.Configuration.Name = "instance " + std::to_string(id);
  return i;
}

class BackupCreationTest : public BackupServiceTest {
 protected:
  // An icon file the icon service hands out.
  IconFile iconFile(const std::string& content) {
    // Calls share this one path and overwrite its content, so an icon file has to be read before
    // the next one is made.
    std::string path = configuration.BackupPath + "-icon.png";
    // The stream is a temporary and closes at the end of the statement, which flushes the content
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << content;
    return IconFile(::open(path.c_str(), O_RDONLY), path);
  }
};

TEST_F(BackupCreationTest, EmptyGatewayGivesEmptyListsAndSchemaVersion) {
  auto entry = service().CreateFullBackup("nightly");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Name, "nightly");
  EXPECT_EQ(entry->FirmwareVersion, "1.2.3");
  EXPECT_EQ(entry->BackupSchema, "v1.0");
  EXPECT_EQ(entry->Timestamp, clock);
  // Creation alone leaves the UUID and the type of the entry empty.
  EXPECT_EQ(entry->UUID, "");
  EXPECT_EQ(entry->Type, "");
  EXPECT_EQ(entry->Instances, 0);
  const auto& b = *entry->Backup;
  EXPECT_EQ(b.schema_version(), "v1.0");
  // These five messages are set even when nothing is configured, whereas the lists below just stay
  // empty.
  EXPECT_TRUE(b.has_activation_data() && b.has_zorian_config() && b.has_update_config() &&
              b.has_lan() && b.has_wlan());
  // Sizes cannot be negative, so a sum of 0 proves all ten lists empty at once.
  EXPECT_EQ(b.controllers_size() + b.hardware_buses_size() + b.sections_size() + b.rooms_size() +
                b.instances_size() + b.users_size() + b.local_templates_size() +
                b.local_icons_size() + b.local_categories_size() + b.local_vendors_size(),
            0);
}

TEST_F(BackupCreationTest, SettingsNetworkAndActivationTranslate) {
  model::VimbrelActivationStatus activation;
  activation.IsSynced = true;
  activation.ActivationStatus = "ALREADY_ACTIVATED";
  // 250 is the nanosecond part. It has to arrive in nanos() on its own and not be folded into the
  // seconds.
  activation.Timestamp = Time::FromUnix(1600000000, 250);
  ON_CALL(vimbrel, GetActivationStatus()).WillByDefault(Return(activation));
  model::ZorianConfiguration config;
  config.Name = "Gateway";
  config.LogLevel = 5;
  config.RecordLogLevel = 3;
  // Stored with the other settings, but written to a message of its own, update_config, while the
  // name and the log level go to zorian_config.
  config.UpdateLevel = "staging";
  config.WizardDone = true;
  config.WizardStep = 4;
  ON_CALL(configurationService, GetZorianConfiguration()).WillByDefault(Return(config));
  ON_CALL(network, GetLanConfiguration())
      .WillByDefault(Return(
          NetworkLanConfig{true, "ignore", "10.0.0.2", "255.0.0.0", "10.0.0.1", "10.0.0.1"}));
  ON_CALL(network, GetWlanConfiguration())
      .WillByDefault(
          Return(NetworkWlanConfig{false, "shared", "", "", "", "", "home", "passphrase", "sae"}));

  auto entry = service().CreateFullBackup("x");
  ASSERT_TRUE(entry);
  const auto& b = *entry->Backup;
  EXPECT_TRUE(b.activation_data().is_synced());
  // This flag is not derived from the state: it stays false although the state says
  // ALREADY_ACTIVATED.
  EXPECT_FALSE(b.activation_data().has_been_activated());
  EXPECT_EQ(b.activation_data().state(), proto::ActivationData::ALREADY_ACTIVATED);
  EXPECT_EQ(b.activation_data().timestamp().seconds(), 1600000000);
  EXPECT_EQ(b.activation_data().timestamp().nanos(), 250);
  EXPECT_EQ(b.zorian_config().name(), "Gateway");
  EXPECT_EQ(b.zorian_config().log_level(), 5u);
  EXPECT_TRUE(b.zorian_config().is_wizard_completed());
  EXPECT_EQ(b.update_config().update_level(), "staging");
  EXPECT_TRUE(b.lan().enabled());
  // The stored mode here is "ignore", and for the WLAN below it is "shared". Both must come out as
  // DHCP. Strings without an entry give STATIC, as the table test shows, so these two need entries
  // of their own.
  EXPECT_EQ(b.lan().resolve_mode(), proto::Backup::DHCP);
  EXPECT_EQ(b.lan().dns(), "10.0.0.1");
  EXPECT_EQ(b.wlan().resolve_mode(), proto::Backup::DHCP);
  EXPECT_EQ(b.wlan().ssid(), "home");
  EXPECT_EQ(b.wlan().password(), "passphrase");
  // The stored "sae" gives NONE, the same value as a string that the key management table does not
  // know.
  EXPECT_EQ(b.wlan().key_management(), proto::Backup::NONE);
}

TEST_F(BackupCreationTest, TranslationTables) {
  // One string goes through all six translations, so a row checks the tables that know it together
  // with the fallback of those that do not. "dali", for example, is known as a bus type and as a
  // protocol, and gives STATIC, NONE, FIBARO_HC2 and NOT_ACTIVATED elsewhere. A new entry in one
  // table must leave the other five columns as they are.
  struct Case {
    std::string stored;
    // Plain ints, so that one row can hold values of six different enums.
    int resolve, key, controller, bus, protocol, activation;
  } cases[] = {
      {"static", proto::Backup::STATIC, proto::Backup::NONE, proto::Backup::Controller::FIBARO_HC2,
       proto::HardwareBus::RS485, proto::RS485_MODBUSRTU, proto::ActivationData::NOT_ACTIVATED},
      {"dhcp", proto::Backup::DHCP, proto::Backup::NONE, proto::Backup::Controller::FIBARO_HC2,
       proto::HardwareBus::RS485, proto::RS485_MODBUSRTU, proto::ActivationData::NOT_ACTIVATED},
      {"wep", proto::Backup::STATIC, proto::Backup::WEP, proto::Backup::Controller::FIBARO_HC2,
       proto::HardwareBus::RS485, proto::RS485_MODBUSRTU, proto::ActivationData::NOT_ACTIVATED},
      {"wpa-psk", proto::Backup::STATIC, proto::Backup::WPAPSK,
       proto::Backup::Controller::FIBARO_HC2, proto::HardwareBus::RS485, proto::RS485_MODBUSRTU,
       proto::ActivationData::NOT_ACTIVATED},
      {"fibaro-hc3", proto::Backup::STATIC, proto::Backup::NONE,
       proto::Backup::Controller::FIBARO_HC3, proto::HardwareBus::RS485, proto::RS485_MODBUSRTU,
       proto::ActivationData::NOT_ACTIVATED},
      {"riri", proto::Backup::STATIC, proto::Backup::NONE, proto::Backup::Controller::RIRI,
       proto::HardwareBus::RS485, proto::RS485_MODBUSRTU, proto::ActivationData::NOT_ACTIVATED},
      {"dali", proto::Backup::STATIC, proto::Backup::NONE, proto::Backup::Controller::FIBARO_HC2,
       proto::HardwareBus::DALI, proto::DALI, proto::ActivationData::NOT_ACTIVATED},
      {"RS485Raw", proto::Backup::STATIC, proto::Backup::NONE,
       proto::Backup::Controller::FIBARO_HC2, proto::HardwareBus::RS485, proto::RS485_RAW,
       proto::ActivationData::NOT_ACTIVATED},
      {"ACTIVATION_REFUSED", proto::Backup::STATIC, proto::Backup::NONE,
       proto::Backup::Controller::FIBARO_HC2, proto::HardwareBus::RS485, proto::RS485_MODBUSRTU,
       proto::ActivationData::ACTIVATION_REFUSED},
      {"ACTIVATED", proto::Backup::STATIC, proto::Backup::NONE,
       proto::Backup::Controller::FIBARO_HC2, proto::HardwareBus::RS485, proto::RS485_MODBUSRTU,
       proto::ActivationData::ACTIVATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ResolveModeToSchema(c.stored), c.resolve);
    EXPECT_EQ(KeyManagementToSchema(c.stored), c.key);
    EXPECT_EQ(ControllerTypeToSchema(c.stored), c.controller);
    EXPECT_EQ(BusTypeToSchema(c.stored), c.bus);
    EXPECT_EQ(ProtocolToSchema(c.stored), c.protocol);
    EXPECT_EQ(ActivationStateToSchema(c.stored), c.activation);
  }
}

TEST_F(BackupCreationTest, BusesKeepParamsOfTheirOwnType) {
  // The port, line settings and protocol are all set to values that can be told apart in the
  // result, so a field copied to the wrong place shows.
  model::HardwareBus rs;
  rs.ID = 4;
  rs.Name = "Bus 1";
  rs.IsDefault = true;
  rs.Type = "rs485";
  rs.Params.PortPath = "ttyUSB0";
  rs.Params.Baud = 19200;
  rs.Params.Data = 8;
  rs.Params.Stop = 2;
  rs.Params.Parity = "E";
  rs.Params.Protocol = "RS485Raw";
  rs.Params.TerminatorEnabled = true;
  rs.Params.SwapAB = true;
  model::HardwareBus dali;
  dali.ID = 5;
  dali.Type = "dali";
  // The address sits in the same Params struct as the serial fields. The type of the bus decides
  // which of them reach the backup.
  dali.Params.Address = 0x23;
  // A type that the schema does not know, with no parameters set.
  model::HardwareBus tcp;
  tcp.ID = 6;
  tcp.Type = "tcp";
  ON_CALL(buses, GetInterfaces())
      .WillByDefault(Return(std::vector<model::HardwareBus>{rs, dali, tcp}));

  auto entry = service().CreateFullBackup("x");
  ASSERT_TRUE(entry);
  const auto& out = entry->Backup->hardware_buses();
  ASSERT_EQ(out.size(), 3);
  EXPECT_EQ(out[0].id(), 4u);
  EXPECT_EQ(out[0].name(), "Bus 1");
  EXPECT_TRUE(out[0].is_default());
  ASSERT_TRUE(out[0].has_rs485());
  EXPECT_EQ(out[0].rs485().port(), "ttyUSB0");
  EXPECT_EQ(out[0].rs485().speed(), 19200u);
  EXPECT_EQ(out[0].rs485().data_bits(), 8u);
  EXPECT_EQ(out[0].rs485().stop_bits(), 2u);
  EXPECT_EQ(out[0].rs485().parity(), "E");
  EXPECT_EQ(out[0].rs485().protocol(), proto::RS485_RAW);
  EXPECT_TRUE(out[0].rs485().terminator_enabled() && out[0].rs485().swap_ab());
  EXPECT_EQ(out[1].type(), proto::HardwareBus::DALI);
  ASSERT_TRUE(out[1].has_dali());
  EXPECT_EQ(out[1].dali().address(), 0x23u);
  // The unknown type is written as RS485 but gets no parameters. Code that reads a backup must
  // therefore check which parameters are present and not rely on the type.
  EXPECT_EQ(out[2].type(), proto::HardwareBus::RS485);
  EXPECT_EQ(out[2].params_case(), proto::HardwareBus::PARAMS_NOT_SET);
}

TEST_F(BackupCreationTest, RoomsStandGroupedBeforeTheirSection) {
  // The last two values of a section are its local and its default flag, in this order; rooms
  // carry the same pair after their section id. The checks below on "Ground" and "Attic" tell the
  // two apart.
  ON_CALL(rooms, GetSections())
      .WillByDefault(Return(std::vector<model::Section>{
          {1, "Ground", false, true}, {2, "Attic", true, false}, {3, "Cellar", true, false}}));
  // Rooms are asked for section by section. WillOnce also demands that the query for a section
  // runs exactly once, so a skipped or repeated section fails the test.
  EXPECT_CALL(rooms, GetRoomsBySectionID(1))
      .WillOnce(Return(
          std::vector<model::Room>{{10, "Hall", 1, false, true}, {11, "Kitchen", 1, true, false}}));
  // A section without rooms must still be listed, and must not stop the walk before the third one.
  EXPECT_CALL(rooms, GetRoomsBySectionID(2)).WillOnce(Return(std::vector<model::Room>{}));
  EXPECT_CALL(rooms, GetRoomsBySectionID(3))
      .WillOnce(Return(std::vector<model::Room>{{12, "Wine", 3, true, false}}));

  auto entry = service().CreateFullBackup("x");
  ASSERT_TRUE(entry);
  const auto& b = *entry->Backup;
  ASSERT_EQ(b.sections_size(), 3);
  // Two, none and one room make three in a single flat list. It follows the order of the sections,
  // so the room of the cellar comes last, and section_id is what ties a room to its section.
  ASSERT_EQ(b.rooms_size(), 3);
  EXPECT_EQ(b.sections(0).name(), "Ground");
  EXPECT_TRUE(b.sections(0).is_default());
  EXPECT_TRUE(b.sections(1).is_local());
  EXPECT_EQ(b.rooms(0).name(), "Hall");
  EXPECT_EQ(b.rooms(0).section_id(), 1u);
  EXPECT_TRUE(b.rooms(0).is_default());
  EXPECT_EQ(b.rooms(1).id(), 11u);
  EXPECT_EQ(b.rooms(2).name(), "Wine");
  EXPECT_EQ(b.rooms(2).section_id(), 3u);
}

TEST_F(BackupCreationTest, InstancesUsersAndPresenceOfRoomAndBus) {
  // Answers only a call with an empty first argument and a default connector type. A call that
  // narrowed the list would not get these three instances.
  ON_CALL(instances, GetInstances(std::optional<int32_t>(), ConnectorType()))
      .WillByDefault(Return(std::vector<model::Instance>{
          instance(7, 10, 4), instance(8, std::nullopt, std::nullopt), instance(9, 0, 0)}));
  model::User admin{1, "admin", "Admin", std::nullopt, true, "$hash$"};
  model::User user{2, "jo", "Jo", "jo@example.com", false, "$other$"};
  ON_CALL(auth, GetUsers()).WillByDefault(Return(std::vector<model::User>{admin, user}));

  auto entry = service().CreateFullBackup("x");
  ASSERT_TRUE(entry);
  const auto& b = *entry->Backup;
  EXPECT_EQ(entry->Instances, 3);
  ASSERT_EQ(b.instances_size(), 3);
  EXPECT_EQ(b.instances(0).id(), 7u);
  EXPECT_EQ(b.instances(0).room_id(), 10u);
  EXPECT_EQ(b.instances(0).bus_id(), 4u);
  EXPECT_EQ(b.instances(0).template_uuid(), "tmpl-7");
  // A second instance built from the same arguments supplies the expected values here and in the
  // next check, so the test does not depend on how they look in detail.
  EXPECT_EQ(b.instances(0).device(), *instance(7, 10, 4).Device.Value());
  EXPECT_EQ(b.instances(0).configuration(), *instance(7, 10, 4).Configuration.Value());
  // Absence survives the translation. Instance 8 has neither room nor bus and leaves both fields
  // unset, while instance 9 has the id 0 for both, which counts as present. Testing the ids for 0
  // instead of for presence would break the last two checks.
  EXPECT_FALSE(b.instances(1).has_room_id());
  EXPECT_FALSE(b.instances(1).has_bus_id());
  EXPECT_TRUE(b.instances(2).has_room_id());
  EXPECT_TRUE(b.instances(2).has_bus_id());

  ASSERT_EQ(b.users_size(), 2);
  EXPECT_EQ(b.users(0).login(), "admin");
  // The hash is carried over as stored, without being computed again.
  EXPECT_EQ(b.users(0).password_hash(), "$hash$");
  // The absent email of the first user becomes an empty string.
  EXPECT_EQ(b.users(0).email(), "");
  EXPECT_TRUE(b.users(0).is_admin());
  EXPECT_EQ(b.users(1).email(), "jo@example.com");
  EXPECT_FALSE(b.users(1).is_admin());
}

TEST_F(BackupCreationTest, ControllersWithSettingsAndLinks) {
  model::Controller riri;
  riri.ID = 1;
  riri.Type = "riri";
  riri.Name = "energy";
  riri.Settings.RIRI = {"user", "pw", 42, 900};
  model::Controller hc2;
  hc2.ID = 2;
  hc2.Type = "fibaro-hc2";
  hc2.Name = "hall";
  hc2.Settings.FibaroHC2 = {"10.0.0.9", "admin", "secret"};
  // Settings that do not belong to the type of this controller. They must not displace its own,
  // which the check for settings_hc2 below proves.
  hc2.Settings.RIRI = {"ignored", "ignored", 1, 1};
  // A type that the schema does not know, without settings and without links.
  model::Controller odd;
  odd.ID = 3;
  odd.Type = "zwave";
  controllers.controllers = {riri, hc2, odd};
  // A link names the controller first and the linked object second. Instance 7 is linked to
  // controllers 1 and 2, so the service has to sort the links by controller and not only by
  // instance.
  model::ControllerInstanceXref ririLink{1, 7, {}};
  ririLink.Params.ControllerDeviceID = 70;
  ririLink.Params.ValuesMap["power"] = {"p", "p*1000"};
  // An empty transform still makes an entry, which is why two values are expected below.
  ririLink.Params.ValuesMap["energy"] = {"e", ""};
  model::ControllerInstanceXref hc2Link{2, 7, {}};
  hc2Link.Params.ControllerDeviceID = 71;
  // Values on a link of a controller that is not of the type "riri". They have to be left out of
  // the backup.
  hc2Link.Params.ValuesMap["stray"] = {"x", ""};
  controllers.instanceXrefs = {ririLink, hc2Link};
  controllers.sectionXrefs = {{2, 1, {}}};
  controllers.sectionXrefs[0].Params.ControllerSectionID = 21;
  controllers.roomXrefs = {{2, 10, {}}};
  controllers.roomXrefs[0].Params.ControllerRoomID = 31;
  // Icons are linked by their UUID, so the key of this map is a string, unlike the numeric ids of
  // sections, rooms and instances.
  controllers.iconXrefs = {{2, "6f1e", {}}};
  controllers.iconXrefs[0].Params.ControllerIconID = 41;

  auto entry = service().CreateFullBackup("x");
  ASSERT_TRUE(entry);
  const auto& cs = entry->Backup->controllers();
  ASSERT_EQ(cs.size(), 3);

  EXPECT_EQ(cs[0].type(), proto::Backup::Controller::RIRI);
  EXPECT_EQ(cs[0].name(), "energy");
  ASSERT_TRUE(cs[0].has_settings_riri());
  EXPECT_EQ(cs[0].settings_riri().username(), "user");
  EXPECT_EQ(cs[0].settings_riri().password(), "pw");
  EXPECT_EQ(cs[0].settings_riri().building_id(), 42u);
  EXPECT_EQ(cs[0].settings_riri().interval(), 900u);
  // The map key is the id on the gateway, 7, and the entry holds the id on the controller, 70.
  // Mixing up the two sides would make at() throw.
  const auto& ririParams = cs[0].xrefs().instances().at(7);
  EXPECT_EQ(ririParams.controller_instance_id(), 70u);
  ASSERT_TRUE(ririParams.has_riri());
  EXPECT_EQ(ririParams.riri().values().size(), 2u);
  EXPECT_EQ(ririParams.riri().values().at("power").transform(), "p*1000");

  EXPECT_EQ(cs[1].type(), proto::Backup::Controller::FIBARO_HC2);
  ASSERT_TRUE(cs[1].has_settings_hc2());
  EXPECT_EQ(cs[1].settings_hc2().ip_address(), "10.0.0.9");
  EXPECT_EQ(cs[1].settings_hc2().password(), "secret");
  // The "stray" value set above must not have made a riri part here.
  EXPECT_FALSE(cs[1].xrefs().instances().at(7).has_riri());
  EXPECT_EQ(cs[1].xrefs().sections().at(1).controller_section_id(), 21u);
  EXPECT_EQ(cs[1].xrefs().rooms().at(10).controller_room_id(), 31u);
  EXPECT_EQ(cs[1].xrefs().icon().at("6f1e").controller_icon_id(), 41u);

  // "zwave" falls back to FIBARO_HC2 but gets no settings, so here too the type does not promise
  // them. The message for the links is present although there are none.
  EXPECT_EQ(cs[2].type(), proto::Backup::Controller::FIBARO_HC2);
  EXPECT_EQ(cs[2].settings_case(), proto::Backup::Controller::SETTINGS_NOT_SET);
  EXPECT_TRUE(cs[2].has_xrefs());
}

TEST_F(BackupCreationTest, FullAndCloudCatalogues) {
  model::Device cloudDevice;
  cloudDevice.UUID = "cloud-tmpl";
  cloudDevice.IsCommitted = true;
  model::Device localDevice;
  // Differs from the cloud device in the local, archived and committed flags, so the checks show
  // that a flag stays with its own template.
  localDevice.UUID = "local-tmpl";
  localDevice.IsLocal = true;
  localDevice.IsArchived = true;
  localDevice.Template.TemplateUUID = "local-tmpl";
  // The two lists come from separate calls: the full backup is built on all devices, the cloud
  // backup on the local ones. Icons and vendors are arranged in the same way.
  ON_CALL(devices, GetAllDevices())
      .WillByDefault(Return(std::vector<model::Device>{cloudDevice, localDevice}));
  ON_CALL(devices, GetLocalDevices())
      .WillByDefault(Return(std::vector<model::Device>{localDevice}));
  model::Icon cloudIcon{"c-icon", "Cloud", "cicon.png", {}, false};
  model::Icon localIcon{"l-icon", "Local", "licon.png", model::IconTags{"a", "b"}, true};
  ON_CALL(icons, GetIcons()).WillByDefault(Return(std::vector<model::Icon>{cloudIcon, localIcon}));
  ON_CALL(icons, GetLocalIcons()).WillByDefault(Return(std::vector<model::Icon>{localIcon}));
  // The content names the icon, so a file attached to the wrong icon shows. The mock answers
  // repeatedly because both backups below read icon files.
  EXPECT_CALL(icons, GetFileForIcon(_)).WillRepeatedly([this](const model::Icon& icon) {
    return Result<IconFile>(iconFile("png of " + icon.UUID));
  });
  // A main category that is not local with one local and one other child, and a local main
  // category without children. Categories have a single call for the whole tree, so the cloud
  // backup has to pick out the local ones itself.
  CategoryTree tree;
  tree.MainCategories.push_back({"light",
                                 model::CategoryTranslations({{"en", "Light"}}),
                                 {{"dimmer", {}, true}, {"switch", {}, false}},
                                 false});
  tree.MainCategories.push_back({"mine", {}, {}, true});
  ON_CALL(categories, GetCategoriesTree()).WillByDefault(Return(tree));
  model::Vendor cloudVendor{"c-vendor", "C", "C Inc", "DE", "logo", "web", false};
  model::Vendor localVendor{"l-vendor", "L", "L Ltd", "PL", "", "", true};
  ON_CALL(vendors, GetAllVendors())
      .WillByDefault(Return(std::vector<model::Vendor>{cloudVendor, localVendor}));
  ON_CALL(vendors, GetLocalVendors())
      .WillByDefault(Return(std::vector<model::Vendor>{localVendor}));

  auto full = service().CreateFullBackup("full");
  ASSERT_TRUE(full) << full.error().message();
  const auto& f = *full->Backup;
  // Despite its name the list holds both templates in a full backup. The is_local flag of an entry
  // tells them apart.
  ASSERT_EQ(f.local_templates_size(), 2);
  EXPECT_EQ(f.local_templates(1).uuid(), "local-tmpl");
  EXPECT_EQ(f.local_templates(1).template_(), *localDevice.Template.Value());
  EXPECT_TRUE(f.local_templates(1).is_local() && f.local_templates(1).is_archived());
  EXPECT_TRUE(f.local_templates(0).is_committed());
  ASSERT_EQ(f.local_icons_size(), 2);
  EXPECT_EQ(f.local_icons(0).icon(), "png of c-icon");
  EXPECT_EQ(f.local_icons(1).tags_size(), 2);
  // The tree is flattened with a parent ahead of its children: "light", "dimmer", "switch",
  // "mine". Main categories have no parent id, and the children name theirs.
  ASSERT_EQ(f.local_categories_size(), 4);
  EXPECT_EQ(f.local_categories(0).id(), "light");
  EXPECT_FALSE(f.local_categories(0).has_parent_id());
  EXPECT_EQ(f.local_categories(0).translations().at("en"), "Light");
  EXPECT_EQ(f.local_categories(1).id(), "dimmer");
  EXPECT_EQ(f.local_categories(1).parent_id(), "light");
  EXPECT_EQ(f.local_categories(3).id(), "mine");
  ASSERT_EQ(f.local_vendors_size(), 2);
  EXPECT_EQ(f.local_vendors(0).long_name(), "C Inc");
  EXPECT_EQ(f.local_vendors(0).website_url(), "web");

  auto cloud = service().CreateCloudBackup("cloud");
  ASSERT_TRUE(cloud);
  const auto& c = *cloud->Backup;
  ASSERT_EQ(c.local_templates_size(), 1);
  EXPECT_EQ(c.local_templates(0).uuid(), "local-tmpl");
  ASSERT_EQ(c.local_icons_size(), 1);
  EXPECT_EQ(c.local_icons(0).icon(), "png of l-icon");
  // Only "dimmer" and "mine" are local. "dimmer" keeps its parent id although "light" is left out,
  // so a parent id in a cloud backup may name a category that the backup does not contain.
  ASSERT_EQ(c.local_categories_size(), 2);
  EXPECT_EQ(c.local_categories(0).id(), "dimmer");
  EXPECT_EQ(c.local_categories(0).parent_id(), "light");
  EXPECT_EQ(c.local_categories(1).id(), "mine");
  ASSERT_EQ(c.local_vendors_size(), 1);
  EXPECT_EQ(c.local_vendors(0).uuid(), "l-vendor");
}

// Breaks one read after another while the others succeed, and expects that very error instead of a
// backup with a gap in it. A new source of data in the backup needs a row here and a working
// answer in the loop below.
TEST_F(BackupCreationTest, AnyFailedReadEndsCreationWithItsError) {
  const Error boom("boom");
  struct Case {
    const char* name;
    // The lambdas capture by reference and act on the fixture only when called, so building the
    // table breaks nothing yet.
    std::function<void()> arrange;
  } cases[] = {
      {"system info", [&] { ON_CALL(system, GetSystemInfo()).WillByDefault(Return(fail(boom))); }},
      {"activation",
       [&] { ON_CALL(vimbrel, GetActivationStatus()).WillByDefault(Return(fail(boom))); }},
      {"settings",
       [&] {
         ON_CALL(configurationService, GetZorianConfiguration()).WillByDefault(Return(fail(boom)));
       }},
      {"lan", [&] { ON_CALL(network, GetLanConfiguration()).WillByDefault(Return(fail(boom))); }},
      {"wlan", [&] { ON_CALL(network, GetWlanConfiguration()).WillByDefault(Return(fail(boom))); }},
      {"controllers", [&] { controllers.failWith = boom; }},
      {"buses", [&] { ON_CALL(buses, GetInterfaces()).WillByDefault(Return(fail(boom))); }},
      {"sections", [&] { ON_CALL(rooms, GetSections()).WillByDefault(Return(fail(boom))); }},
      {"rooms",
       [&] {
         // One section is needed, because without it no rooms would be asked for and the failure
         // would not be reached.
         ON_CALL(rooms, GetSections()).WillByDefault(Return(std::vector<model::Section>{{1}}));
         ON_CALL(rooms, GetRoomsBySectionID).WillByDefault(Return(fail(boom)));
       }},
      {"instances", [&] { ON_CALL(instances, GetInstances).WillByDefault(Return(fail(boom))); }},
      {"users", [&] { ON_CALL(auth, GetUsers()).WillByDefault(Return(fail(boom))); }},
      {"templates", [&] { ON_CALL(devices, GetAllDevices()).WillByDefault(Return(fail(boom))); }},
      {"icons", [&] { ON_CALL(icons, GetIcons()).WillByDefault(Return(fail(boom))); }},
      {"icon file",
       [&] {
         // For the same reason there has to be one icon, whose file then cannot be had.
         ON_CALL(icons, GetIcons()).WillByDefault(Return(std::vector<model::Icon>{{"gone"}}));
         ON_CALL(icons, GetFileForIcon).WillByDefault([&](const model::Icon&) {
           return Result<IconFile>(fail(boom));
         });
       }},
      {"categories",
       [&] { ON_CALL(categories, GetCategoriesTree()).WillByDefault(Return(fail(boom))); }},
      {"vendors", [&] { ON_CALL(vendors, GetAllVendors()).WillByDefault(Return(fail(boom))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every read answers again; the case then breaks one.
    controllers.failWith.reset();
    // gmock takes the newest matching ON_CALL, so these lines undo the break of the previous round
    // and the arrange() after them sets the new one; the other way round, no case would fail. The
    // answers for the rooms of a section and for icon files are not renewed, which does not matter
    // because the lists of sections and icons are empty again.
    ON_CALL(system, GetSystemInfo()).WillByDefault(Return(SystemInfo{}));
    ON_CALL(vimbrel, GetActivationStatus()).WillByDefault(Return(model::VimbrelActivationStatus{}));
    ON_CALL(configurationService, GetZorianConfiguration())
        .WillByDefault(Return(model::ZorianConfiguration{}));
    ON_CALL(network, GetLanConfiguration()).WillByDefault(Return(NetworkLanConfig{}));
    ON_CALL(network, GetWlanConfiguration()).WillByDefault(Return(NetworkWlanConfig{}));
    ON_CALL(buses, GetInterfaces()).WillByDefault(Return(std::vector<model::HardwareBus>{}));
    ON_CALL(rooms, GetSections()).WillByDefault(Return(std::vector<model::Section>{}));
    ON_CALL(instances, GetInstances).WillByDefault(Return(std::vector<model::Instance>{}));
    ON_CALL(auth, GetUsers()).WillByDefault(Return(std::vector<model::User>{}));
    ON_CALL(devices, GetAllDevices()).WillByDefault(Return(std::vector<model::Device>{}));
    ON_CALL(icons, GetIcons()).WillByDefault(Return(std::vector<model::Icon>{}));
    ON_CALL(categories, GetCategoriesTree()).WillByDefault(Return(CategoryTree{}));
    ON_CALL(vendors, GetAllVendors()).WillByDefault(Return(std::vector<model::Vendor>{}));
    c.arrange();
    auto entry = service().CreateFullBackup("x");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), boom);
  }
}

}  // namespace
}  // namespace zorian::service::backups
