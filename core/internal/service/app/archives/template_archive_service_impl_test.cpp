/*
 * Runs the archive service against a real database, real icon files and archives built in memory.
 * The fixture wires the catalogue services over one store and checks after each test that the
 * temporary directory is empty. Round-trip tests export from that store, rearrange the members
 * into the layout an import expects, and import them into a second, empty store. Table tests feed
 * malformed archives and check the returned error, the summary and the stored update-log rows.
 */
#include "core/internal/service/app/archives/template_archive_service_impl.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "core/internal/service/app/archives/archive_test_support.h"
#include "core/internal/service/app/catalogue/category_service_impl.h"
#include "core/internal/service/app/catalogue/device_service_impl.h"
#include "core/internal/service/app/catalogue/icon_service_impl.h"
#include "core/internal/service/app/catalogue/vendor_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/utils/files.h"

namespace zorian::service::archives {
namespace {

using storage::testsupport::AccessorOptions;
using storage::testsupport::DropDatabase;
using testsupport::MakeTar;
using testsupport::ReadMember;
using testsupport::ReadTar;
using testsupport::ScratchDir;
using testsupport::TarMember;

// The values ascend, and the export walks its icon references in sorted order, so state, slider,
// button is also the order of the icon members. Changing the UUIDs changes the member list the
// export test expects.
const char* kIconState = "11111111-1111-4111-8111-111111111111";
const char* kIconSlider = "22222222-2222-4222-8222-222222222222";
const char* kIconButton = "33333333-3333-4333-8333-333333333333";
const char* kVendor = "44444444-4444-4444-8444-444444444444";
const char* kTemplate = "55555555-5555-4555-8555-555555555555";
// The clock given to the archive service returns this fixed time, so timestamps can be compared
// for equality.
const Time kNow = Time::FromUnixMillis(1'700'000'000'000);

// Asks the catalogue for the stored file name, so the tests do not repeat its naming rule.
std::string IconFileFor(const std::string& uuid) { return catalogue::IconFileName(uuid); }

// One store with the catalogue services and the archive service over it.
struct Catalogue {
  // Every service gets the same accessor, so what the archive service imports can be read back
  // through the others or straight from the database.
  Catalogue(storage::Accessor& db, const std::string& iconsDir, const std::string& tempDir)
      : categories(db),
        vendors(db),
        devices(db),
        icons(db, iconsDir),
        archives(db, categories, vendors, devices, icons,
                 {.tempDirectory = tempDir, .now = [] { return kNow; }}) {}
  // Order matters here: archives holds references to the four services above it, and members are
  // built from top to bottom and destroyed in reverse.
  catalogue::CategoryServiceImpl categories;
  catalogue::VendorServiceImpl vendors;
  catalogue::DeviceServiceImpl devices;
  catalogue::IconServiceImpl icons;
  TemplateArchiveServiceImpl archives;
};

// One row of update_log as the database returns it, with changes still as JSON text; tests parse
// it with UpdateLogChanges::Scan before comparing.
struct StoredUpdateLog {
  std::string source, trigger, status, changes;
  bool hasFromDate = false;
  Time timestamp;
};

class TemplateArchiveTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    // The base SetUp must come first because db_ is dereferenced here. Icons and temporary files
    // get separate directories: stored icons are meant to stay, while the temporary one has to be
    // empty at the end.
    cat_ = std::make_unique<Catalogue>(*db_, icons_.path(), temp_.path());
  }

  TemplateArchiveServiceImpl& archives() { return cat_->archives; }

