/*
 * Checks that a backup message survives the gzip container in both directions and that bad
 * containers give the expected error. Most tests share one filled message with maps, one-of
 * members and optional fields set to zero values, the parts an encoding could lose. Some
 * containers come straight from GzipCompress, so reading does not depend on MarshalBackup's
 * header.
 */
#include "shared/pkg/protomodel/backup_entry.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "shared/pkg/protomodel/gzip_stream.h"

namespace zorian::protomodel {
namespace {

using google::protobuf::util::MessageDifferencer;

proto::Backup populatedBackup() {
  proto::Backup b;
  b.set_schema_version("v1.0");
  auto* act = b.mutable_activation_data();
  act->set_is_synced(true);
  act->set_state(proto::ActivationData::ALREADY_ACTIVATED);
  act->mutable_timestamp()->set_seconds(1700000000);
  act->mutable_timestamp()->set_nanos(5);
  b.mutable_zorian_config()->set_name("Gateway");
  b.mutable_zorian_config()->set_log_level(5);
  b.mutable_lan()->set_enabled(true);
  b.mutable_lan()->set_resolve_mode(proto::Backup::DHCP);
  b.mutable_wlan()->set_ssid("net");
  b.mutable_wlan()->set_password("secret");
  b.mutable_wlan()->set_key_management(proto::Backup::WPAPSK);
  b.mutable_update_config()->set_update_level("release");

  auto* riri = b.add_controllers();
  riri->set_type(proto::Backup::Controller::RIRI);
  riri->set_name("energy");
  riri->mutable_settings_riri()->set_building_id(42);
  auto& link = (*riri->mutable_xrefs()->mutable_instances())[7];
  link.set_controller_instance_id(70);
  auto& values = *link.mutable_riri()->mutable_values();
  values["power"].set_variable_name("p");
  values["power"].set_transform("p*1000");
  values["energy"].set_variable_name("e");
  (*riri->mutable_xrefs()->mutable_sections())[1].set_controller_section_id(11);
  (*riri->mutable_xrefs()->mutable_rooms())[2].set_controller_room_id(12);
  (*riri->mutable_xrefs()->mutable_icon())["6f1e"].set_controller_icon_id(13);

  auto* rs = b.add_hardware_buses();
  rs->set_id(3);
  rs->set_name("Bus 1");
  rs->mutable_rs485()->set_protocol(proto::RS485_RAW);
  rs->mutable_rs485()->set_speed(9600);
  auto* dali = b.add_hardware_buses();
  dali->set_type(proto::HardwareBus::DALI);
  dali->mutable_dali()->set_address(0x23);

  auto* withRoom = b.add_instances();
  withRoom->set_id(7);
  // An explicit 0 is present, unlike the room of the second instance, which is never set; the
  // round trip must keep the two apart.
  withRoom->set_room_id(0);
  withRoom->set_bus_id(3);
  b.add_instances()->set_id(8);

  auto* main = b.add_local_categories();
  main->set_id("light");
  (*main->mutable_translations())["en"] = "Light";
  auto* sub = b.add_local_categories();
  sub->set_id("dimmer");
  sub->set_parent_id("");
  auto* icon = b.add_local_icons();
  // The length is given because the bytes hold a NUL, at which a plain literal would end.
  icon->set_icon(std::string("\x89PNG\0\x01", 6));
  icon->add_tags("a");
  b.add_users()->set_is_admin(true);
  b.add_local_templates()->set_is_archived(true);
  b.add_local_vendors()->set_country_code("PL");
  return b;
}

TEST(BackupEntry, ContainerRoundTripKeepsEveryFieldMapAndPresence) {
  BackupEntry in;
  in.Backup = std::make_unique<proto::Backup>(populatedBackup());
  auto container = in.MarshalBackup();
  ASSERT_TRUE(container) << container.error().message();

  BackupEntry out;
  // The name belongs to the summary, which the container does not carry, so reading must leave it
  // as it was.
  out.Name = "kept";
  ASSERT_TRUE(out.UnmarshalBackupInto(*container));
  ASSERT_TRUE(out.Backup);
  // Compares by field and map key rather than by bytes, because map entries may be serialised in
  // differing order.
  EXPECT_TRUE(MessageDifferencer::Equals(*in.Backup, *out.Backup));
  EXPECT_EQ(out.Name, "kept");

  const auto& instances = out.Backup->instances();
  EXPECT_TRUE(instances[0].has_room_id());
  EXPECT_EQ(instances[0].room_id(), 0u);
  EXPECT_FALSE(instances[1].has_room_id());
  EXPECT_FALSE(instances[1].has_bus_id());
  EXPECT_FALSE(out.Backup->local_categories(0).has_parent_id());
  EXPECT_TRUE(out.Backup->local_categories(1).has_parent_id());
  EXPECT_EQ(out.Backup->controllers(0).xrefs().instances().at(7).riri().values().size(), 2u);
}

TEST(BackupEntry, ContainerStartsWithTheFixedHeader) {
  BackupEntry entry;
  entry.Backup = std::make_unique<proto::Backup>(populatedBackup());
  auto container = entry.MarshalBackup();
  ASSERT_TRUE(container);
  // Ten fixed bytes, then 7 for the name and 14 for the comment with their NULs, make 31.
  // Splitting the literal keeps the first letters of "backup" out of the hex escape before them.
  const std::string header(
      "\x1f\x8b\x08\x18\x00\x00\x00\x00\x00\xff"
      "backup\0zoRIAN backup\0",
      31);
  EXPECT_EQ(container->substr(0, header.size()), header);
}

TEST(BackupEntry, EmptyBackupHasFullHeaderAndDecodesEmpty) {
  BackupEntry entry;
  entry.Backup = std::make_unique<proto::Backup>();
  EXPECT_EQ(entry.Backup->ByteSizeLong(), 0u);
  auto container = entry.MarshalBackup();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->substr(0, 4), std::string("\x1f\x8b\x08\x18", 4));

