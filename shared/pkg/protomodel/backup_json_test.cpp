// The JSON text of backup messages: the decode route's answer and the text
// the backup scheduler hashes.

#include "shared/pkg/protomodel/backup_json.h"

#include "shared/pkg/protomodel/backup.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zorian::protomodel {
namespace {

// Each case fills a fresh message and compares the whole text, so member order, spacing and
// left-out fields all count. A failed ASSERT_TRUE in the loop ends the test, and the cases after
// it don't run.
TEST(BackupJson, Forms) {
  struct Case {
    const char* name;
    std::function<void(proto::Backup&)> fill;
    std::string text;
  } cases[] = {
      {"empty", [](proto::Backup&) {}, "{}"},
      {"zero values left out",
       [](proto::Backup& b) {
         b.set_schema_version("");
         auto* room = b.add_rooms();
         // The id 0 and the false below are set explicitly and still leave no trace: the room's
         // object holds its name alone.
         room->set_id(0);
         room->set_name("Hall");
         room->set_is_local(false);
       },
       R"({"rooms":[{"name":"Hall"}]})"},
      {"present message holding zeros", [](proto::Backup& b) { b.mutable_activation_data(); },
       R"({"activation_data":{}})"},
      {"enum as number, timestamp parts",
       [](proto::Backup& b) {
         auto* a = b.mutable_activation_data();
         // The state is written as its number, 3, not as the word ACTIVATED, and the timestamp as
         // an object of its parts, not as a date string.
         a->set_state(proto::ActivationData::ACTIVATED);
         a->mutable_timestamp()->set_seconds(1700000000);
       },
       R"({"activation_data":{"state":3,"timestamp":{"seconds":1700000000}}})"},
      {"bytes in base64",
       [](proto::Backup& b) {
         auto* icon = b.add_local_icons();
         icon->set_uuid("u");
         // The explicit length 5 keeps the trailing zero byte, which a plain C string would lose.
         // Five bytes make eight base64 characters, the last one padding.
         icon->set_icon(std::string("\x89PNG\0", 5));
         icon->add_tags("a");
         icon->add_tags("b");
       },
       R"({"local_icons":[{"uuid":"u","icon":"iVBORwA=","tags":["a","b"]}]})"},
      {"optional fields written when present",
       [](proto::Backup& b) {
         auto* i = b.add_instances();
         i->set_id(4);
         // Unlike the room's id 0 above, this 0 is written: the field is optional, so having been
         // set counts, not its value.
         i->set_room_id(0);
       },
       R"({"instances":[{"id":4,"room_id":0}]})"},
      {"one-of unset is null", [](proto::Backup& b) { b.add_hardware_buses()->set_name("bus"); },
       R"({"hardware_buses":[{"name":"bus","Params":null}]})"},
      {"one-of member under its capitalised name",
       [](proto::Backup& b) {
         auto* bus = b.add_hardware_buses();
         bus->set_id(2);
         // The one-of adds a level of its own: "Params" holds an object whose single key, "Rs485",
         // names the member that is set. The bus's own fields stay outside it.
         bus->mutable_rs485()->set_port("ttyS1");
         bus->mutable_rs485()->set_protocol(proto::RS485_RAW);
       },
       R"({"hardware_buses":[{"id":2,"Params":{"Rs485":{"port":"ttyS1","protocol":1}}}]})"},
      {"empty member is an empty object",
       [](proto::Backup& b) { b.add_hardware_buses()->mutable_dali(); },
       R"({"hardware_buses":[{"Params":{"Dali":{}}}]})"},
      {"controller settings",
       [](proto::Backup& b) {
         auto* c = b.add_controllers();
         // The type comes out as 10, the enum's number. "Settings" wraps its member just as
         // "Params" does for buses.
         c->set_type(proto::Backup::Controller::RIRI);
         c->mutable_settings_riri()->set_building_id(9);
       },
       R"({"controllers":[{"type":10,"Settings":{"SettingsRiri":{"building_id":9}}}]})"},
      {"map keys ascending as text",
       [](proto::Backup& b) {
         // Keys are compared as text even when they are numbers: 9 is inserted first, yet "10"
         // precedes "9" because '1' sorts before '9'. Merely indexing the icon map with "b"
         // creates an entry, which is written as an empty object.
         auto* x = b.add_controllers()->mutable_xrefs();
         (*x->mutable_rooms())[9].set_controller_room_id(1);
         (*x->mutable_rooms())[10].set_controller_room_id(2);
         (*x->mutable_icon())["b"];
         (*x->mutable_icon())["a"].set_controller_icon_id(3);
       },
       R"({"controllers":[{"xrefs":{"rooms":{"10":{"controller_room_id":2},"9":{"controller_room_id":1}},"icon":{"a":{"controller_icon_id":3},"b":{}}},"Settings":null}]})"},
      {"escaped text", [](proto::Backup& b) { b.mutable_zorian_config()->set_name("<a&b>"); },
       R"({"zorian_config":{"name":"\u003ca\u0026b\u003e"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Backup backup;
    c.fill(backup);
    auto text = MessageJsonText(backup);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(c.text, *text);
  }
}

// Equal backups must give equal text, or a hash of the text would report a change where there is
// none.
TEST(BackupJson, EqualContentGivesEqualTextWhateverTheMapOrder) {
  // Maps come from the wire in any order; several insertion orders.
  std::vector<std::vector<std::string>> orders = {
      {"kitchen", "attic", "hall", "zz", "b"},
      {"zz", "hall", "b", "kitchen", "attic"},
      {"b", "attic", "zz", "kitchen", "hall"},
  };
  // A set keeps one copy of equal texts, so three insertion orders that agree leave exactly one
  // element.
  std::set<std::string> texts;
  for (const auto& order : orders) {
    proto::Backup backup;
    auto* category = backup.add_local_categories();
    category->set_id("c");
    for (const auto& key : order) (*category->mutable_translations())[key] = "t-" + key;
    // Round trip through the wire, which orders entries its own way.
    proto::Backup copy;
    ASSERT_TRUE(copy.ParseFromString(backup.SerializeAsString()));
    texts.insert(*MessageJsonText(copy));
  }
  EXPECT_EQ(1u, texts.size());
}

// An underscore before a lower-case letter is dropped and the letter capitalised; a letter after a
// digit is capitalised too, so "hc2x" gives "Hc2X". A leading underscore becomes X, since a Go
// name must start with a capital to be exported. In "a__b" only the second underscore is dropped,
// which leaves "A_B".
TEST(BackupJson, GoCamelCase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"params", "Params"},
      {"settings", "Settings"},
      {"settings_hc2", "SettingsHc2"},
      {"settings_riri", "SettingsRiri"},
      {"rs485", "Rs485"},
      {"dali", "Dali"},
      {"hc2x", "Hc2X"},
      {"_x", "XX"},
      {"a__b", "A_B"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, GoCamelCase(c.in)) << c.in;
}

}  // namespace
}  // namespace zorian::protomodel
