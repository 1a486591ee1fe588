// The catalogue routes over the real catalogue and archive services on a
// private MariaDB: what is uploaded is listed and downloaded again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/internal/httphandler/catalogue/catalogue_dto.h"
#include "core/internal/httphandler/catalogue/catalogue_routes.h"
#include "core/internal/httphandler/route_test_harness.h"
#include "core/internal/service/app/archives/archive_test_support.h"
#include "core/internal/service/app/archives/template_archive_service_impl.h"
#include "core/internal/service/app/catalogue/category_service_impl.h"
#include "core/internal/service/app/catalogue/device_service_impl.h"
#include "core/internal/service/app/catalogue/icon_service_impl.h"
#include "core/internal/service/app/catalogue/vendor_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/json/json_writer.h"

namespace zorian::httphandler {
namespace {

using service::archives::testsupport::MakeTar;
using service::archives::testsupport::ReadTar;
using service::archives::testsupport::ScratchDir;
using service::archives::testsupport::TarMember;
using testsupport::Answer;
using testsupport::FormBody;
using testsupport::FormContentType;
using testsupport::FormPart;
using testsupport::RouteHarness;

// The 8-byte PNG signature and 20 more bytes, 28 in all. The lengths are spelled out because the
// second part starts with NUL bytes, at which a plain C string would end.
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR-lamp-pixels", 20);

// Wires the real services to one database and sends requests to their routes through the harness.
// Icons and unpacked archives go to two separate scratch directories, so a test can check each for
// leftovers.
class CatalogueRoutesStoreTest : public storage::testsupport::AccessorTest {
 protected:
  // The base SetUp runs first because the services are built on db_. The archive service comes
  // last of the five, as it is given the other four by reference.
  void SetUp() override {
    AccessorTest::SetUp();
    categories_ = std::make_shared<service::catalogue::CategoryServiceImpl>(*db_);
    vendors_ = std::make_shared<service::catalogue::VendorServiceImpl>(*db_);
    devices_ = std::make_shared<service::catalogue::DeviceServiceImpl>(*db_);
    icons_ = std::make_shared<service::catalogue::IconServiceImpl>(*db_, iconsDir_.path());
    archives_ = std::make_shared<service::archives::TemplateArchiveServiceImpl>(
        *db_, *categories_, *vendors_, *devices_, *icons_,
        service::archives::TemplateArchiveOptions{.tempDirectory = tempDir_.path()});
    // The pointers are positional and follow the field order of CatalogueServices: devices,
    // categories, vendors, icons, archives. A null among them would leave every route undeclared.
    RegisterCatalogueRoutes(harness_.Guarded(), {devices_.get(), categories_.get(), vendors_.get(),
                                                 icons_.get(), archives_.get()});
    harness_.Finish();
  }
  // Drops the archive service while db_ and the four services it refers to still exist, and only
  // then lets the base class tear down.
  void TearDown() override {
    archives_.reset();
    AccessorTest::TearDown();
  }

  // Posts a multipart form with the user token. FormContentType must belong to the form that
  // FormBody writes, or the parts could not be split again. With spill set, the harness is asked
  // to deliver the body the way a large one arrives.
  Answer Upload(const std::string& path, const std::vector<FormPart>& parts, bool spill = false) {
    return harness_.Send("POST", path, FormBody(parts), "user-token", FormContentType(),
                         "127.0.0.1", spill);
  }
  // Counts regular files directly in the icon directory, without descending. Each entry adds the
  // bool as 0 or 1, so directories do not count.
  size_t IconFiles() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(iconsDir_.path())) n += e.is_regular_file();
    return n;
  }

  // Both directories are declared ahead of the services. Members are destroyed in reverse order,
  // so the directories outlast the services that were given their paths.
  ScratchDir iconsDir_;
  ScratchDir tempDir_;
  RouteHarness harness_;
  std::shared_ptr<service::catalogue::CategoryServiceImpl> categories_;
  std::shared_ptr<service::catalogue::VendorServiceImpl> vendors_;
  std::shared_ptr<service::catalogue::DeviceServiceImpl> devices_;
  std::shared_ptr<service::catalogue::IconServiceImpl> icons_;
  std::shared_ptr<service::archives::TemplateArchiveServiceImpl> archives_;
};

