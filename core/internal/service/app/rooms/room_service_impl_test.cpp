// RoomServiceImpl over a migrated MariaDB database of its own.

#include <gtest/gtest.h>

#include "core/internal/service/app/rooms/room_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::service::rooms {
namespace {

// Runs the service on the fixture's database and reads rows back through db_, so that what a write
// stored is checked without the service's own reads where a single row is meant.
class RoomServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    service_ = std::make_unique<RoomServiceImpl>(*db_);
  }
  // Searches the whole section list for the id. A missing one is recorded as a failure and gives
  // an empty section, so the caller's comparison still runs.
  model::Section SectionRow(int32_t id) {
    auto sections = db_->GetSections();
    EXPECT_TRUE(sections);
    for (const auto& s : *sections) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no section " << id;
    return {};
  }
  // A failed lookup is recorded and gives an empty room instead of reading a value that is not
  // there.
  model::Room RoomRow(int32_t id) {
    auto room = db_->GetRoomByID(id);
    EXPECT_TRUE(room) << room.error().message();
    return room ? *room : model::Room{};
  }

  std::unique_ptr<RoomServiceImpl> service_;
};

TEST_F(RoomServiceTest, AddTable) {
  struct Case {
    const char* name;
    bool local;
  };
  // The empty name, the umlaut and the double quotes must come back from the database unchanged,
  // both as a section name and as a room name.
  const Case cases[] = {
      {"Ground floor", true}, {"Imported wing", false}, {"", false}, {"Küche \"1\"", true}};
  // Starting from 0 makes the first id prove that it is positive, and each later one that ids
  // grow.
  int32_t lastSection = 0, lastRoom = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto section = service_->AddSection(c.name, c.local);
    ASSERT_TRUE(section) << section.error().message();
    EXPECT_GT(*section, lastSection);
    lastSection = *section;
    // The last field is the default flag, which stays false for an added section.
    EXPECT_EQ(SectionRow(*section), (model::Section{*section, c.name, c.local, false}));

    auto room = service_->AddRoom(*section, c.name, c.local);
    ASSERT_TRUE(room) << room.error().message();
    EXPECT_GT(*room, lastRoom);
    lastRoom = *room;
    EXPECT_EQ(RoomRow(*room), (model::Room{*room, c.name, *section, c.local, false}));
  }
}

TEST_F(RoomServiceTest, UpdateRoomMovesItAndKeepsTheDefaultFlag) {
  auto first = service_->AddSection("First", true);
  auto second = service_->AddSection("Second", true);
  ASSERT_TRUE(first && second);
  // Inserted by SQL because AddRoom has no argument for the default flag, and the test needs a row
  // where it is TRUE.
  Sql("INSERT INTO room (name, section_id, is_local, is_default) VALUES ('Hall', " +
      std::to_string(*first) + ", TRUE, TRUE)");
  auto rooms = service_->GetRoomsBySectionID(*first);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 1u);
  int32_t id = (*rooms)[0].ID;

  // The record's own id and default flag are not used.
  ASSERT_TRUE(service_->UpdateRoom(id, model::Room{id + 40, "Entrance", *second, false, false}));
  // Name, section and local flag come from the record. The id is still the old one, not id + 40,
  // and the default flag is still true although the record said false.
  EXPECT_EQ(RoomRow(id), (model::Room{id, "Entrance", *second, false, true}));
  // The room moved to the second section, so the first one is now empty rather than listing it
  // twice.
  auto left = service_->GetRoomsBySectionID(*first);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(RoomServiceTest, UpdateSectionKeepsTheDefaultFlag) {
  Sql("INSERT INTO section (name, is_local, is_default) VALUES ('House', FALSE, TRUE)");
  auto sections = service_->GetSections();
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  int32_t id = (*sections)[0].ID;
  // The record carries a wrong id and a false default flag; the row must keep its own id and its
  // TRUE flag, while the name and the local flag change.
  ASSERT_TRUE(service_->UpdateSection(id, model::Section{id + 7, "Main house", true, false}));
  EXPECT_EQ(SectionRow(id), (model::Section{id, "Main house", true, true}));
}

TEST_F(RoomServiceTest, UnknownIdsSucceedWithoutEffect) {
  auto section = service_->AddSection("S", true);
  ASSERT_TRUE(section);
  auto room = service_->AddRoom(*section, "R", true);
  ASSERT_TRUE(room);
  // An id 100 above the one row in the table matches nothing. The call still reports success, so a
  // caller cannot learn from the status whether a row existed.
  EXPECT_TRUE(service_->UpdateSection(*section + 100, model::Section{0, "X", false, false}));
  EXPECT_TRUE(service_->UpdateRoom(*room + 100, model::Room{0, "X", *section, false, false}));
  EXPECT_TRUE(service_->RemoveSection(*section + 100));
  EXPECT_TRUE(service_->RemoveRoom(*room + 100));
  // The existing rows must be untouched, which rules out a statement that ignored its id.
  EXPECT_EQ(SectionRow(*section), (model::Section{*section, "S", true, false}));
  EXPECT_EQ(RoomRow(*room), (model::Room{*room, "R", *section, true, false}));
}

