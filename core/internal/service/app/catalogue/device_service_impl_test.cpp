/*
 * Exercises the device service against a real store table, with counted UUIDs and a fixed clock so
 * that identities and timestamps are predictable. Most tests put rows in directly through the
 * store, call one service operation, then read the rows back through the store to check the flags,
 * the lineage and the template. Table-driven cases that reuse a UUID empty the table first,
 * because the store accepts duplicates. Failures are provoked by a broken UUID source, a dropped
 * table, undecodable JSON or a value that cannot be encoded.
 */
#include "core/internal/service/app/catalogue/device_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "core/internal/service/app/catalogue/catalogue_test_support.h"
#include "core/internal/service/errors.h"

namespace zorian::service::catalogue {
namespace {

using model::Device;
using storage::ErrNoRows;
using ::testing::HasSubstr;
using testsupport::CountingUuids;
using testsupport::kFixedNow;

// Gives each test a service over the base fixture's db_, plus helpers that reach the store without
// passing through the service's own rules.
class DeviceServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    // Must come first, because the service below is built on *db_.
    AccessorTest::SetUp();
    // The fixed clock lets tests compare ClonedAt and CommittedAt for equality.
    service_ = std::make_unique<DeviceServiceImpl>(*db_, uuids_.Source(), [] { return kFixedNow; });
  }

  // Stores a row as given (the service is not involved).
  Device store(Device d) {
    auto added = db_->AddDevice(d);
    EXPECT_TRUE(added) << added.error().message();
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty device lets the caller go on.
    return added ? *added : Device{};
  }