  BackupEntry out;
  out.Backup = std::make_unique<proto::Backup>(populatedBackup());  // replaced
  ASSERT_TRUE(out.UnmarshalBackupInto(*container));
  EXPECT_EQ(out.Backup->ByteSizeLong(), 0u);
}

TEST(BackupEntry, AcceptsAnyGzipWriter) {
  std::string encoded = populatedBackup().SerializeAsString();
  // A default header and a changed time field stand for another writer's container; neither may
  // matter, as only the payload counts.
  auto plain = GzipCompress(encoded, GzipHeader{});
  ASSERT_TRUE(plain);
  (*plain)[5] = 0x44;  // a modification time
  BackupEntry entry;
  ASSERT_TRUE(entry.UnmarshalBackupInto(*plain));
  EXPECT_EQ(entry.Backup->zorian_config().name(), "Gateway");
}

TEST(BackupEntry, KeepsUnknownEnumValuesAndAbsentParams) {
  proto::Backup b;
  // proto3 enums are open: a number the schema does not name is kept when parsed, so 11 must come
  // back as 11.
  b.add_controllers()->set_type(static_cast<proto::Backup::Controller::ControllerType>(11));
  // The type is an ordinary field and does not select a member of the params group, which stays
  // unset.
  b.add_hardware_buses()->set_type(proto::HardwareBus::DALI);
  BackupEntry entry;
  auto container = GzipCompress(b.SerializeAsString(), GzipHeader{});
  ASSERT_TRUE(entry.UnmarshalBackupInto(*container));
  EXPECT_EQ(static_cast<int>(entry.Backup->controllers(0).type()), 11);
  EXPECT_EQ(entry.Backup->hardware_buses(0).params_case(), proto::HardwareBus::PARAMS_NOT_SET);
  EXPECT_EQ(proto::DALI, 20);
}

TEST(BackupEntry, RefusesBadContainers) {
  std::string good =
      *BackupEntry{{}, std::make_unique<proto::Backup>(populatedBackup())}.MarshalBackup();
  std::string badCrc = good;
  // A gzip stream ends in a 4-byte CRC and a 4-byte length, so size - 5 is the CRC's last byte;
  // the compressed data stays intact.
  badCrc[badCrc.size() - 5] ^= 0x40;
  // Valid gzip around bytes protobuf refuses: the first tag ends in the bits 111, wire type 7,
  // which does not exist.
  auto garbage = GzipCompress("\xff\xff\xff\xff garbage that is no message", GzipHeader{});
  // One byte past the cap is enough, and zeros keep the compressed input small.
  auto bomb = GzipCompress(std::string(kMaxDecompressedBackup + 1, '\0'), GzipHeader{});
  ASSERT_TRUE(garbage && bomb);

  struct Case {
    const char* name;
    std::string input;
    const char* prefix;
  } cases[] = {
      {"not gzip", "{\"json\": true}", "cannot create reader: "},
      {"empty", "", "cannot create reader: "},
      {"truncated", good.substr(0, good.size() / 2), "cannot uncompress: "},
      {"crc", badCrc, "cannot uncompress: "},
      {"bomb", *bomb, "cannot uncompress: "},
      {"gzip of garbage", *garbage, "cannot parse backup message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupEntry entry;
    auto st = entry.UnmarshalBackupInto(c.input);
    ASSERT_FALSE(st);
    // rfind from position 0 can match only at the start, so this tests the prefix and lets the
    // detail after it vary.
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
  }
}

}  // namespace
}  // namespace zorian::protomodel