// Follows one icon through upload, list, single read and download, and pins the different forms
// its path takes on the way.
TEST_F(CatalogueRoutesStoreTest, IconUploadListReadDownload) {
  Sql("DELETE FROM icon");  // the list holds this test's upload only, not the shipped icons
  EXPECT_EQ(harness_.Send("GET", "/api/v1/icon").body, "[]");

  auto added =
      Upload("/api/v1/icon",
             {{"name", "Lamp"}, {"tags", R"(["light","on"])"}, {"icon", kPng, "lamp.png"}});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string uuid = added.Json()["uuid"];
  std::string file = uuid;
  // The stored name is the UUID without dashes plus the extension:
  // 4f0c7e2a-9b1d-4c3e-8a5f-6d7e8f9a0b1c would give 4f0c7e2a9b1d4c3e8a5f6d7e8f9a0b1c.png.
  std::erase(file, '-');
  file += ".png";

  auto list = harness_.Send("GET", "/api/v1/icon");
  ASSERT_EQ(list.status, 200);
  // Compared as text, so the order of the fields counts too. In the list, path is the bare file
  // name, whereas the single read below puts static/icons/ in front of it.
  EXPECT_EQ(list.body, R"([{"uuid":")" + uuid +
                           R"(","name":"Lamp","tags":["light","on"],"path":")" + file + R"("}])");

  auto one = harness_.Send("GET", "/api/v1/icon/" + uuid);
  EXPECT_EQ(one.Json()["path"], "static/icons/" + file);

  auto download = harness_.Send("GET", "/api/v1/icon/" + uuid + "/file");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, kPng);
  EXPECT_EQ(download.headers.Value("Content-Type"), "image/png");
  // The download is named icon.png, neither the uploaded lamp.png nor the stored name.
  EXPECT_EQ(download.headers.Value("Content-Disposition"), "attachment; filename=icon.png");
}