  // Reads through the store, so a check does not depend on the service method under test.
  Device read(int32_t id) {
    auto d = db_->GetDeviceByID(id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : Device{};
  }

  size_t rowCount() {
    auto all = db_->GetDevices();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  // A committed template S with a full lineage of its own.
  Device committedSource(bool local, int32_t commitNumber) {
    // Base, parent and updated-from each hold a different value, so a test can tell which one a
    // clone copied, replaced or cleared. The published status likewise shows that a clone resets
    // it to none.
    Device d{.UUID = "5a5a5a5a-0000-4000-8000-00000000005a",
             .IsLocal = local,
             .IsCommitted = true,
             .VimbrelStatus = model::device_vimbrel_status::Published};
    d.Template.SchemaVersion = "v1.0";
    d.Template.TemplateUUID = d.UUID;
    d.Template.BaseTemplateUUID = "baseline-uuid";
    d.Template.ParentTemplateUUID = "older-parent-uuid";
    d.Template.UpdatedFromTemplateUUID = "cloud-origin-uuid";
    d.Template.CommitNumber = commitNumber;
    d.Template.DeviceVersion = "2.1";
    d.Template.DeviceName = "Energy meter";
    // The two stamps differ, which would expose a clone that mixed them up: ClonedAt must be
    // replaced and CommittedAt carried over.
    d.Template.CommittedAt = Time::FromUnix(1'600'000'000);
    d.Template.ClonedAt = Time::FromUnix(1'500'000'000);
    d.Template.DeviceModels = {"EM-1", "EM-2"};
    return store(d);
  }

  // Declared before service_ and therefore destroyed after it, as the service holds a source
  // obtained from this object.
  CountingUuids uuids_;
  std::unique_ptr<DeviceServiceImpl> service_;
};

// ---- create ------------------------------------------------------------------

TEST_F(DeviceServiceTest, CreateNewDeviceStoresAnEmptyLocalTemplateUnderANewUuid) {
  auto first = service_->CreateNewDevice();
  // A second creation shows that neither the UUID nor the row ID is reused.
  auto second = service_->CreateNewDevice();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->UUID, second->UUID);
  EXPECT_NE(first->ID, second->ID);

  for (const auto& made : {*first, *second}) {
    SCOPED_TRACE(made.UUID);
    const Device d = read(made.ID);
    EXPECT_EQ(d.UUID, made.UUID);
    EXPECT_EQ(d.Template.TemplateUUID, made.UUID);
    EXPECT_EQ(d.Template.SchemaVersion, "v1.0");
    EXPECT_TRUE(d.IsLocal);
    EXPECT_FALSE(d.IsCommitted);
    EXPECT_FALSE(d.IsArchived);
    EXPECT_EQ(d.VimbrelStatus, "none");
    EXPECT_EQ(d.Template.CommitNumber, 0);
    // Creation stamps no time; ClonedAt is set by cloning and CommittedAt by committing.
    EXPECT_TRUE(d.Template.ClonedAt.IsZero());
    EXPECT_TRUE(d.Template.CommittedAt.IsZero());

    // Checks the encoded JSON as well, since an empty list and an unset one could look alike in
    // the struct but differ in the document.
    auto text = d.Template.Value();
    ASSERT_TRUE(text);
    const auto doc = nlohmann::json::parse(*text);
    for (const char* key :
         {"categories", "hardwareRequirements", "deviceModels", "states", "functions"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(doc.at(key), nlohmann::json::array());
    }
    EXPECT_EQ(doc.at("controllers").at("panel").at("rows"), nlohmann::json::array());
    for (const char* key : {"description", "comment", "inputValues", "outputValues", "commands",
                            "variables", "globalVariables"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(doc.at(key), nlohmann::json::object());
    }
    // The one list that CreateNewDevice does not mark as set, so it is encoded as null rather than
    // [].
    EXPECT_TRUE(doc.at("validators").at("outputValues").is_null());
    EXPECT_EQ(doc.at("connectors"), nlohmann::json::object());
    EXPECT_EQ(doc.at("deviceName"), "");
    EXPECT_EQ(doc.at("baseTemplateUUID"), "");
  }
}

TEST_F(DeviceServiceTest, AFailedUuidDrawStoresNothing) {
  // From here each draw fails, so the four operations below must stop before their insert.
  uuids_.broken = true;
  auto made = service_->CreateNewDevice();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "could not generate new UUID: uuid source broken");

  // The source has to be committed, otherwise both clones would be refused before they reach the
  // UUID draw.
  const Device s = committedSource(true, 1);
  using CloneOp = Result<NewDevice> (DeviceServiceImpl::*)(int32_t);
  // The member pointer runs the same checks on both clone methods, which share a signature.
  for (CloneOp op :
       {&DeviceServiceImpl::CloneDeviceAsNew, &DeviceServiceImpl::CloneDeviceAsUpdate}) {
    auto clone = (service_.get()->*op)(s.ID);
    ASSERT_FALSE(clone);
    EXPECT_EQ(clone.error().message(), "could not generate new UUID: uuid source broken");
  }
  auto legacy = service_->ImportLegacyDevice(Device{});
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "could not generate new UUID: uuid source broken");
  // The one row is the clone source, stored by the test itself.
  EXPECT_EQ(rowCount(), 1u);
}

TEST_F(DeviceServiceTest, AFailedInsertIsWrapped) {
  // With the table gone the UUID draw still works, so the failure comes from the insert alone.
  Sql("DROP TABLE device");
  auto made = service_->CreateNewDevice();
  ASSERT_FALSE(made);
  // Only the service's prefix is checked, as the text behind it comes from the database.
  EXPECT_THAT(made.error().message(), HasSubstr("could not add device to database: "));
}

// ---- legacy import -------------------------------------------------------------

TEST_F(DeviceServiceTest, LegacyImportTakesItsIdentityFromTheDocument) {
  // The UUID drawn by the second case, which uses it for both the row and the template.
  const std::string second = "00000000-0000-4000-8000-000000000002";
  struct Case {
    const char* name;
    std::string rowUuid, templateUuid, schemaVersion;
    std::string wantRowUuid, wantTemplateUuid, wantSchema;
  };
  // Every import draws one UUID: ...001 for the first case, ...002 for the
  // second, and so on.
  const Case cases[] = {
      {"templateUUID wins over the row's uuid", "row-given", "tmpl-X", "v0.9", "tmpl-X", "tmpl-X",
       "v0.9"},
      {"neither: one new UUID for both", "", "", "", second, second, "v1.0"},
      {"row uuid only: kept, template gets a new one", "row-only", "", "v1.0", "row-only",
       "00000000-0000-4000-8000-000000000003", "v1.0"},
      {"templateUUID only", "", "tmpl-Y", "", "tmpl-Y", "tmpl-Y", "v1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These flags and the status are the opposite of what the import must store, so a value passed
    // through unchanged would fail the checks.
    Device given{.UUID = c.rowUuid,
                 .IsLocal = false,
                 .IsCommitted = true,
                 .IsArchived = true,
                 .VimbrelStatus = model::device_vimbrel_status::Published};
    given.Template.TemplateUUID = c.templateUuid;
    given.Template.SchemaVersion = c.schemaVersion;
    given.Template.DeviceName = c.name;
    given.Template.CommitNumber = 7;

    auto made = service_->ImportLegacyDevice(given);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->UUID, c.wantRowUuid);
    const Device d = read(made->ID);
    EXPECT_EQ(d.UUID, c.wantRowUuid);
    EXPECT_EQ(d.Template.TemplateUUID, c.wantTemplateUuid);
    EXPECT_EQ(d.Template.SchemaVersion, c.wantSchema);
    EXPECT_TRUE(d.IsLocal);
    EXPECT_FALSE(d.IsCommitted);
    EXPECT_FALSE(d.IsArchived);
    EXPECT_EQ(d.VimbrelStatus, "none");
    EXPECT_EQ(d.Template.DeviceName, c.name);
    // Legacy import resets the flags but not the history: the commit number is taken from the
    // document.
    EXPECT_EQ(d.Template.CommitNumber, 7);
  }
}

// ---- clone lineage ---------------------------------------------------------------

TEST_F(DeviceServiceTest, CloneLineage) {
  // Runs each kind of clone on a local and on an imported source, then commits the clone to see
  // what happens to the source.
  enum class Op { AsNew, AsUpdate };
  struct Case {
    const char* name;
    Op op;
    bool sourceLocal;
    int32_t sourceCommit;
    // Expected lineage; "S" stands for the source's UUID.
    std::string base, parent, updatedFrom;
    int32_t commit;
    // After committing the clone: its number and whether S is archived.
    int32_t commitAfter;
    bool sourceArchived;
  };
  // Clones made as new restart at 0, so their commit gives 1 whatever the source's 5 was. Updates
  // keep 2 and commit as 3. Only the update of a local source names S as parent, so that is the
  // one case where S ends up archived.
  const Case cases[] = {
      {"as new from a local template", Op::AsNew, true, 5, "S", "", "", 0, 1, false},
      {"as new from an imported template", Op::AsNew, false, 5, "S", "", "", 0, 1, false},
      {"as update from a local template", Op::AsUpdate, true, 2, "baseline-uuid", "S",
       "cloud-origin-uuid", 2, 3, true},
      {"as update from an imported template", Op::AsUpdate, false, 2, "baseline-uuid", "", "S", 2,
       3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source has the same UUID in each case; a leftover row would make the parent lookup by
    // UUID ambiguous.
    Sql("DELETE FROM device");
    const Device s = committedSource(c.sourceLocal, c.sourceCommit);
    // The tables are built before the source exists, so "S" is swapped for its UUID here.
    auto sub = [&](const std::string& v) { return v == "S" ? s.UUID : v; };

    auto made =
        c.op == Op::AsNew ? service_->CloneDeviceAsNew(s.ID) : service_->CloneDeviceAsUpdate(s.ID);
    ASSERT_TRUE(made) << made.error().message();
    const Device clone = read(made->ID);
    EXPECT_EQ(clone.UUID, made->UUID);
    EXPECT_NE(clone.UUID, s.UUID);
    EXPECT_EQ(clone.Template.TemplateUUID, clone.UUID);
    EXPECT_EQ(clone.Template.BaseTemplateUUID, sub(c.base));
    EXPECT_EQ(clone.Template.ParentTemplateUUID, sub(c.parent));
    EXPECT_EQ(clone.Template.UpdatedFromTemplateUUID, sub(c.updatedFrom));
    EXPECT_EQ(clone.Template.CommitNumber, c.commit);
    EXPECT_EQ(clone.Template.ClonedAt, kFixedNow);
    EXPECT_TRUE(clone.IsLocal);
    EXPECT_FALSE(clone.IsCommitted);
    EXPECT_FALSE(clone.IsArchived);
    EXPECT_EQ(clone.VimbrelStatus, "none");
    // Everything else is the source's.
    EXPECT_EQ(clone.Template.DeviceName, s.Template.DeviceName);
    EXPECT_EQ(clone.Template.DeviceVersion, s.Template.DeviceVersion);
    // The source's commit time stays in the draft until CommitDevice stamps a new one.
    EXPECT_EQ(clone.Template.CommittedAt, s.Template.CommittedAt);
    EXPECT_EQ(clone.Template.DeviceModels, s.Template.DeviceModels);
    EXPECT_EQ(clone.Template.SchemaVersion, s.Template.SchemaVersion);
    // The source is untouched by the clone.
    EXPECT_EQ(read(s.ID), s);

    // Committing the clone is what acts on the parent link, so the source's archived flag is
    // checked after this call.
    auto committed = service_->CommitDevice(clone.ID);
    ASSERT_TRUE(committed) << committed.error().message();
    const Device after = read(clone.ID);
    EXPECT_TRUE(after.IsCommitted);
    EXPECT_EQ(after.Template.CommitNumber, c.commitAfter);
    EXPECT_EQ(read(s.ID).IsArchived, c.sourceArchived);
  }
}

TEST_F(DeviceServiceTest, OnlyCommittedTemplatesCanBeCloned) {
  // IsCommitted is left at its default, which makes this row a draft.
  Device draft{.UUID = "draft-uuid", .IsLocal = true, .VimbrelStatus = "none"};
  draft = store(draft);
  auto asNew = service_->CloneDeviceAsNew(draft.ID);
  ASSERT_FALSE(asNew);
  // The full message is compared: it names both the ID and the UUID of the refused source.
  EXPECT_EQ(asNew.error().message(),
            fmt::format("cannot clone device {} (draft-uuid) as new device: source "
                        "device is not committed",
                        draft.ID));
  auto asUpdate = service_->CloneDeviceAsUpdate(draft.ID);
  ASSERT_FALSE(asUpdate);
  EXPECT_THAT(asUpdate.error().message(), HasSubstr(fmt::format("{} (draft-uuid)", draft.ID)));
  EXPECT_THAT(asUpdate.error().message(), HasSubstr("not committed"));
  // Only the draft is there, so neither refused call left a clone behind.
  EXPECT_EQ(rowCount(), 1u);
}

TEST_F(DeviceServiceTest, CloningAMissingIdPassesTheNoRowsErrorThrough) {
  using CloneOp = Result<NewDevice> (DeviceServiceImpl::*)(int32_t);
  for (CloneOp op :
       {&DeviceServiceImpl::CloneDeviceAsNew, &DeviceServiceImpl::CloneDeviceAsUpdate}) {
    auto clone = (service_.get()->*op)(4242);
    ASSERT_FALSE(clone);
    // Compared with == and not is(), because the clone methods add no prefix or wrapper to the
    // lookup error.
    EXPECT_TRUE(clone.error() == ErrNoRows) << clone.error().message();
  }
}

// ---- commit ---------------------------------------------------------------------

TEST_F(DeviceServiceTest, Commit) {
  struct Case {
    const char* name;
    bool committed;
    int32_t commitNumber;
    std::string parent;  // "P": a stored parent
    std::string wantError;
    bool wantCommitted;
    int32_t wantNumber;
    bool wantParentArchived;
  };
  // A draft at 3 commits as 4 and a draft at 0 as 1, while the committed row stays at 3. In the
  // last case the call fails on the parent, yet the draft is committed and goes from 1 to 2.
  const Case cases[] = {
      {"draft without parent", false, 3, "", "", true, 4, false},
      {"draft with stored parent", false, 0, "P", "", true, 1, true},
      {"already committed", true, 3, "", "could not update device: device is already commited",
       true, 3, false},
      {"parent stored nowhere", false, 1, "ghost-parent",
       "could not get parent device ghost-parent: ", true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM device");
    // Stored in each case, even when the draft does not point to it, so that a wrongly archived
    // row would be noticed.
    Device parent{
        .UUID = "parent-uuid", .IsLocal = true, .IsCommitted = true, .VimbrelStatus = "uploaded"};
    parent.Template.DeviceName = "parent";
    parent = store(parent);

    Device d{
        .UUID = "draft-uuid", .IsLocal = true, .IsCommitted = c.committed, .VimbrelStatus = "none"};
    // Set on the row before storing, so the count starts from the case's value and not from 0.
    d.Template.CommitNumber = c.commitNumber;
    d.Template.ParentTemplateUUID = c.parent == "P" ? parent.UUID : c.parent;
    d.Template.DeviceName = "draft";
    d = store(d);

    auto done = service_->CommitDevice(d.ID);
    if (c.wantError.empty()) {
      ASSERT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      // A prefix match, because the parent error ends with the store's own text.
      EXPECT_THAT(done.error().message(), ::testing::StartsWith(c.wantError));
    }
    // Read after failed commits too, since a missing parent must not undo the commit.
    const Device after = read(d.ID);
    EXPECT_EQ(after.IsCommitted, c.wantCommitted);
    EXPECT_EQ(after.Template.CommitNumber, c.wantNumber);
    // The already committed row is skipped: the refusal comes before the stamp, so its CommittedAt
    // is not the fixed time.
    if (!c.committed) {
      EXPECT_EQ(after.Template.CommittedAt, kFixedNow);
    }
    EXPECT_EQ(after.Template.DeviceName, "draft");
    EXPECT_EQ(after.VimbrelStatus, "none");
    const Device p = read(parent.ID);
    EXPECT_EQ(p.IsArchived, c.wantParentArchived);
    // Archiving may change the parent's flag but not its template or its status.
    EXPECT_EQ(p.Template, parent.Template);
    EXPECT_EQ(p.VimbrelStatus, "uploaded");
  }
}

TEST_F(DeviceServiceTest, CommittingTwiceFailsTheSecondTime) {
  Device d = store({.UUID = "twice", .IsLocal = true, .VimbrelStatus = "none"});
  ASSERT_TRUE(service_->CommitDevice(d.ID));
  auto again = service_->CommitDevice(d.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "could not update device: device is already commited");
  // The number is 1 and not 2, so the refused call returned before it could count or write.
  EXPECT_EQ(read(d.ID).Template.CommitNumber, 1);
}

TEST_F(DeviceServiceTest, AParentThatIsMissingLeavesTheTemplateCommittedWithTheNoRowsError) {
  Device d{.UUID = "orphan", .IsLocal = true, .VimbrelStatus = "none"};
  // A parent UUID that matches no row lets the commit succeed and the archiving step fail.
  d.Template.ParentTemplateUUID = "nowhere";
  d = store(d);
  auto done = service_->CommitDevice(d.ID);
  ASSERT_FALSE(done);
  // The wrapped error still matches ErrNoRows through is(), so callers can recognise it behind the
  // added text.
  EXPECT_TRUE(is(done.error(), ErrNoRows));
  EXPECT_EQ(done.error().message(), "could not get parent device nowhere: " + ErrNoRows.message());
  EXPECT_TRUE(read(d.ID).IsCommitted);
}

TEST_F(DeviceServiceTest, CommittingAMissingIdNamesTheId) {
  // Nothing is stored, so this fails at the first lookup, with the ID in the message.
  auto done = service_->CommitDevice(777);
  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), ErrNoRows));
  EXPECT_EQ(done.error().message(), "could not get device of id 777: " + ErrNoRows.message());
}

// ---- update ---------------------------------------------------------------------

TEST_F(DeviceServiceTest, UpdateReplacesTheDocumentOfADraftOnly) {
  Device draft = store({.UUID = "draft", .IsLocal = true, .VimbrelStatus = "none"});
  Device frozen =
      store({.UUID = "frozen", .IsLocal = true, .IsCommitted = true, .VimbrelStatus = "published"});
  frozen.Template.DeviceName = "frozen";
  // Written straight to the store, because the service would refuse to change a committed row.
  ASSERT_TRUE(db_->UpdateDevice(frozen.ID, frozen));

  DeviceTemplate edited;
  edited.TemplateUUID = "draft";
  edited.DeviceName = "edited";
  // The edited template differs from the stored one in several fields, so the equality check below
  // proves the document was replaced as a whole.
  edited.DeviceModels = {"M1"};

  auto updated = service_->UpdateDevice(draft.ID, edited);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Template, edited);
  EXPECT_EQ(updated->ID, draft.ID);
  EXPECT_TRUE(updated->IsLocal);
  EXPECT_FALSE(updated->IsCommitted);
  // The returned device must match what a fresh read gives, not just echo the argument.
  EXPECT_EQ(read(draft.ID), *updated);

  auto refused = service_->UpdateDevice(frozen.ID, edited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not update device: device is already commited");
  // Compares the whole row, so a partial write before the refusal would show up.
  EXPECT_EQ(read(frozen.ID), frozen);

  // A missing ID fails in the lookup that precedes the committed check, hence the "could not get"
  // message.
  auto missing = service_->UpdateDevice(999, edited);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNoRows));
  EXPECT_EQ(missing.error().message(), "could not get device of id 999: " + ErrNoRows.message());
}