TEST_F(RoomServiceTest, RemoveDeletesOnlyTheNamedRow) {
  auto a = service_->AddSection("A", true);
  auto b = service_->AddSection("B", true);
  ASSERT_TRUE(a && b);
  // Section A gets one room and B gets two, so that removing one of B's rooms leaves another to
  // check against.
  auto ra = service_->AddRoom(*a, "RA", true);
  auto rb1 = service_->AddRoom(*b, "RB1", true);
  auto rb2 = service_->AddRoom(*b, "RB2", true);
  ASSERT_TRUE(ra && rb1 && rb2);

  ASSERT_TRUE(service_->RemoveRoom(*rb1));
  auto inB = service_->GetRoomsBySectionID(*b);
  ASSERT_TRUE(inB);
  ASSERT_EQ(inB->size(), 1u);
  // Comparing the id and not just the count shows that the right one of the two rooms went.
  EXPECT_EQ((*inB)[0].ID, *rb2);

  ASSERT_TRUE(service_->RemoveSection(*a));
  auto sections = service_->GetSections();
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ((*sections)[0].ID, *b);
  // What becomes of a removed section's rooms is the schema's matter: no
  // cascade here.
  auto inA = service_->GetRoomsBySectionID(*a);
  ASSERT_TRUE(inA);
  EXPECT_EQ(inA->size(), 1u);
}

TEST_F(RoomServiceTest, ReadsKeepTheStoreOrder) {
  // The names are added out of alphabetical order, so a read that sorted by name would give A, B,
  // C and fail below.
  for (const char* name : {"C", "A", "B"}) ASSERT_TRUE(service_->AddSection(name, true));
  auto sections = service_->GetSections();
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].Name, "C");
  EXPECT_EQ((*sections)[1].Name, "A");
  EXPECT_EQ((*sections)[2].Name, "B");
  // A section without rooms gives an empty list, not an error.
  auto none = service_->GetRoomsBySectionID((*sections)[0].ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RoomServiceTest, ControllerLinksAreReadBySectionAndRoom) {
  // The service just reads these links, so the rows are written by SQL. Section 10 has two
  // controllers and section 11 shares controller 1, so a filter on the wrong column would show.
  Sql("INSERT INTO controller_section_xref (controller_id, section_id, params) VALUES "
      "(1, 10, '{\"controllerSectionId\":7}'), (2, 10, '{\"controllerSectionId\":8}'), "
      "(1, 11, '{\"controllerSectionId\":9}')");
  Sql("INSERT INTO controller_room_xref (controller_id, room_id, params) VALUES "
      "(1, 20, '{\"controllerRoomId\":70}'), (3, 21, '{\"controllerRoomId\":71}')");
  auto sections = service_->GetControllerSectionXrefsBySectionID(10);
  ASSERT_TRUE(sections) << sections.error().message();
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].ControllerID, 1);
  // The value 7 comes out of the JSON text in the params column, so the read also decodes that
  // column.
  EXPECT_EQ((*sections)[0].Params.ControllerSectionID, 7);
  EXPECT_EQ((*sections)[1].ControllerID, 2);
  auto rooms = service_->GetControllerRoomXrefsByRoomID(21);
  ASSERT_TRUE(rooms) << rooms.error().message();
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0].ControllerID, 3);
  EXPECT_EQ((*rooms)[0].Params.ControllerRoomID, 71);
  // No link names room 99: success with an empty list.
  auto none = service_->GetControllerRoomXrefsByRoomID(99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RoomServiceTest, StoreFailuresArePassedThrough) {
  // With the tables gone each statement fails in the database, and the service must report that
  // instead of an empty list or a success.
  Sql("DROP TABLE room");
  Sql("DROP TABLE section");
  EXPECT_FALSE(service_->AddSection("x", true));
  EXPECT_FALSE(service_->AddRoom(1, "x", true));
  EXPECT_FALSE(service_->GetSections());
  EXPECT_FALSE(service_->GetRoomsBySectionID(1));
  EXPECT_FALSE(service_->UpdateRoom(1, {}));
  EXPECT_FALSE(service_->UpdateSection(1, {}));
  EXPECT_FALSE(service_->RemoveRoom(1));
  EXPECT_FALSE(service_->RemoveSection(1));
}

}  // namespace
}  // namespace zorian::service::rooms