// The icon is 3 MiB plus 28 bytes: above the 2 MiB memory budget, so such a body would be spilled
// to disk, and below the 8 MiB cap of the icon route.
TEST_F(CatalogueRoutesStoreTest, LargeIconStreamsFromTheSpilledBody) {
  std::string big = kPng + std::string(3 << 20, 'x');
  auto added =
      Upload("/api/v1/icon", {{"name", "Big"}, {"tags", "[]"}, {"icon", big, "big.png"}}, true);
  ASSERT_EQ(added.status, 201) << added.body;
  auto download =
      harness_.Send("GET", "/api/v1/icon/" + added.Json()["uuid"].get<std::string>() + "/file");
  EXPECT_EQ(download.body.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure message. The size
  // check above already tells a short download from a changed one.
  EXPECT_TRUE(download.body == big);
}

// Each case spoils or omits one part of an otherwise valid form. The checks after the loop cover
// all the attempts together: no row in the list and no file on disk.
TEST_F(CatalogueRoutesStoreTest, RefusedIconUploadsStoreNothing) {
  Sql("DELETE FROM icon");  // no row but what an upload would add
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    std::string errorPrefix;
  } cases[] = {
      {"tags not JSON",
       {{"name", "x"}, {"tags", "abc"}, {"icon", kPng, "x.png"}},
       "cannot decode tags: "},
      {"tags missing", {{"name", "x"}, {"icon", kPng, "x.png"}}, "cannot decode tags: "},
      {"tags of numbers",
       {{"name", "x"}, {"tags", "[1]"}, {"icon", kPng, "x.png"}},
       "cannot decode tags: "},
      {"no icon part", {{"name", "x"}, {"tags", "[]"}}, "multipart: no file part \"icon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Upload("/api/v1/icon", c.parts);
    EXPECT_EQ(answer.status, 400);
    // rfind with position 0 can match only at the start, so it returns 0 when the message begins
    // with the prefix and npos otherwise. The rest of the message is left open.
    EXPECT_EQ(answer.Json()["error"].get<std::string>().rfind(c.errorPrefix, 0), 0u) << answer.body;
  }
  // A JSON body sent without the form content type is refused as well, before any part is looked
  // for.
  auto notAForm = harness_.Send("POST", "/api/v1/icon", "{}", "user-token");
  EXPECT_EQ(notAForm.status, 400);
  EXPECT_EQ(harness_.Send("GET", "/api/v1/icon").body, "[]");
  EXPECT_EQ(IconFiles(), 0u);
}

// The UUID is well formed but has no row. The JSON route answers 404 with an empty object, the
// file route 404 with no body at all.
TEST_F(CatalogueRoutesStoreTest, UnknownIcon) {
  const std::string uuid = "4f0c7e2a-9b1d-4c3e-8a5f-6d7e8f9a0b1c";
  auto one = harness_.Send("GET", "/api/v1/icon/" + uuid);
  EXPECT_EQ(one.status, 404);
  EXPECT_EQ(one.body, "{}");
  auto file = harness_.Send("GET", "/api/v1/icon/" + uuid + "/file");
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(file.body, "");
}

TEST_F(CatalogueRoutesStoreTest, VendorsAndCategories) {
  // With no vendors the list is null, not the [] that the icon list gives, and the category tree
  // keeps its mainCategories object even when empty. Clients see these exact texts.
  EXPECT_EQ(harness_.Send("GET", "/api/v1/vendor").body, "null");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/category").body, R"({"mainCategories":{}})");

  auto created = harness_.Send(
      "POST", "/api/v1/vendor",
      R"({"uuid":"mine","name":"Acme","longName":"Acme Lights","countryCode":"PL",)"
      R"("logoUrl":"https://acme/logo.png","websiteUrl":"https://acme","isLocal":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto vendor = created.Json();
  // The uuid and isLocal sent by the client are not taken over: the service gives the vendor its
  // own UUID and marks it local, although the body said mine and false.
  EXPECT_NE(vendor["uuid"], "mine");
  EXPECT_EQ(vendor["isLocal"], true);
  auto list = harness_.Send("GET", "/api/v1/vendor").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], vendor);
  EXPECT_EQ(harness_.Send("POST", "/api/v1/vendor", R"({"name":7})").status, 400);

  // Builds a tree of two levels: dimmer names lighting as its parent, and alarm stands alone. The
  // keys are added out of alphabetical order on purpose of the comparison below.
  ASSERT_TRUE(db_->AddCategory({.Key = "lighting",
                                .Translations = model::CategoryTranslations({{"en", "Lighting"}}),
                                .IsLocal = true}));
  ASSERT_TRUE(db_->AddCategory({.Key = "dimmer",
                                .ParentCategory = "lighting",
                                .Translations = model::CategoryTranslations({{"en", "Dimmer"}})}));
  ASSERT_TRUE(db_->AddCategory(
      {.Key = "alarm", .Translations = model::CategoryTranslations({{"en", "Alarm"}})}));
  // Main categories come sorted by key, so alarm precedes lighting though it was added last. A
  // main category carries a categories map even when empty, while a subcategory such as dimmer has
  // none.
  EXPECT_EQ(
      harness_.Send("GET", "/api/v1/category").body,
      R"({"mainCategories":{"alarm":{"translations":{"en":"Alarm"},"categories":{},"isLocal":false},)"
      R"("lighting":{"translations":{"en":"Lighting"},"categories":{"dimmer":{"translations":)"
      R"({"en":"Dimmer"},"isLocal":false}},"isLocal":true}}})");
}

// The exported members under one top directory, as the file import takes them.
std::string AsSingleTemplateArchive(const std::string& exported, const std::string& top) {
  // The directory entries are placed ahead of the files they contain. With top set to
  // Energy-meter-3-phase, the archive starts with Energy-meter-3-phase/ and
  // Energy-meter-3-phase/icons/.
  std::vector<TarMember> out = {{.name = top + "/", .kind = TarMember::Directory},
                                {.name = top + "/icons/", .kind = TarMember::Directory}};
  // Only name and data are carried over, so each member gets the default kind. A member called
  // template.json would become Energy-meter-3-phase/template.json.
  for (const auto& m : ReadTar(exported))
    out.push_back({.name = top + "/" + m.name, .data = m.data});
  return MakeTar(out);
}