// ---- import ---------------------------------------------------------------------

TEST_F(DeviceServiceTest, ImportDevice) {
  struct Case {
    const char* name;
    bool stored;  // a row of the same UUID exists
    bool overwrite;
    bool wantUpdated;
    size_t wantRows;
  };
  // Only a stored UUID together with overwrite reports true. Without overwrite the same UUID gives
  // two rows, because that path never looks for an existing one.
  const Case cases[] = {
      {"new uuid without overwrite", false, false, false, 1},
      {"new uuid with overwrite", false, true, false, 1},
      {"stored uuid with overwrite", true, true, true, 1},
      {"stored uuid without overwrite adds a second row", true, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM device");
    Device old;
    if (c.stored) {
      old = {.UUID = "imp-uuid", .IsLocal = true, .VimbrelStatus = "none"};
      old.Template.DeviceName = "old";
      old = store(old);
    }
    // The ID is one that no stored row is expected to have; an update that used it instead of the
    // stored row's ID would miss its target.
    Device given{.ID = 31337,
                 .UUID = "imp-uuid",
                 .IsLocal = false,
                 .IsCommitted = true,
                 .IsArchived = true,
                 .VimbrelStatus = model::device_vimbrel_status::Published};
    given.Template.TemplateUUID = "imp-uuid";
    given.Template.DeviceName = "imported";
    given.Template.CommitNumber = 9;

    auto updated = service_->ImportDevice(given, c.overwrite);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(*updated, c.wantUpdated);
    EXPECT_EQ(rowCount(), c.wantRows);

    auto all = db_->GetDevices();
    ASSERT_TRUE(all);
    const Device* imported = nullptr;
    // Searched by name because two rows can share the UUID. The pointer stays valid while `all` is
    // alive.
    for (const auto& d : *all)
      if (d.Template.DeviceName == "imported") imported = &d;
    ASSERT_NE(imported, nullptr);
    if (c.wantUpdated) {
      // Overwriting keeps the stored row's ID, so references to that ID still lead to the device.
      EXPECT_EQ(imported->ID, old.ID);
    }
    EXPECT_EQ(imported->UUID, "imp-uuid");
    EXPECT_EQ(imported->Template, given.Template);
    // Unlike legacy import, the flags and status are stored exactly as given.
    EXPECT_FALSE(imported->IsLocal);
    EXPECT_TRUE(imported->IsCommitted);
    EXPECT_TRUE(imported->IsArchived);
    EXPECT_EQ(imported->VimbrelStatus, "published");
  }
}

TEST_F(DeviceServiceTest, ImportWithOverwriteReturnsAReadFailureThatIsNotNoRows) {
  // Makes the lookup itself fail, which must not be mistaken for an absent UUID and lead to an
  // insert.
  Sql("DROP TABLE device");
  auto updated = service_->ImportDevice({.UUID = "x", .VimbrelStatus = "none"}, true);
  ASSERT_FALSE(updated);
  EXPECT_FALSE(is(updated.error(), ErrNoRows));
}

// ---- malformed documents ------------------------------------------------------------

TEST_F(DeviceServiceTest, AStoredDocumentThatDoesNotDecodeChangesNothing) {
  // Raw SQL is needed because the typed template holds the commit number as an integer and cannot
  // carry "three". Row "bad" is committed so that cloning would be allowed, and "bad2" is a draft
  // so that commit and update would be.
  Sql("INSERT INTO device (uuid, template, is_local, is_committed, is_archived, vimbrel_status) "
      "VALUES "
      "('bad', '{\"commitNumber\":\"three\"}', TRUE, TRUE, FALSE, 'none'), "
      "('bad2', '{\"commitNumber\":\"three\"}', TRUE, FALSE, FALSE, 'none')");
  auto all = db_->GetDevices();
  ASSERT_FALSE(all);  // the store refuses to hand out such rows

  for (const char* uuid : {"bad", "bad2"}) {
    SCOPED_TRACE(uuid);
    auto row = service_->GetDeviceByUUID(uuid);
    ASSERT_FALSE(row);
  }
  // A second, plain connection reads the columns without decoding the template, which the accessor
  // refuses to do for these rows.
  auto conn = storage::MariaDbConnection::Open(storage::testsupport::ServerOptions(dbName_));
  ASSERT_TRUE(conn);
  auto ids = (*conn)->Query("SELECT id FROM device ORDER BY uuid");
  ASSERT_TRUE(ids);
  // Ordered by uuid, "bad" comes before "bad2", so row 0 is the committed one and row 1 the draft.
  const int32_t badCommitted = static_cast<int32_t>(*ids->rows[0].Int64(0));
  const int32_t badDraft = static_cast<int32_t>(*ids->rows[1].Int64(0));

  // With a decodable document these calls would pass the committed check, so it is the decoding
  // that stops them.
  EXPECT_FALSE(service_->CloneDeviceAsNew(badCommitted));
  EXPECT_FALSE(service_->CloneDeviceAsUpdate(badCommitted));
  auto commit = service_->CommitDevice(badDraft);
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().message(),
              HasSubstr(fmt::format("could not get device of id {}: ", badDraft)));
  EXPECT_FALSE(service_->UpdateDevice(badDraft, DeviceTemplate{}));

  // Counts the rows, the templates still holding the original text and the committed rows. The
  // expected 2, 2 and 1 mean that nothing was added, rewritten or committed.
  auto rows = (*conn)->Query(
      "SELECT COUNT(*), SUM(template = '{\"commitNumber\":\"three\"}'), "
      "SUM(is_committed) FROM device");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows->rows[0].Int64(0), 2);
  EXPECT_EQ(*rows->rows[0].Int64(1), 2);
  EXPECT_EQ(*rows->rows[0].Int64(2), 1);
}