  // Goes through the icon service rather than the accessor, so that the image file is written to
  // the icons directory as well; the export reads that file. A failed ASSERT leaves only this
  // helper, not the calling test.
  void AddIcon(const std::string& uuid, const std::string& name, const std::string& bytes,
               model::IconTags tags = {}) {
    std::istringstream in(bytes);
    auto r = cat_->icons.ImportIcon(in, uuid, name, tags, false);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Writes through the accessor, which lets a test choose IsLocal freely; the archive import
  // stores its categories as not local.
  void AddCategory(const std::string& key, std::optional<std::string> parent, bool local,
                   std::map<std::string, std::string> translations) {
    auto r = db_->AddCategory({.Key = key,
                               .ParentCategory = parent,
                               .Translations = model::CategoryTranslations(translations),
                               .IsLocal = local});
    ASSERT_TRUE(r) << r.error().message();
  }

  // Builds an equal template on each call, so a test can compare a stored or imported one with a
  // fresh copy.
  static DeviceTemplate FullTemplate() {
    DeviceTemplate t;
    t.SchemaVersion = "1";
    t.TemplateUUID = kTemplate;
    t.DeviceName = "Dimmer 2000";
    t.VendorUUID = kVendor;
    // The four keys cover the cases of the category export, together with the local flags in
    // SeedFullTemplate: two subcategories sharing a local main category, a local one under a main
    // category that is not local, and one where neither is local.
    t.Categories =
        List<DeviceCategory>{"lighting.dimmer", "lighting.switch", "heating.valve", "alarm.siren"};
    // Two states use the same icon, which must appear in the archive once.
    t.States =
        List<DeviceState>{{.StateID = 1, .Icon = kIconState}, {.StateID = 2, .Icon = kIconState}};
    DeviceControllerPanelRow slider{.Type = "slider"};
    slider.Properties.Slider = DeviceControllerPanelSlider{.Command = "set", .Icon = kIconSlider};
    DeviceControllerPanelRow buttons{.Type = "buttons"};
    buttons.Properties.Buttons =
        List<DeviceControllerPanelButton>{{.Command = "on", .Icon = kIconButton}};
    DeviceControllerPanelRow label{.Type = "label"};
    // A slider without slider properties and a label row add no icon.
    DeviceControllerPanelRow bareSlider{.Type = "slider"};
    t.Controllers.Panel.Rows = List<DeviceControllerPanelRow>{slider, buttons, label, bareSlider};
    return t;
  }

  // The full example: three icons, a local vendor, local and non-local
  // categories; returns the committed row's id.
  int32_t SeedFullTemplate() {
    AddIcon(kIconState, "state", "PNG-state", model::IconTags{"a", "b"});
    AddIcon(kIconSlider, "slider", "PNG-slider");
    AddIcon(kIconButton, "button", "PNG-button-bytes");
    // The vendor has to be local, otherwise the export writes no vendors.json.
    EXPECT_TRUE(db_->AddVendor({.UUID = kVendor,
                                .Name = "Acme",
                                .LongName = "Acme Lights",
                                .CountryCode = "PL",
                                .LogoURL = "https://acme/logo.png",
                                .WebsiteURL = "https://acme",
                                .IsLocal = true}));
    // Local are "lighting", "dimmer", "switch" and "valve"; "heating", "alarm" and "siren" are
    // not. The export should therefore contain "lighting.*", "lighting.dimmer", "lighting.switch"
    // and "heating.valve", and nothing of "alarm".
    AddCategory("lighting", std::nullopt, true, {{"en", "Lighting"}});
    AddCategory("dimmer", "lighting", true, {{"en", "Dimmer"}});
    AddCategory("switch", "lighting", true, {{"en", "Switch"}});
    AddCategory("heating", std::nullopt, false, {{"en", "Heating"}});
    AddCategory("valve", "heating", true, {{"en", "Valve"}});
    AddCategory("alarm", std::nullopt, false, {{"en", "Alarm"}});
    AddCategory("siren", "alarm", false, {{"en", "Siren"}});
    return AddDevice(FullTemplate(), true);
  }

  // Returns a value, so it uses EXPECT: the ASSERT macros need a function returning void. After a
  // failed insert the id is 0.
  int32_t AddDevice(const DeviceTemplate& t, bool committed) {
    auto added = db_->AddDevice({.UUID = t.TemplateUUID,
                                 .Template = t,
                                 .IsLocal = true,
                                 .IsCommitted = committed,
                                 .VimbrelStatus = "none"});
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->ID : 0;
  }

  // Reads the rows over a connection of its own, so the check sees what was really stored and does
  // not depend on the accessor. The name is a parameter because round-trip tests look into the
  // second store.
  std::vector<StoredUpdateLog> UpdateLogs(const std::string& dbName) {
    std::vector<StoredUpdateLog> out;
    auto conn = storage::MariaDbConnection::Open(storage::testsupport::ServerOptions(dbName));
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    // TRIGGER is a reserved word in MariaDB and needs the backquotes. Ordering by id puts the
    // newest row last, which the table test relies on when it looks at back().
    auto rows = (*conn)->Query(
        "SELECT source, `trigger`, status, CAST(changes AS CHAR), from_date IS NOT NULL, timestamp "
        "FROM update_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const auto& row : rows->rows)
      out.push_back(
          {*row.Text(0), *row.Text(1), *row.Text(2), *row.Text(3), *row.Bool(4), *row.DateTime(5)});
    return out;
  }

  // Every import leaves the temporary-file directory as it found it.
  void TearDown() override {
    // Checked for every test of the fixture. SecondStore is given the same temporary directory, so
    // imports into the far store are covered too.
    EXPECT_TRUE(temp_.Contents().empty());
    AccessorTest::TearDown();
  }

  ScratchDir icons_;
  ScratchDir temp_;
  std::unique_ptr<Catalogue> cat_;
};

// A second store, for the far side of a round trip.
class SecondStore {
 public:
  // Has a database and an icons directory of its own, so nothing from the exporting store can make
  // an import look complete. Only the directory for temporary files is shared with the fixture.
  SecondStore(const std::string& tempDir)
      : name_(zorian::testing::UniqueName("arc2")),
        db_(std::make_unique<storage::MySQLAccessor>(AccessorOptions(name_))) {
    auto init = db_->InitializeDatabase();
    EXPECT_TRUE(init) << init.error().message();
    cat_ = std::make_unique<Catalogue>(*db_, icons_.path(), tempDir);
  }
  ~SecondStore() {
    // The services hold references to the accessor, so they go first; the database is dropped
    // after the connection to it is closed.
    cat_.reset();
    (void)db_->CloseDatabase();
    DropDatabase(name_);
  }
  storage::MySQLAccessor& db() { return *db_; }
  Catalogue& cat() { return *cat_; }
  const std::string& name() const { return name_; }
  const std::string& iconsDir() const { return icons_.path(); }

 private:
  std::string name_;
  ScratchDir icons_;
  std::unique_ptr<storage::MySQLAccessor> db_;
  std::unique_ptr<Catalogue> cat_;
};

// Returns the first member of that name, or null if there is none. The pointer refers into the
// vector passed in and is valid only as long as that vector is unchanged.
const ReadMember* Find(const std::vector<ReadMember>& members, const std::string& name) {
  for (const auto& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

// Keeps the order of the archive, so comparing the result checks the sequence of members as well
// as their names.
std::vector<std::string> Names(const std::vector<ReadMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

// ---- export ----

TEST_F(TemplateArchiveTest, ExportWritesTheMembersAndHeadersOfTheTemplateArchive) {
  const int32_t id = SeedFullTemplate();
  auto bytes = archives().ExportDeviceToFile(id);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // ustar: 512-byte blocks, ending in two zero blocks and nothing else.
  ASSERT_EQ(bytes->size() % 512, 0u);
  EXPECT_EQ(bytes->substr(bytes->size() - 1024), std::string(1024, '\0'));
  // In a ustar header the magic field starts at byte 257 and is "ustar" followed by a NUL. The
  // length 6 is given explicitly because a string built from the literal alone would stop before
  // that NUL.
  EXPECT_EQ(bytes->substr(257, 6), std::string("ustar\0", 6));

  const auto members = ReadTar(*bytes);
  const std::string state = IconFileFor(kIconState), slider = IconFileFor(kIconSlider),
                    button = IconFileFor(kIconButton);
  // Icon files come first in the order of their UUIDs, then icons.json and template.json, then the
  // two optional documents.
  EXPECT_EQ(Names(members), (std::vector<std::string>{
                                "icons/" + state, "icons/" + slider, "icons/" + button,
                                "icons.json", "template.json", "vendors.json", "categories.json"}));

  struct IconCase {
    std::string uuid, file, data;
  };
  for (const auto& c :
       {IconCase{kIconState, state, "PNG-state"}, IconCase{kIconSlider, slider, "PNG-slider"},
        IconCase{kIconButton, button, "PNG-button-bytes"}}) {
    SCOPED_TRACE(c.uuid);
    const ReadMember* m = Find(members, "icons/" + c.file);
    ASSERT_NE(m, nullptr);
    // The expected header values are taken from the stored icon file itself, since its owner, mode
    // and time depend on the machine running the test.
    struct stat st {};
    ASSERT_EQ(::stat((icons_.path() + "/" + c.file).c_str(), &st), 0);
    EXPECT_EQ(m->type, AE_IFREG);
    EXPECT_EQ(m->perm, static_cast<int>(st.st_mode & 07777));
    EXPECT_EQ(m->uid, static_cast<int64_t>(st.st_uid));
    EXPECT_EQ(m->gid, static_cast<int64_t>(st.st_gid));
    // Uid 0 must carry the name "root"; for another uid no particular name is demanded.
    EXPECT_EQ(m->uname, st.st_uid == 0 ? "root" : m->uname);
    EXPECT_EQ(m->mtime, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(m->size, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(m->data, c.data);
  }
  // The generated documents have no file behind them. Their headers are fixed: mode 0644, owner 0
  // without names, time 0, so neither the clock nor the current user shows in them.
  for (const char* name : {"icons.json", "template.json", "vendors.json", "categories.json"}) {
    SCOPED_TRACE(name);
    const ReadMember* m = Find(members, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->perm, 0644);
    EXPECT_EQ(m->uid, 0);
    EXPECT_EQ(m->gid, 0);
    EXPECT_EQ(m->uname, "");
    EXPECT_EQ(m->gname, "");
    EXPECT_EQ(m->mtime, 0);
    EXPECT_EQ(m->size, static_cast<int64_t>(m->data.size()));
  }

  // Compared byte by byte, which fixes the field order too. The state icon carries its tags, and
  // the two icons added without tags must show null.
  EXPECT_EQ(Find(members, "icons.json")->data,
            "[{\"file\":\"" + state + "\",\"uuid\":\"" + kIconState +
                "\",\"name\":\"state\",\"tags\":[\"a\",\"b\"]},"
                "{\"file\":\"" +
                slider + "\",\"uuid\":\"" + kIconSlider +
                "\",\"name\":\"slider\",\"tags\":null},"
                "{\"file\":\"" +
                button + "\",\"uuid\":\"" + kIconButton + "\",\"name\":\"button\",\"tags\":null}]");
  // The template has been through the database before it is exported, so equality also shows that
  // storing it changed nothing in its encoding.
  EXPECT_EQ(Find(members, "template.json")->data, *EncodeDeviceTemplate(FullTemplate()));
  EXPECT_EQ(Find(members, "vendors.json")->data,
            std::string("{\"meta\":{},\"vendors\":[{\"uuid\":\"") + kVendor +
                "\",\"name\":\"Acme\",\"longName\":\"Acme Lights\",\"countryCode\":\"PL\","
                "\"logoUrl\":\"https://acme/logo.png\",\"websiteUrl\":\"https://acme\"}]}");
  // The local main category once, its local subcategories, and a local
  // subcategory whose main category is not local alone.
  EXPECT_EQ(Find(members, "categories.json")->data,
            "{\"meta\":{},\"categories\":{\"heating.valve\":{\"en\":\"Valve\"},"
            "\"lighting.*\":{\"en\":\"Lighting\"},\"lighting.dimmer\":{\"en\":\"Dimmer\"},"
            "\"lighting.switch\":{\"en\":\"Switch\"}}}");
}

// Neither the vendor nor the categories are local and the template names no icon, so both optional
// documents must be absent while icons.json is still there as an empty array.
TEST_F(TemplateArchiveTest, ExportOfABareTemplateHasOnlyItsTwoDocuments) {
  ASSERT_TRUE(db_->AddVendor({.UUID = kVendor, .Name = "Cloud vendor", .IsLocal = false}));
  AddCategory("lighting", std::nullopt, false, {{"en", "Lighting"}});
  AddCategory("dimmer", "lighting", false, {{"en", "Dimmer"}});
  DeviceTemplate t;
  t.TemplateUUID = kTemplate;
  t.VendorUUID = kVendor;
  t.Categories = List<DeviceCategory>{"lighting.dimmer"};
  const int32_t id = AddDevice(t, true);
  auto bytes = archives().ExportDeviceToFile(id);
  ASSERT_TRUE(bytes) << bytes.error().message();
  const auto members = ReadTar(*bytes);
  EXPECT_EQ(Names(members), (std::vector<std::string>{"icons.json", "template.json"}));
  EXPECT_EQ(members[0].data, "[]");
}

TEST_F(TemplateArchiveTest, ExportFailuresTable) {
  const int32_t full = SeedFullTemplate();
  // Each variant below starts from the full template and breaks one thing, so the error seen can
  // be traced to that change.
  DeviceTemplate uncommitted = FullTemplate();
  uncommitted.TemplateUUID = "66666666-6666-4666-8666-666666666666";
  const int32_t draft = AddDevice(uncommitted, false);
  DeviceTemplate missingIcon = FullTemplate();
  // The slider and button icons remain valid. Their UUIDs sort before the unknown one, so the
  // export has already written two icons when it fails.
  missingIcon.States =
      List<DeviceState>{{.StateID = 1, .Icon = "77777777-7777-4777-8777-777777777777"}};
  const int32_t noIcon = AddDevice(missingIcon, true);
  DeviceTemplate emptyIcon = FullTemplate();
  emptyIcon.States = List<DeviceState>{{.StateID = 1, .Icon = ""}};
  const int32_t blankIcon = AddDevice(emptyIcon, true);
  DeviceTemplate noVendor = FullTemplate();
  noVendor.VendorUUID = "88888888-8888-4888-8888-888888888888";
  const int32_t vendorless = AddDevice(noVendor, true);

  struct ExportCase {
    const char* title;
    int32_t id;
    // Only the start is compared: what follows it is worded by the service or storage layer
    // underneath.
    std::string error;  // prefix of the message
  };
  const std::vector<ExportCase> cases = {
      {"missing template", full + 1000, "create tar template: cannot get device: "},
      {"uncommitted", draft, "device " + std::to_string(draft) + " is not commited"},
      {"unknown icon", noIcon,
       "create tar template: cannot get icon 77777777-7777-4777-8777-777777777777: "},
      {"empty icon reference", blankIcon, "create tar template: cannot get icon : "},
      {"unknown vendor", vendorless, "create tar template: cannot get vendor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto bytes = archives().ExportDeviceToFile(c.id);
    ASSERT_FALSE(bytes);
    // rfind with position 0 can match only at the start of the string, so this tests for a prefix.
    EXPECT_EQ(bytes.error().message().rfind(c.error, 0), 0u) << bytes.error().message();
  }
  auto missing = archives().ExportDeviceToFile(full + 1000);
  ASSERT_FALSE(missing);
  // The text put in front of the error must not hide its identity: callers can still recognize a
  // missing row.
  EXPECT_TRUE(is(missing.error(), storage::ErrNoRows));
}

// ---- round trips ----

// The exported template's members rearranged as a cloud update archive.
std::string AsUpdateArchive(const std::vector<ReadMember>& exported, const std::string& dirName) {
  // The directories are listed before the files because unpacking does not create missing parents;
  // UpdateArchiveTable has a case for that. The vendors and categories documents move up to
  // templates/, where the update import looks for them, and the other members go into the
  // template's own directory.
  std::vector<TarMember> out = {
      {.name = "templates/", .kind = TarMember::Directory},
      {.name = "templates/" + dirName + "/", .kind = TarMember::Directory},
      {.name = "templates/" + dirName + "/icons/", .kind = TarMember::Directory}};
  for (const auto& m : exported) {
    if (m.name == "vendors.json" || m.name == "categories.json")
      out.push_back({.name = "templates/" + m.name, .data = m.data});
    else
      out.push_back({.name = "templates/" + dirName + "/" + m.name, .data = m.data});
  }
  return MakeTar(out);
}

// The exported members under one top directory, as the file import takes.
std::string AsSingleTemplateArchive(const std::vector<ReadMember>& exported,
                                    const std::string& top) {
  // One enclosing directory is enough for the file import, which strips its name. The exported
  // members keep their names and permissions below it.
  std::vector<TarMember> out = {{.name = top + "/", .kind = TarMember::Directory},
                                {.name = top + "/icons/", .kind = TarMember::Directory}};
  for (const auto& m : exported)
    out.push_back({.name = top + "/" + m.name, .data = m.data, .perm = m.perm});
  return MakeTar(out);
}

TEST_F(TemplateArchiveTest, ExportThenUpdateImportRoundTripsTemplateIconsVendorAndCategories) {
  const int32_t id = SeedFullTemplate();
  auto bytes = archives().ExportDeviceToFile(id);
  ASSERT_TRUE(bytes) << bytes.error().message();
  const auto exported = ReadTar(*bytes);

  SecondStore far(temp_.path());
  std::istringstream in(AsUpdateArchive(exported, kTemplate));
  auto changes = far.cat().archives.processUpdateFile(in);
  ASSERT_TRUE(changes) << changes.error().message();
  // The Templates section lists directory names. The directory was named after the UUID here, so
  // the two are the same.
  EXPECT_EQ(changes->Templates.Added, (List<std::string>{kTemplate}));
  EXPECT_TRUE(changes->Templates.Failed.empty());
  EXPECT_EQ(changes->Icons.Added.size(), 3u);
  EXPECT_EQ(changes->Vendors.Added, (List<std::string>{kVendor}));
  // Keys follow the byte order of the document's map: "*" is 0x2A and sorts before the letters, so
  // the main category precedes its subcategories.
  EXPECT_EQ(changes->Categories.Added, (List<std::string>{"heating.valve", "lighting.*",
                                                          "lighting.dimmer", "lighting.switch"}));
  EXPECT_FALSE(HasFailures(*changes));

  auto device = far.db().GetDeviceByUUID(kTemplate);
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->Template, FullTemplate());
  EXPECT_TRUE(device->IsCommitted);
  // The template was local in the exporting store; arriving through an update archive makes it not
  // local.
  EXPECT_FALSE(device->IsLocal);
  for (const char* uuid : {kIconState, kIconSlider, kIconButton}) {
    SCOPED_TRACE(uuid);
    auto icon = far.db().GetIconByUUID(uuid);
    ASSERT_TRUE(icon) << icon.error().message();
    // The icon files themselves are compared, as the database rows alone would not show that the
    // image bytes survived.
    EXPECT_EQ(utils::ReadFile(far.iconsDir() + "/" + IconFileFor(uuid)).value_or(""),
              utils::ReadFile(icons_.path() + "/" + IconFileFor(uuid)).value_or(""));
  }
  EXPECT_EQ(far.db().GetIconByUUID(kIconState)->Tags, (model::IconTags{"a", "b"}));
  auto vendor = far.db().GetVendor(kVendor);
  ASSERT_TRUE(vendor) << vendor.error().message();
  EXPECT_EQ(vendor->LongName, "Acme Lights");
  // As with the template, the vendor was local at its origin and is not local after the import.
  EXPECT_FALSE(vendor->IsLocal);
  auto dimmer = far.db().GetCategory("dimmer");
  ASSERT_TRUE(dimmer) << dimmer.error().message();
  // The document's key "lighting.dimmer" must have been split again into a name and its parent;
  // the main category below must have no parent.
  EXPECT_EQ(dimmer->ParentCategory, std::optional<std::string>("lighting"));
  EXPECT_EQ(dimmer->Translations, (model::CategoryTranslations{{{"en", "Dimmer"}}}));
  auto lighting = far.db().GetCategory("lighting");
  ASSERT_TRUE(lighting) << lighting.error().message();
  EXPECT_EQ(lighting->ParentCategory, std::nullopt);

  // The same archive again replaces everything.
  std::istringstream again(AsUpdateArchive(exported, kTemplate));
  // Needs a new stream, since the first one has been read to its end. The same four categories,
  // three icons, vendor and template now count as updated, with nothing added.
  auto second = far.cat().archives.processUpdateFile(again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Templates.Updated, (List<std::string>{kTemplate}));
  EXPECT_TRUE(second->Templates.Added.empty());
  EXPECT_EQ(second->Icons.Updated.size(), 3u);
  EXPECT_EQ(second->Vendors.Updated, (List<std::string>{kVendor}));
  EXPECT_EQ(second->Categories.Updated.size(), 4u);
  EXPECT_TRUE(second->Categories.Added.empty());
}

TEST_F(TemplateArchiveTest, ExportThenFileImportRoundTripsTheTemplateAndItsIcons) {
  const int32_t id = SeedFullTemplate();
  auto bytes = archives().ExportDeviceToFile(id);
  ASSERT_TRUE(bytes) << bytes.error().message();

  SecondStore far(temp_.path());
  // The name of the top directory is arbitrary. The UUID in the result comes from template.json,
  // as the next checks show.
  std::istringstream in(AsSingleTemplateArchive(ReadTar(*bytes), "Dimmer-2000"));
  auto imported = far.cat().archives.ImportDeviceFormFile(in);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->UUID, kTemplate);
  auto device = far.db().GetDeviceByUUID(kTemplate);
  ASSERT_TRUE(device) << device.error().message();
  // The id is looked up after the import, so it must match the row of the far store and not the
  // one exported.
  EXPECT_EQ(imported->ID, device->ID);
  EXPECT_EQ(device->Template, FullTemplate());
  // Unlike the update archive, the file import makes the template a local one.
  EXPECT_TRUE(device->IsLocal);
  EXPECT_TRUE(device->IsCommitted);
  EXPECT_FALSE(device->IsArchived);
  EXPECT_EQ(device->VimbrelStatus, "none");
  for (const char* uuid : {kIconState, kIconSlider, kIconButton})
    EXPECT_EQ(utils::ReadFile(far.iconsDir() + "/" + IconFileFor(uuid)).value_or(""),
              utils::ReadFile(icons_.path() + "/" + IconFileFor(uuid)).value_or(""));
  // This archive's vendors.json and categories.json are not read.
  EXPECT_FALSE(far.db().GetVendor(kVendor));
  EXPECT_TRUE(far.db().GetAllCategories()->empty());

  auto logs = UpdateLogs(far.name());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].source, "file");
  EXPECT_EQ(logs[0].trigger, "manual");
  EXPECT_EQ(logs[0].status, "success");
  EXPECT_FALSE(logs[0].hasFromDate);
  EXPECT_EQ(logs[0].timestamp, kNow);
  // The expected summary starts empty, so the comparison at the end also proves that nothing was
  // recorded for vendors or categories.
  auto changes = NewUpdateLogChanges();
  changes.Icons.Added = List<std::string>{kIconState, kIconSlider, kIconButton};
  changes.Templates.Added = List<std::string>{kTemplate};
  // Icons are imported in the order icons.json lists them.
  model::UpdateLogChanges stored;
  ASSERT_TRUE(stored.Scan(ColumnBytes{logs[0].changes}));
  // Both sides are sorted, which leaves the order of the icons out of the comparison.
  std::sort(stored.Icons.Added.begin(), stored.Icons.Added.end());
  std::sort(changes.Icons.Added.begin(), changes.Icons.Added.end());
  EXPECT_EQ(stored, changes);
}

// ---- single-template import ----

TEST_F(TemplateArchiveTest, FileImportOutcomesTable) {
  // The archives are imported into the store they were exported from, which is why the unmodified
  // one already meets existing icons.
  const int32_t id = SeedFullTemplate();
  auto bytes = archives().ExportDeviceToFile(id);
  ASSERT_TRUE(bytes) << bytes.error().message();
  const auto exported = ReadTar(*bytes);

  struct FileCase {
    const char* title;
    std::string archive;
    const char* error;            // part of the operation's error; null: none
    const char* status;           // the update-log row's status
    const char* templateFailure;  // part of templates.failed[0].error; null: none
  };
  // "../template.json" is a file that really exists in the unpacked directory, so the import can
  // fail only by refusing the name, not because the file is missing.
  std::vector<ReadMember> badIcon = exported;
  for (auto& m : badIcon)
    if (m.name == "icons.json")
      m.data = R"([{"file":"../template.json","uuid":"u1","name":"x","tags":null}])";
  std::vector<ReadMember> badTemplate = exported;
  for (auto& m : badTemplate)
    if (m.name == "template.json") m.data = "{";
  std::vector<ReadMember> noIcons;
  for (const auto& m : exported)
    if (m.name != "icons.json") noIcons.push_back(m);

  // The cases fall into two groups. Where the archive unpacks and decodes but the icons fail, the
  // call succeeds and the row says "mixed"; in the others the call fails and the row says
  // "failure". The truncated archive is cut at 1800 bytes, between 3 * 512 = 1536 and 4 * 512 =
  // 2048, so it ends inside a block.
  const std::vector<FileCase> cases = {
      // The store already holds these icons and the file import does not
      // overwrite them.
      {"icons stored already", AsSingleTemplateArchive(exported, "t"), nullptr, "mixed",
       "could not import associated icons"},
      {"icon file name climbing out", AsSingleTemplateArchive(badIcon, "t"), nullptr, "mixed",
       "could not import associated icons"},
      {"flat export archive", *bytes, "is not inside a top directory", "failure", nullptr},
      {"template.json not JSON", AsSingleTemplateArchive(badTemplate, "t"), "", "failure", nullptr},
      {"icons.json missing", AsSingleTemplateArchive(noIcons, "t"), "icons.json: No such file",
       "failure", nullptr},
      {"path traversal member", MakeTar({{.name = "t/../../escape", .data = "x"}}),
       "leaves the archive's directory", "failure", nullptr},
      {"link member",
       MakeTar(
           {{.name = "t/", .kind = TarMember::Directory},
            {.name = "t/template.json", .kind = TarMember::Symlink, .linkTarget = "/etc/passwd"}}),
       "is a link: refused", "failure", nullptr},
      {"truncated", AsSingleTemplateArchive(exported, "t").substr(0, 1800), "read tar", "failure",
       nullptr},
  };
  // Counts the rows expected so far: each case, whether its call succeeds or fails, must add
  // exactly one.
  size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::istringstream in(c.archive);
    auto r = archives().ImportDeviceFormFile(in);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      // The call succeeded but the template was refused, so the device handed back is blank.
      EXPECT_EQ(r->ID, 0);
      EXPECT_EQ(r->UUID, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    auto logs = UpdateLogs(dbName_);
    ASSERT_EQ(logs.size(), ++rows);
    EXPECT_EQ(logs.back().status, c.status);
    model::UpdateLogChanges stored;
    ASSERT_TRUE(stored.Scan(ColumnBytes{logs.back().changes}));
    if (c.templateFailure != nullptr) {
      ASSERT_EQ(stored.Templates.Failed.size(), 1u);
      // The file import reports the template by its UUID; the update import uses the directory
      // name instead.
      EXPECT_EQ(stored.Templates.Failed[0].ID, kTemplate);
      EXPECT_EQ(stored.Templates.Failed[0].Error, c.templateFailure);
      EXPECT_FALSE(stored.Icons.Failed.empty());
    } else {
      // A failed call still stores a row, with an empty summary.
      EXPECT_EQ(stored, NewUpdateLogChanges());
    }
    // Repeated inside the loop so that a leftover directory is reported with the case that caused
    // it.
    EXPECT_TRUE(temp_.Contents().empty());
  }
  // Nothing escaped into the temporary-file directory's parent either.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(temp_.path()).parent_path() / "escape"));
}

// ---- update archive ----

TEST_F(TemplateArchiveTest, UpdateArchiveTable) {
  // The first file is in the archive and the second is not, so one icon is imported and the other
  // fails within the same list.
  const std::string icons =
      R"([{"file":"a.png","uuid":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","name":"a","tags":null},)"
      R"({"file":"missing.png","uuid":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","name":"b","tags":null}])";
  DeviceTemplate t;
  t.TemplateUUID = kTemplate;
  const std::string tmpl = *EncodeDeviceTemplate(t);
  struct UpdateCase {
    const char* title;
    std::string archive;
    // A part of the expected error, or null when the call must succeed. The check function runs
    // only in the second case, so rows expecting an error leave it null.
    const char* error;
    std::function<void(const model::UpdateLogChanges&)> check;
  };
  // An archive that holds nothing of interest, or nothing at all, gives an empty summary rather
  // than an error. Broken content inside templates/ shows up in the summary, whereas a broken tar
  // structure, such as a file whose directory was not listed, fails the whole call.
  const std::vector<UpdateCase> cases = {
      {"no templates directory",
       MakeTar(
           {{.name = "other/", .kind = TarMember::Directory}, {.name = "other/x", .data = "1"}}),
       nullptr, [](const model::UpdateLogChanges& c) { EXPECT_EQ(c, NewUpdateLogChanges()); }},
      {"empty archive", "", nullptr,
       [](const model::UpdateLogChanges& c) { EXPECT_EQ(c, NewUpdateLogChanges()); }},
      {"one icon file missing",
       MakeTar({{.name = "templates/", .kind = TarMember::Directory},
                {.name = "templates/t1/", .kind = TarMember::Directory},
                {.name = "templates/t1/icons/", .kind = TarMember::Directory},
                {.name = "templates/t1/icons/a.png", .data = "PNG"},
                {.name = "templates/t1/icons.json", .data = icons},
                {.name = "templates/t1/template.json", .data = tmpl}}),
       nullptr,
       [](const model::UpdateLogChanges& c) {
         // The good icon is stored and reported although its template is rejected.
         EXPECT_EQ(c.Icons.Added, (List<std::string>{"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"}));
         ASSERT_EQ(c.Icons.Failed.size(), 1u);
         EXPECT_EQ(c.Icons.Failed[0].ID, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
         ASSERT_EQ(c.Templates.Failed.size(), 1u);
         // The directory name identifies the template, although template.json in this archive
         // could be decoded.
         EXPECT_EQ(c.Templates.Failed[0].ID, "t1");
         EXPECT_EQ(c.Templates.Failed[0].Error, "could not import associated icons");
       }},
      {"template directory without icons.json and a broken vendors file",
       MakeTar({{.name = "templates/", .kind = TarMember::Directory},
                {.name = "templates/t2/", .kind = TarMember::Directory},
                {.name = "templates/t2/template.json", .data = tmpl},
                {.name = "templates/vendors.json", .data = "not json"}}),
       nullptr,
       [](const model::UpdateLogChanges& c) {
         ASSERT_EQ(c.Templates.Failed.size(), 1u);
         EXPECT_EQ(c.Templates.Failed[0].ID, "t2");
         EXPECT_EQ(c.Templates.Failed[0].Error.rfind("cannot open icons.json file: ", 0), 0u);
         // A vendors document that is not JSON is logged only, so it leaves no trace in the
         // summary.
         EXPECT_EQ(c.Vendors, NewUpdateLogChangesSection());
       }},
      {"path traversal",
       MakeTar({{.name = "templates/", .kind = TarMember::Directory},
                {.name = "templates/../../escape", .data = "x"}}),
       "leaves the archive's directory", nullptr},
      {"file before its directory", MakeTar({{.name = "templates/vendors.json", .data = "{}"}}),
       "No such file or directory", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::istringstream in(c.archive);
    auto r = archives().processUpdateFile(in);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(temp_.Contents().empty());
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(temp_.path()).parent_path() / "escape"));
}