// Takes one template through its whole life: create, edit, commit, download, delete, import from
// the downloaded file, and search. Each step uses what the previous ones left behind, hence the
// ASSERTs on the way.
TEST_F(CatalogueRoutesStoreTest, TemplateEditDownloadDeleteImportAndSearch) {
  auto icon = Upload("/api/v1/icon", {{"name", "Meter"}, {"tags", "[]"}, {"icon", kPng, "m.png"}});
  ASSERT_EQ(icon.status, 201) << icon.body;
  const std::string iconUUID = icon.Json()["uuid"];

  auto vendor = harness_.Send("POST", "/api/v1/vendor", R"({"name":"Acme"})");
  ASSERT_EQ(vendor.status, 201) << vendor.body;

  auto created = harness_.Send("POST", "/api/v1/device/create");
  ASSERT_EQ(created.status, 200) << created.body;
  const int id = created.Json()["deviceId"];
  const std::string uuid = created.Json()["deviceUUID"];

  auto doc = nlohmann::ordered_json::parse(
      harness_.Send("GET", "/api/v1/device/" + std::to_string(id)).body);
  // A new template has no vendor, and the answer shows this as an object with blank fields, not as
  // null or a missing key.
  EXPECT_EQ(
      doc["vendor"].dump(),
      R"({"uuid":"","name":"","longName":"","countryCode":"","logoUrl":"","websiteUrl":"","isLocal":false})");
  // PUT takes the template alone. The general and vendor objects belong to the answer around it,
  // and the vendor is chosen through vendorUUID instead.
  doc.erase("general");
  doc.erase("vendor");
  doc["deviceName"] = "Energy meter 3 phase";
  doc["deviceModels"] = {"EM-3"};
  doc["vendorUUID"] = vendor.Json()["uuid"];
  // Both states point to the same uploaded icon. The archive therefore has to carry that picture,
  // which the import further down must bring back.
  doc["states"] = nlohmann::ordered_json::parse(
      R"([{"stateId":1,"icon":")" + iconUUID + R"("},{"stateId":0,"icon":")" + iconUUID + R"("}])");
  auto put = harness_.Send("PUT", "/api/v1/device/" + std::to_string(id), doc.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json()["deviceName"], "Energy meter 3 phase");
  EXPECT_EQ(put.Json()["general"]["id"], id);
  ASSERT_EQ(harness_.Send("POST", "/api/v1/device/" + std::to_string(id) + "/commit").body, "{}");

  auto download = harness_.Send("GET", "/api/v1/device/" + std::to_string(id) + "/file");
  ASSERT_EQ(download.status, 200) << download.body;
  // The file name comes from the device name with spaces turned into dashes, plus .zod.
  EXPECT_EQ(download.headers.Value("Content-Disposition"),
            "attachment; filename=Energy-meter-3-phase.zod");
  ASSERT_FALSE(download.body.empty());

  ASSERT_EQ(harness_.Send("DELETE", "/api/v1/device/" + std::to_string(id)).body, "{}");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/device/local").Json()["list"].size(), 0u);

  const std::string archive = AsSingleTemplateArchive(download.body, "Energy-meter-3-phase");
  // Its icon is still stored, so the template is not imported: no 201.
  auto refused = Upload("/api/v1/device/import", {{"file", archive, "x.zod"}});
  // The text is the handler's own: the import call succeeded but returned an empty UUID, which the
  // handler answers with 500.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.Json()["error"], "template archive not imported");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/device/local").Json()["list"].size(), 0u);

  // Clears the icon rows and the icon files together, so that the import finds no trace of the
  // icon. The directory is created again because the icon service keeps using that path.
  Sql("DELETE FROM icon");
  std::filesystem::remove_all(iconsDir_.path());
  std::filesystem::create_directory(iconsDir_.path());
  auto imported = Upload("/api/v1/device/import", {{"file", archive, "x.zod"}}, true);
  ASSERT_EQ(imported.status, 201) << imported.body;
  // The import keeps the UUID from the archive, so the template returns under its old identity.
  EXPECT_EQ(imported.Json()["deviceUUID"], uuid);

  // METER finds "Energy meter 3 phase", so $like matches a part of the name and ignores case. Page
  // numbers start at 0.
  auto search = harness_.Send("POST", "/api/v1/device/search",
                              R"({"name":{"$like":"METER"},"pageId":0,"pageSize":10})");
  ASSERT_EQ(search.status, 200) << search.body;
  auto result = search.Json();
  EXPECT_EQ(result["totalItems"], 1);
  EXPECT_EQ(result["totalPages"], 1);
  ASSERT_EQ(result["list"].size(), 1u);
  auto item = result["list"][0];
  EXPECT_EQ(item["uuid"], uuid);
  EXPECT_EQ(item["templateName"], "Energy meter 3 phase");
  EXPECT_EQ(item["modelNames"].dump(), R"(["EM-3"])");
  EXPECT_EQ(item["deviceIcon"], iconUUID);
  EXPECT_EQ(item["isCommitted"], true);
  auto icon2 = harness_.Send("GET", "/api/v1/icon/" + iconUUID + "/file");
  EXPECT_EQ(icon2.body, kPng);

  // The local list is not paged: its handler fills the items alone, so both totals stay 0 even
  // with one entry.
  auto local = harness_.Send("GET", "/api/v1/device/local").Json();
  EXPECT_EQ(local["list"].size(), 1u);
  EXPECT_EQ(local["totalItems"], 0);
  EXPECT_EQ(local["totalPages"], 0);

  // Page fields may be left out of the request. No match gives an empty array and zero totals,
  // with no error.
  auto none = harness_.Send("POST", "/api/v1/device/search", R"({"name":{"$like":"thermostat"}})");
  EXPECT_EQ(none.body, R"({"list":[],"totalItems":0,"totalPages":0})");
}