// JSON has no number for NaN, so a template with one must be rejected on each path that writes a
// template.
TEST_F(DeviceServiceTest, ADocumentThatCannotBeEncodedIsNeverStored) {
  DeviceTemplate broken;
  broken.OutputValues = {
      {"power",
       DeviceOutputValue{.Type = "number", .Min = std::numeric_limits<float>::quiet_NaN()}}};
  Device given{.UUID = "nan-uuid", .Template = broken, .VimbrelStatus = "none"};

  // The UUID is never stored, so both settings end in the insert; with overwrite the lookup comes
  // first.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    EXPECT_FALSE(service_->ImportDevice(given, overwrite));
  }
  auto legacy = service_->ImportLegacyDevice(given);
  ASSERT_FALSE(legacy);
  // Legacy import goes through the insert helper and so carries its prefix, while ImportDevice
  // returns the store's error as it is.
  EXPECT_THAT(legacy.error().message(), HasSubstr("could not add device to database: "));

  Device draft = store({.UUID = "draft", .IsLocal = true, .VimbrelStatus = "none"});
  EXPECT_FALSE(service_->UpdateDevice(draft.ID, broken));
  EXPECT_EQ(read(draft.ID), draft);
  // The draft is the only row, so none of the failed imports left one behind.
  EXPECT_EQ(rowCount(), 1u);
}