// ---- starter pack ----

TEST_F(TemplateArchiveTest, StarterPackWithoutVendorsStillImportsCategoriesAndIcons) {
  // Has no vendors.json, to show that a missing document does not keep the others from being
  // imported. The key "a.b.c" has one dot too many for a main category and a subcategory.
  std::istringstream in(MakeTar(
      {{.name = "categories.json",
        .data =
            R"({"meta":{},"categories":{"lighting.*":{"en":"L"},"lighting.dimmer":{"en":"D"},"a.b.c":{}}})"},
       {.name = "icons/", .kind = TarMember::Directory},
       {.name = "icons/x.png", .data = "PNG-x"},
       {.name = "icons.json",
        .data = std::string(R"([{"file":"x.png","uuid":")") + kIconState +
                R"(","name":"x","tags":["t"]}])"}}));
  auto row = archives().PatchStarterPackFromFile(in);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Status, "success");
  EXPECT_EQ(row->Source, "file");
  EXPECT_EQ(row->Trigger, "manual");
  EXPECT_EQ(row->Timestamp, kNow);
  EXPECT_EQ(row->Changes.Vendors, NewUpdateLogChangesSection());
  EXPECT_EQ(row->Changes.Icons.Added, (List<std::string>{kIconState}));
  // The summary keeps the document's keys as written, including "a.b.c", which is stored under
  // another name.
  EXPECT_EQ(row->Changes.Categories.Added,
            (List<std::string>{"a.b.c", "lighting.*", "lighting.dimmer"}));
  EXPECT_EQ(utils::ReadFile(icons_.path() + "/" + IconFileFor(kIconState)).value_or(""), "PNG-x");
  auto icon = db_->GetIconByUUID(kIconState);
  ASSERT_TRUE(icon);
  // Everything from a starter pack is stored as not local; the category below is checked for the
  // same.
  EXPECT_FALSE(icon->IsLocal);
  // A key of more than one "." is stored under the name "undefined".
  EXPECT_TRUE(db_->GetCategory("undefined"));
  auto dimmer = db_->GetCategory("dimmer");
  ASSERT_TRUE(dimmer);
  EXPECT_EQ(dimmer->ParentCategory, std::optional<std::string>("lighting"));
  EXPECT_FALSE(dimmer->IsLocal);
  auto logs = UpdateLogs(dbName_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].status, "success");
}