// The list of local templates reads only the listed fields of each template,
// and answers byte for byte what the whole templates give.
TEST_F(CatalogueRoutesStoreTest, LocalTemplateListAnswersAsTheWholeTemplates) {
  // A full template with quotes, markup and non-ASCII characters, one with null lists, and one
  // that has states but no state 0. Together they cover escaping, absent values and the choice of
  // icon.
  const std::string texts[] = {
      R"({"schemaVersion":"v1.0","baseTemplateUUID":"base-1","parentTemplateUUID":"parent-1",
          "commitNumber":4,"deviceName":"Meter <\"A\"> & é ☃","categories":["energy"],
          "vendorUUID":"vendor-1","deviceModels":["M1","M2"],"description":{"en":"text"},
          "states":[{"stateId":1,"description":{"en":"on"},"icon":"on-icon","trigger":{"variables":null,"code":""}},
                    {"stateId":0,"description":{"en":"off"},"icon":"off-icon","trigger":{"variables":null,"code":""}}],
          "variables":{"power":{"name":{"en":"Power"},"aggregationType":"single","outputValue":"power"}}})",
      R"({"deviceName":"sparse","categories":null,"states":null})",
      R"({"deviceName":"no state 0","states":[{"stateId":2,"icon":"two"}],"deviceModels":[]})"};
  int n = 0;
  for (const auto& text : texts) {
    auto tmpl = DecodeDeviceTemplate(text);
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    // The index varies the flags: 0 is committed, 1 is neither committed nor archived, 2 is both.
    // The fixed UUIDs local-0 to local-2 keep the rows apart.
    model::Device d{.UUID = "local-" + std::to_string(n),
                    .Template = *tmpl,
                    .IsLocal = true,
                    .IsCommitted = n % 2 == 0,
                    .IsArchived = n == 2,
                    .VimbrelStatus = "none"};
    ASSERT_TRUE(db_->AddDevice(d));
    ++n;
  }
  // A template that is not local must not appear, so the count below is 3 and not 4.
  model::Device remote{.UUID = "remote", .IsLocal = false, .VimbrelStatus = "none"};
  remote.Template.DeviceName = "remote";
  ASSERT_TRUE(db_->AddDevice(remote));

  // The expected text is made from complete devices with the same conversion and writer as the
  // handler. A field that the shorter read forgets would therefore show up as a difference.
  auto whole = db_->GetLocalDevices();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 3u);
  DeviceSearchResultDTO expected;
  for (const auto& device : *whole) expected.Items.push_back(ToSearchResultItem(device));
  auto text = json::Write(ToJson(expected));
  ASSERT_TRUE(text);

  auto local = harness_.Send("GET", "/api/v1/device/local");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body, *text);
  // The first template lists state 1 before state 0, yet its icon is off-icon: the icon is picked
  // by stateId 0, not by position.
  EXPECT_EQ(local.Json()["list"][0]["deviceIcon"], "off-icon");
}