// ---- forwarded reads ------------------------------------------------------------------

TEST_F(DeviceServiceTest, ReadsAndDeleteForwardToTheStore) {
  // One local and one imported row, so the local listing and the status filter each have something
  // to leave out.
  Device local =
      store({.UUID = "local", .IsLocal = true, .IsCommitted = true, .VimbrelStatus = "none"});
  Device cloud =
      store({.UUID = "cloud", .IsLocal = false, .IsCommitted = true, .VimbrelStatus = "published"});

  auto all = service_->GetAllDevices();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto locals = service_->GetLocalDevices();
  ASSERT_TRUE(locals);
  // An ASSERT, because indexing an empty list on the next line would be undefined.
  ASSERT_EQ(locals->size(), 1u);
  EXPECT_EQ((*locals)[0], local);
  auto byUuid = service_->GetDeviceByUUID("cloud");
  ASSERT_TRUE(byUuid);
  EXPECT_EQ(*byUuid, cloud);
  // The status filter matches just the imported row, so the count and the single item show that
  // the query reaches the store.
  auto page = service_->FindDevices({.VimbrelStatus = {.Equal = "published"}});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->TotalCount, 1);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0], cloud);

  ASSERT_TRUE(service_->DeleteDevice(local.ID));
  auto gone = service_->GetDeviceByID(local.ID);
  ASSERT_FALSE(gone);
  // The service reports ErrNotFound, while the message below is still the store's no-rows text.
  EXPECT_TRUE(is(gone.error(), ErrNotFound));
  EXPECT_EQ(gone.error().message(), ErrNoRows.message());
  EXPECT_TRUE(service_->DeleteDevice(local.ID));  // deleting a missing row succeeds
}

}  // namespace
}  // namespace zorian::service::catalogue