TEST_F(TemplateArchiveTest, StarterPackWhoseItemsAllFailIsStillASuccess) {
  // Each item fails for its own reason: the first icon has no file in the archive, the second has
  // a file name containing slashes, and the vendor's name is 300 characters long.
  std::istringstream in(MakeTar(
      {{.name = "icons.json",
        .data =
            R"([{"file":"gone.png","uuid":"u1","name":"x","tags":null},{"file":"/etc/passwd","uuid":"u2","name":"y","tags":null}])"},
       {.name = "vendors.json",
        .data = R"({"meta":{},"vendors":[{"uuid":"v1","name":")" + std::string(300, 'n') +
                R"("}]})"}}));
  auto row = archives().PatchStarterPackFromFile(in);
  ASSERT_TRUE(row) << row.error().message();
  // The status of a starter pack row is fixed and does not depend on the items, unlike that of the
  // file import, which turns to "mixed".
  EXPECT_EQ(row->Status, "success");
  ASSERT_EQ(row->Changes.Icons.Failed.size(), 2u);
  // Failures are listed in the order of icons.json, so index 1 is the icon whose file name is an
  // absolute path.
  EXPECT_NE(row->Changes.Icons.Failed[1].Error.find("refused"), std::string::npos);
  EXPECT_EQ(row->Changes.Vendors.Failed.size(), 1u);
  EXPECT_EQ(UpdateLogs(dbName_).size(), 1u);
}