// The form without a file part fails in the handler with 400. The other cases reach the archive
// service, whose refusal the handler turns into 500.
TEST_F(CatalogueRoutesStoreTest, RefusedArchivesStoreNothing) {
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    int status;
  } cases[] = {
      {"no file part", {{"other", "x", "x.zod"}}, 400},
      {"traversal member",
       {{"file", MakeTar({{.name = "t/../../escape", .data = "x"}}), "x.zod"}},
       500},
      {"absolute member",
       {{"file", MakeTar({{.name = "/etc/escape", .data = "x"}}), "x.zod"}},
       500},
      {"link member",
       {{"file",
         MakeTar({{.name = "t/", .kind = TarMember::Directory},
                  {.name = "t/template.json",
                   .kind = TarMember::Symlink,
                   .linkTarget = "/etc/passwd"}}),
         "x.zod"}},
       500},
      {"not an archive", {{"file", "plain text", "x.zod"}}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Upload("/api/v1/device/import", c.parts);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_FALSE(answer.Json()["error"].get<std::string>().empty());
  }
  EXPECT_EQ(harness_.Send("GET", "/api/v1/device/local").Json()["list"].size(), 0u);
  // Starting from tempDir_, t/../../escape leaves t and then tempDir_ itself, so it would name a
  // file beside that directory. If unpacking began one level deeper, the file would land inside
  // and fail the next check.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(tempDir_.path()).parent_path() / "escape"));
  // Also shows that a refused import removes whatever it unpacked or buffered there.
  EXPECT_TRUE(std::filesystem::is_empty(tempDir_.path()));
}

TEST_F(CatalogueRoutesStoreTest, StarterPackUpload) {
  // The part must be called pack; the same kind of upload under the name file is refused with 400.
  EXPECT_EQ(Upload("/api/v1/repository/starter-pack/upload", {{"file", "x", "x.tar"}}).status, 400);

  // A pack may hold vendors alone, with no other member beside vendors.json.
  std::string pack = MakeTar({
      {.name = "vendors.json",
       .data =
           R"({"meta":{},"vendors":[{"uuid":"7d3c1a2b-0000-4000-8000-00000000abcd","name":"Acme",)"
           R"("longName":"Acme Lights","countryCode":"PL","logoUrl":"","websiteUrl":""}]})"},
  });
  auto answer = Upload("/api/v1/repository/starter-pack/upload", {{"pack", pack, "starter.tar"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto entry = answer.Json();
  EXPECT_EQ(entry["source"], "file");
  EXPECT_TRUE(entry["fromDate"].is_null());
  // The vendor keeps the UUID given in the pack, unlike one created through POST /vendor, which
  // gets a new one.
  EXPECT_EQ(entry["changes"]["vendors"]["added"].dump(),
            R"(["7d3c1a2b-0000-4000-8000-00000000abcd"])");
  auto vendors = harness_.Send("GET", "/api/v1/vendor").Json();
  ASSERT_EQ(vendors.size(), 1u);
  EXPECT_EQ(vendors[0]["name"], "Acme");
}

}  // namespace
}  // namespace zorian::httphandler