TEST_F(TemplateArchiveTest, StarterPackThatCannotBeUnpackedStoresNoRow) {
  // A leading "/" is accepted in member names, as the next test shows; it is the ".." after it
  // that is refused.
  std::istringstream in(MakeTar({{.name = "/../abs", .data = "x"}}));
  auto row = archives().PatchStarterPackFromFile(in);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().message().find("leaves the archive's directory"), std::string::npos);
  // The file import stores a "failure" row in the same situation; the starter pack stores none.
  EXPECT_TRUE(UpdateLogs(dbName_).empty());
}

// The cloud packs its archives from their root: every member name starts
// with "/", and the root itself is a member named "/".
TEST_F(TemplateArchiveTest, ArchivesPackedFromTheirRootImportEverything) {
  const std::string icons =
      std::string(R"([{"file":"x.png","uuid":")") + kIconState + R"(","name":"x","tags":null}])";
  const std::string vendors =
      std::string(R"({"meta":{},"vendors":[{"uuid":")") + kVendor + R"(","name":"Acme"}]})";
  const std::string categories = R"({"meta":{},"categories":{"lighting.*":{"en":"L"}}})";
  // Holds the three documents and one icon, so each section of the summary can be checked for one
  // added entry.
  std::istringstream pack(MakeTar({{.name = "/", .kind = TarMember::Directory},
                                   {.name = "/categories.json", .data = categories},
                                   {.name = "/vendors.json", .data = vendors},
                                   {.name = "/icons/", .kind = TarMember::Directory},
                                   {.name = "/icons/x.png", .data = "PNG-x"},
                                   {.name = "/icons.json", .data = icons}}));
  auto row = archives().PatchStarterPackFromFile(pack);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Changes.Categories.Added, (List<std::string>{"lighting.*"}));
  EXPECT_EQ(row->Changes.Vendors.Added, (List<std::string>{kVendor}));
  EXPECT_EQ(row->Changes.Icons.Added, (List<std::string>{kIconState}));
  EXPECT_EQ(utils::ReadFile(icons_.path() + "/" + IconFileFor(kIconState)).value_or(""), "PNG-x");

  DeviceTemplate t;
  t.TemplateUUID = kTemplate;
  // The template uses an icon that the starter pack above did not bring, so the update has to add
  // it.
  t.States = List<DeviceState>{{.StateID = 1, .Icon = kIconSlider}};
  const std::string templateIcons =
      std::string(R"([{"file":"s.png","uuid":")") + kIconSlider + R"(","name":"s","tags":["t"]}])";
  // Goes into the same store as the starter pack and repeats its categories document unchanged.
  std::istringstream update(
      MakeTar({{.name = "/", .kind = TarMember::Directory},
               {.name = "/templates/", .kind = TarMember::Directory},
               {.name = "/templates/categories.json", .data = categories},
               {.name = "/templates/t1/", .kind = TarMember::Directory},
               {.name = "/templates/t1/icons/", .kind = TarMember::Directory},
               {.name = "/templates/t1/icons/s.png", .data = "PNG-s"},
               {.name = "/templates/t1/icons.json", .data = templateIcons},
               {.name = "/templates/t1/template.json", .data = *EncodeDeviceTemplate(t)}}));
  auto changes = archives().processUpdateFile(update);
  ASSERT_TRUE(changes) << changes.error().message();
  // The directory is called "t1" and that name is reported, while the device itself is stored
  // under the UUID from template.json, as the lookup below confirms.
  EXPECT_EQ(changes->Templates.Added, (List<std::string>{"t1"}));
  EXPECT_EQ(changes->Icons.Added, (List<std::string>{kIconSlider}));
  // The starter pack has already stored this category, so it counts as updated and not as added.
  EXPECT_EQ(changes->Categories.Updated, (List<std::string>{"lighting.*"}));
  EXPECT_FALSE(HasFailures(*changes));
  EXPECT_TRUE(db_->GetDeviceByUUID(kTemplate));
  EXPECT_EQ(utils::ReadFile(icons_.path() + "/" + IconFileFor(kIconSlider)).value_or(""), "PNG-s");
}

}  // namespace
}  // namespace zorian::service::archives
