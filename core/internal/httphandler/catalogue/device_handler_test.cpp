// Statuses of the template and catalogue routes over service mocks, and
// their place in the daemon's route map.

#include "core/internal/httphandler/catalogue/device_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/internal/httphandler/catalogue/catalogue_routes.h"
#include "core/internal/httphandler/catalogue/upload_part.h"
#include "core/internal/httphandler/route_test_harness.h"
#include "core/internal/service/errors.h"
#include "core/internal/webserver/route_map.h"
#include "test/mocks/mock_category_service.h"
#include "test/mocks/mock_device_service.h"
#include "test/mocks/mock_icon_service.h"
#include "test/mocks/mock_network_service.h"
#include "test/mocks/mock_system_service.h"
#include "test/mocks/mock_template_archive_service.h"
#include "test/mocks/mock_vendor_service.h"
#include "core/pkg/utils/files.h"

namespace zorian::httphandler {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using testsupport::FormBody;
using testsupport::FormContentType;
using testsupport::RouteHarness;

// Owns one mock for each service the catalogue routes use. They are NiceMocks, so a call a test
// did not prepare gives no warning and returns the mock's default. The routes get raw pointers
// from Services(), so this struct has to outlive the harness or router they are registered in.
struct Mocks {
  std::shared_ptr<NiceMock<testing::MockDeviceService>> devices =
      std::make_shared<NiceMock<testing::MockDeviceService>>();
  std::shared_ptr<NiceMock<testing::MockCategoryService>> categories =
      std::make_shared<NiceMock<testing::MockCategoryService>>();
  std::shared_ptr<NiceMock<testing::MockVendorService>> vendors =
      std::make_shared<NiceMock<testing::MockVendorService>>();
  std::shared_ptr<NiceMock<testing::MockIconService>> icons =
      std::make_shared<NiceMock<testing::MockIconService>>();
  std::shared_ptr<NiceMock<testing::MockTemplateArchiveService>> archives =
      std::make_shared<NiceMock<testing::MockTemplateArchiveService>>();
  // The result is filled by position: devices, categories, vendors, icons, archives. The order
  // must follow the fields of CatalogueServices. Ownership stays with the shared pointers above.
  CatalogueServices Services() {
    return {devices.get(), categories.get(), vendors.get(), icons.get(), archives.get()};
  }
};

// A local, uncommitted template used as the stored row. Tests depend on its values: the three
// blanks in the name become dashes in the download name, and the fields left unset here appear as
// null, false, 0 or "" in the search body.
model::Device MeterRow() {
  model::Device d;
  d.ID = 12;
  d.UUID = "0b5e7a4c-1d2f-4a3b-8c9d-0e1f2a3b4c5d";
  d.Template.TemplateUUID = d.UUID;
  d.Template.DeviceName = "Energy meter 3 phase";
  d.IsLocal = true;
  d.VimbrelStatus = "none";
  return d;
}

// Gives each test fresh mocks and a fresh set of routes. mocks_ is declared before harness_, so it
// is destroyed after it and the pointers held by the routes stay valid to the end.
class DeviceRoutesTest : public ::testing::Test {
 protected:
  // Runs before a test prepares its mocks. That works because the routes hold pointers to the
  // mocks, so an answer set later is still the one a request gets.
  void SetUp() override {
    RegisterCatalogueRoutes(harness_.Guarded(), mocks_.Services());
    harness_.Finish();
  }
  Mocks mocks_;
  RouteHarness harness_;
};

// Makes the device service calls fail with one and the same error, so the status in a row shows
// how that route maps a failure, not what kind of failure it was.
TEST_F(DeviceRoutesTest, ServiceFailuresGiveTheDocumentedStatuses) {
  // ON_CALL sets an answer without demanding a call. Rows whose input is refused before the
  // service is reached can therefore share this setup with rows that do reach it.
  Error boom("store down");
  ON_CALL(*mocks_.devices, GetDeviceByID(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, GetDeviceByUUID(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, UpdateDevice(_, _)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, DeleteDevice(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, CreateNewDevice()).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, ImportLegacyDevice(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, CloneDeviceAsNew(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, CloneDeviceAsUpdate(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, CommitDevice(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, FindDevices(_)).WillByDefault(Return(tl::unexpected(boom)));
  ON_CALL(*mocks_.devices, GetLocalDeviceListings()).WillByDefault(Return(tl::unexpected(boom)));
  // The same store error is a 500 on search, reads, delete and commit, a 400 on create, from-json,
  // both clones and the file download, and a 404 on PUT. Malformed input is told apart by its 400:
  // search with "{}" reaches the store and gives 500, while "not json" or a text pageSize gives
  // 400. The id 99999999999 consists of digits but is above 2147483647, and gets 400 where id 12
  // gets the store's 500.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/api/v1/device/search", "{}", 500},
      {"POST", "/api/v1/debug/device-search", "{}", 500},
      {"POST", "/api/v1/device/search", "not json", 400},
      {"POST", "/api/v1/device/search", R"({"pageSize":"ten"})", 400},
      {"GET", "/api/v1/device/local", "", 500},
      {"GET", "/api/v1/device/by-uuid/whatever", "", 500},
      {"GET", "/api/v1/device/12", "", 500},
      {"GET", "/api/v1/device/99999999999", "", 400},
      {"PUT", "/api/v1/device/12", "{}", 404},
      {"PUT", "/api/v1/device/12", R"({"deviceName":3})", 400},
      {"DELETE", "/api/v1/device/12", "", 500},
      {"POST", "/api/v1/device/create", "", 400},
      {"POST", "/api/v1/device/from-json", "{}", 400},
      {"POST", "/api/v1/device/from-json", "[", 400},
      {"POST", "/api/v1/device/12/clone-new", "", 400},
      {"POST", "/api/v1/device/12/clone-update", "", 400},
      {"POST", "/api/v1/device/12/commit", "", 500},
      {"GET", "/api/v1/device/12/file", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto answer = harness_.Send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The error body repeats the status, so the header and the JSON must agree.
    EXPECT_EQ(answer.Json()["statusCode"], c.status);
  }
}

// The list of local templates is written once per listings the service hands
// out, and written again for any other listings, a failure in between or not.
TEST_F(DeviceRoutesTest, LocalListFollowsTheListingsItIsGiven) {
  // One shared list, handed out in several steps below. Returning the same pointer again stands
  // for unchanged listings, while `renamed` is a different list with the same id and UUID. Only
  // the name tells which of the two an answer was written from.
  auto meter = std::make_shared<const std::vector<model::Device>>(1, MeterRow());
  model::Device renamedRow = MeterRow();
  renamedRow.Template.DeviceName = "renamed";
  auto renamed = std::make_shared<const std::vector<model::Device>>(1, renamedRow);
  const std::string empty = R"({"list":[],"totalItems":0,"totalPages":0})";
  // The order of the steps matters. Steps 0 and 1 repeat one list, step 2 swaps it, step 3 fails,
  // and step 4 goes back to the first list, so text kept from step 2 would show "renamed" and
  // fail. Steps 5 and 6 give a default SharedDeviceList and a list of no rows, which must read the
  // same. Step 7 checks that a filled list replaces the empty one.
  struct Step {
    Result<model::SharedDeviceList> listings;
    int status;
    const char* name;  // the listed name; "" for no template
  } steps[] = {
      {meter, 200, "Energy meter 3 phase"},
      {meter, 200, "Energy meter 3 phase"},
      {renamed, 200, "renamed"},
      {tl::unexpected(Error("store down")), 500, ""},
      {meter, 200, "Energy meter 3 phase"},
      {model::SharedDeviceList(), 200, ""},
      {std::make_shared<const std::vector<model::Device>>(), 200, ""},
      {renamed, 200, "renamed"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // A new expectation takes precedence over the older ones, and WillOnce demands exactly one
    // call. The service must therefore be asked on every request, even when the listings turn out
    // to be unchanged.
    EXPECT_CALL(*mocks_.devices, GetLocalDeviceListings()).WillOnce(Return(steps[i].listings));
    auto answer = harness_.Send("GET", "/api/v1/device/local");
    ASSERT_EQ(answer.status, steps[i].status) << answer.body;
    // The failing step has an error body and no list to compare.
    if (answer.status != 200) continue;
    if (std::string(steps[i].name).empty()) {
      EXPECT_EQ(answer.body, empty);
    } else {
      ASSERT_EQ(answer.Json()["list"].size(), 1u);
      EXPECT_EQ(answer.Json()["list"][0]["templateName"], steps[i].name);
    }
  }
}

// The archive route exists but answers 501 with an empty object. An id that is not made of digits
// matches no route, so it is a 404 and not the 400 of a number that is out of range.
TEST_F(DeviceRoutesTest, ArchiveRouteIsNotImplementedAndIdsAreDigits) {
  auto archive = harness_.Send("POST", "/api/v1/device/12/archive");
  EXPECT_EQ(archive.status, 501);
  EXPECT_EQ(archive.body, "{}");
  EXPECT_EQ(harness_.Send("GET", "/api/v1/device/abc").status, 404);
}

// Sends a request that uses the $eq, $in and $like operators and captures the query the service
// receives, then compares the reply as exact text.
TEST_F(DeviceRoutesTest, SearchCopiesEveryFilterAndPages) {
  service::DevicesQuery seen;
  service::DevicesPage page;
  auto row = MeterRow();
  // The row carries a state icon, yet the expected body has an empty deviceIcon: a state's icon
  // must not turn up as the icon of the list item.
  row.Template.States = List<DeviceState>{{.StateID = 1, .Icon = "one"}};
  page.Items = {row};
  // The totals are deliberately unlike the single row returned. 21 items at 10 a page make 3
  // pages, so the reply shows 21 and 3 only if the handler passes on the service's counts instead
  // of counting the list.
  page.TotalCount = 21;
  page.PageCount = 3;
  EXPECT_CALL(*mocks_.devices, FindDevices(_)).WillOnce([&](const service::DevicesQuery& q) {
    seen = q;
    return page;
  });
  auto answer = harness_.Send(
      "POST", "/api/v1/device/search",
      R"({"category":{"$in":["lighting.dimmer"]},"vendorUUID":{"$eq":"v1","$in":["v2"]},)"
      R"("name":{"$like":"meter"},"modelName":{"$like":"EM"},)"
      R"("vimbrelStatus":{"$eq":"none","$in":["published"]},"isCommitted":{"$eq":false},)"
      R"("pageId":1,"pageSize":10})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(seen.Category.In, (std::vector<std::string>{"lighting.dimmer"}));
  // vendorUUID and vimbrelStatus carry both $eq and $in, to show that one operator does not
  // overwrite the other.
  EXPECT_EQ(seen.VendorUUID.Equal, "v1");
  EXPECT_EQ(seen.VendorUUID.In, (std::vector<std::string>{"v2"}));
  EXPECT_EQ(seen.Name.Like, "meter");
  EXPECT_EQ(seen.ModelName.Like, "EM");
  EXPECT_EQ(seen.VimbrelStatus.Equal, "none");
  EXPECT_EQ(seen.VimbrelStatus.In, (std::vector<std::string>{"published"}));
  // An explicit false must arrive as a set value, since an empty optional means that no filter was
  // asked for.
  EXPECT_EQ(seen.IsCommitted.Equal, std::optional<bool>(false));
  EXPECT_EQ(seen.PageID, 1);
  EXPECT_EQ(seen.PageSize, 10);
  // Compared as text, so key order counts too, as does null rather than [] for the categories and
  // modelNames the row never set.
  EXPECT_EQ(
      answer.body,
      R"({"list":[{"id":12,"uuid":"0b5e7a4c-1d2f-4a3b-8c9d-0e1f2a3b4c5d","templateName":"Energy meter 3 phase",)"
      R"("vendorUUID":"","categories":null,"modelNames":null,"isLocal":true,"isCommitted":false,)"
      R"("isArchived":false,"commitNumber":0,"vimbrelStatus":"none","baseTemplateUUID":"",)"
      R"("parentTemplateUUID":"","deviceIcon":""}],"totalItems":21,"totalPages":3})");
}

// The counterpart of the test above: an empty object must leave the query without filters and
// still give a well-formed page with an empty list.
TEST_F(DeviceRoutesTest, AbsentFiltersAreNotApplied) {
  service::DevicesQuery seen;
  EXPECT_CALL(*mocks_.devices, FindDevices(_)).WillOnce([&](const service::DevicesQuery& q) {
    seen = q;
    return service::DevicesPage{};
  });
  auto answer = harness_.Send("POST", "/api/v1/device/search", "{}");
  EXPECT_EQ(answer.body, R"({"list":[],"totalItems":0,"totalPages":0})");
  // If an absent filter were read as false, a plain search would leave out the committed
  // templates.
  EXPECT_FALSE(seen.IsCommitted.Equal.has_value());
  EXPECT_TRUE(seen.Category.In.empty());
}

// The document claims to be local, committed and published. Of its "general" block only the id may
// reach the service; the UUID is taken from templateUUID and the name from deviceName.
TEST_F(DeviceRoutesTest, FromJsonTakesOnlyTheIdAndTheDocument) {
  model::Device seen;
  EXPECT_CALL(*mocks_.devices, ImportLegacyDevice(_)).WillOnce([&](const model::Device& d) {
    seen = d;
    // The UUID is echoed from the received device, so "a1b2" in the reply also shows that it went
    // from the document through the service and back.
    return service::NewDevice{7, d.UUID};
  });
  auto answer = harness_.Send(
      "POST", "/api/v1/device/from-json",
      R"({"general":{"id":3,"isLocal":true,"isCommitted":true,"vimbrelStatus":"published"},)"
      R"("vendor":{"name":"X","isLocal":true},"templateUUID":"a1b2","deviceName":"Relay"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deviceId":7,"deviceUUID":"a1b2"})");
  EXPECT_EQ(seen.ID, 3);
  EXPECT_EQ(seen.UUID, "a1b2");
  EXPECT_EQ(seen.Template.DeviceName, "Relay");
  // The request sets these two to true and the status to "published". The defaults seen here mean
  // the values were dropped, so an import cannot declare its own state.
  EXPECT_FALSE(seen.IsLocal);
  EXPECT_FALSE(seen.IsCommitted);
  EXPECT_EQ(seen.VimbrelStatus, "");
}

// The name comes from the device row and the bytes from the archive service, so the route needs
// both calls. "Energy meter 3 phase" becomes "Energy-meter-3-phase.zod", which needs no quotes in
// the header.
TEST_F(DeviceRoutesTest, ArchiveDownloadName) {
  EXPECT_CALL(*mocks_.devices, GetDeviceByID(12)).WillOnce(Return(MeterRow()));
  EXPECT_CALL(*mocks_.archives, ExportDeviceToFile(12)).WillOnce(Return(std::string("tar-bytes")));
  auto answer = harness_.Send("GET", "/api/v1/device/12/file");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "tar-bytes");
  EXPECT_EQ(answer.headers.Value("Content-Disposition"),
            "attachment; filename=Energy-meter-3-phase.zod");

  // A stored name cannot forge header fields.
  auto row = MeterRow();
  // Traced through the expected value: the carriage return and line feed are removed, the blank
  // after the colon becomes "-", and the quote is escaped with a backslash inside a quoted value.
  // What is left is one header line with an odd file name.
  row.Template.DeviceName = "Evil\"\r\nSet-Cookie: x=1";
  EXPECT_CALL(*mocks_.devices, GetDeviceByID(13)).WillOnce(Return(row));
  EXPECT_CALL(*mocks_.archives, ExportDeviceToFile(13)).WillOnce(Return(std::string("tar")));
  auto evil = harness_.Send("GET", "/api/v1/device/13/file");
  EXPECT_EQ(evil.headers.Value("Content-Disposition"),
            R"(attachment; filename="Evil\"Set-Cookie:-x=1.zod")");
}

// Covers a successful import, answered 201 with the new ids, and a failing one, where the
// service's message is passed on in the error body.
TEST_F(DeviceRoutesTest, ImportHandsTheFilePartAsAStream) {
  std::string seen;
  EXPECT_CALL(*mocks_.archives, ImportDeviceFormFile(_)).WillOnce([&](std::istream& in) {
    // The stream is drained inside the call because the reference is good only for its duration.
    seen.assign(std::istreambuf_iterator<char>(in), {});
    return service::NewDevice{5, "u-5"};
  });
  auto answer =
      harness_.Send("POST", "/api/v1/device/import", FormBody({{"file", "archive-bytes", "t.zod"}}),
                    "user-token", FormContentType());
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"deviceId":5,"deviceUUID":"u-5"})");
  EXPECT_EQ(seen, "archive-bytes");

  // This second expectation takes over for the next request; the first has already had its single
  // call.
  EXPECT_CALL(*mocks_.archives, ImportDeviceFormFile(_)).WillOnce(Return(fail("cannot unpack")));
  auto failed = harness_.Send("POST", "/api/v1/device/import", FormBody({{"file", "x", "t.zod"}}),
                              "user-token", FormContentType());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"], "cannot unpack");
}

// Runs the other catalogue routes against failing services. Category, vendor and icon upload
// failures are 500, while icon reads and the starter pack answer 400.
TEST_F(DeviceRoutesTest, CatalogueServiceFailures) {
  ON_CALL(*mocks_.categories, GetCategoriesTree()).WillByDefault(Return(fail("db")));
  ON_CALL(*mocks_.vendors, GetAllVendors()).WillByDefault(Return(fail("db")));
  ON_CALL(*mocks_.vendors, CreateLocalVendor(_)).WillByDefault(Return(fail("db")));
  ON_CALL(*mocks_.icons, GetIcons()).WillByDefault(Return(fail("db")));
  ON_CALL(*mocks_.icons, GetIcon(_)).WillByDefault(Return(fail("db")));
  // A lambda builds a new result on each call, where Return would have to copy a stored one.
  ON_CALL(*mocks_.icons, GetIconFile(_))
      .WillByDefault([](const std::string&) -> Result<service::IconWithFile> {
        return fail("open: no such file");
      });
  ON_CALL(*mocks_.icons, AddIcon(_, _, _)).WillByDefault(Return(fail("db")));
  ON_CALL(*mocks_.archives, PatchStarterPackFromFile(_)).WillByDefault(Return(fail("bad pack")));
  // The body is a std::string here because FormBody builds it at run time, and a bare pointer into
  // that temporary would dangle. The last two rows tell apart a pack the service refuses and a
  // form with no "pack" part; both are 400.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/api/v1/category", "", 500},
      {"GET", "/api/v1/vendor", "", 500},
      {"POST", "/api/v1/vendor", "{}", 500},
      {"GET", "/api/v1/icon", "", 400},
      {"GET", "/api/v1/icon/x", "", 400},
      {"GET", "/api/v1/icon/x/file", "", 400},
      {"POST", "/api/v1/icon", FormBody({{"name", "n"}, {"tags", "[]"}, {"icon", "img", "i.png"}}),
       500},
      {"POST", "/api/v1/repository/starter-pack/upload", FormBody({{"pack", "p", "p.tar"}}), 400},
      {"POST", "/api/v1/repository/starter-pack/upload", FormBody({{"other", "p", "p.tar"}}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The form content type is sent with every row, the GET and JSON ones included. The vendor row
    // still expects the 500 of its failing store.
    auto answer = harness_.Send(c.method, c.path, c.body, "user-token", FormContentType());
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
}

// Times(0) fails the test if a refused upload reaches the store, so the 400 must be decided from
// the form alone.
TEST_F(DeviceRoutesTest, IconChecksComeBeforeTheStore) {
  EXPECT_CALL(*mocks_.icons, AddIcon(_, _, _)).Times(0);
  // Three ways to be refused. The name has 70 * 1024 = 71680 bytes, above the 65536 that FormValue
  // accepts by default. The tags are valid JSON but an object where a list is needed. The last
  // form is cut after 120 bytes, so its closing boundary is gone.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"oversize name",
       FormBody({{"name", std::string(70 * 1024, 'n')}, {"tags", "[]"}, {"icon", "i", "i.png"}})},
      {"tags object", FormBody({{"name", "n"}, {"tags", R"({"a":"b"})"}, {"icon", "i", "i.png"}})},
      {"cut form",
       FormBody({{"name", "n"}, {"tags", "[]"}, {"icon", "i", "i.png"}}).substr(0, 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness_.Send("POST", "/api/v1/icon", c.body, "user-token", FormContentType()).status,
              400);
  }
}

// The parts are sent as tags, icon, name, with the file in the middle. The route must find them by
// field name and not by position.
TEST_F(DeviceRoutesTest, IconUploadPassesNameTagsAndBytes) {
  std::string bytes;
  std::string name;
  model::IconTags tags;
  EXPECT_CALL(*mocks_.icons, AddIcon(_, _, _))
      .WillOnce([&](std::istream& in, const std::string& n,
                    const model::IconTags& t) -> Result<std::string> {
        // Copied out here because the stream and both references belong to the call; the checks
        // run after it has returned.
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        name = n;
        tags = t;
        return std::string("icon-uuid");
      });
  auto answer = harness_.Send(
      "POST", "/api/v1/icon",
      FormBody({{"tags", R"(["a","b"])"}, {"icon", "img-bytes", "i.png"}, {"name", "Lamp"}}),
      "user-token", FormContentType());
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, R"({"uuid":"icon-uuid"})");
  EXPECT_EQ(bytes, "img-bytes");
  EXPECT_EQ(name, "Lamp");
  EXPECT_EQ(tags, (model::IconTags{"a", "b"}));
}

// For the list, not-found means that there are no icons yet, so it is a 200 with "[]". Another
// error on the same route is a 400, as CatalogueServiceFailures shows.
TEST_F(DeviceRoutesTest, IconListOfNoRowsIsEmpty) {
  EXPECT_CALL(*mocks_.icons, GetIcons()).WillOnce(Return(tl::unexpected(service::ErrNotFound)));
  auto answer = harness_.Send("GET", "/api/v1/icon");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]");
}

// Only the services' not-found is a 404; any other failure stays a 400.
TEST_F(DeviceRoutesTest, AnIconNotFoundIs404) {
  // ErrNotFound is only a cause beneath another message, so the route has to search the chain of
  // causes. A check of the outermost error alone would answer 400.
  const Error notFound = Error::withCauses("no icon row", {service::ErrNotFound});
  ON_CALL(*mocks_.icons, GetIcon(_)).WillByDefault(Return(tl::unexpected(notFound)));
  ON_CALL(*mocks_.icons, GetIconFile(_))
      .WillByDefault(
          [&](const std::string&) -> Result<service::IconWithFile> { return fail(notFound); });
  for (const char* path : {"/api/v1/icon/x", "/api/v1/icon/x/file"}) {
    SCOPED_TRACE(path);
    auto answer = harness_.Send("GET", path, "", "user-token");
    EXPECT_EQ(answer.status, 404) << answer.body;
  }
}

// Only four fields of the entry are set, so the reply also shows how unset ones are written.
TEST_F(DeviceRoutesTest, StarterPackAnswersItsUpdateLogEntry) {
  model::UpdateLog entry;
  // 1'700'000'000'000 milliseconds are 1700000000 seconds after the epoch, which is the
  // 2023-11-14T22:13:20Z expected below.
  entry.Timestamp = Time::FromUnixMillis(1'700'000'000'000);
  entry.Source = "file";
  entry.Trigger = "manual";
  entry.Status = "success";
  EXPECT_CALL(*mocks_.archives, PatchStarterPackFromFile(_)).WillOnce(Return(entry));
  auto answer = harness_.Send("POST", "/api/v1/repository/starter-pack/upload",
                              FormBody({{"pack", "p", "p.tar"}}), "user-token", FormContentType());
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = answer.Json();
  EXPECT_EQ(body["timestamp"], "2023-11-14T22:13:20Z");
  // An unset date must be null and not a zero date, while changes stays an object even when there
  // are none.
  EXPECT_TRUE(body["fromDate"].is_null());
  EXPECT_EQ(body["trigger"], "manual");
  EXPECT_TRUE(body["changes"].is_object());
}

// The catalogue, network and system routes in the daemon's route map.
TEST(RouteMapTest, DomainsAreRegisteredWithTheirAccess) {
  // The mocks and the token store are declared before the router that points to them, so they are
  // destroyed after it.
  Mocks mocks;
  auto network = std::make_shared<NiceMock<testing::MockNetworkService>>();
  auto system = std::make_shared<NiceMock<testing::MockSystemService>>();
  auto tokens = testsupport::AdminAndUserTokens();
  ON_CALL(*network, GetAccessPointState())
      .WillByDefault(Return(service::NetworkAPState{true, "Gateway-Setup", "install-me-123"}));
  ON_CALL(*mocks.categories, GetCategoriesTree()).WillByDefault(Return(service::CategoryTree{}));
  webserver::RouterDeps deps;
  deps.tokens = tokens;
  deps.system = system.get();
  deps.catalogue = mocks.Services();
  deps.network = network.get();
  // One object serves both as the token store and as the source of who is an admin, so the two
  // views of a token cannot disagree in this test.
  deps.admins = tokens;
  auto router = webserver::NewRouter(deps);
  ASSERT_TRUE(router) << router.error().message();

  // Calls the router directly, without a socket. The peer address is therefore whatever the test
  // says, loopback unless given. An empty token sends no Authorization header at all, which is
  // different from sending an empty bearer value.
  auto send = [&](const char* method, const char* path, const char* token,
                  const char* peer = "127.0.0.1") {
    http::Request request;
    request.method = method;
    request.target = request.path = path;
    request.peerAddress = peer;
    if (*token) request.headers.Set("Authorization", std::string("Bearer ") + token);
    http::Response response;
    (*router)->Serve(request, response);
    return response;
  };
  EXPECT_EQ(send("GET", "/api/v1/category", "user-token").status, 200);
  EXPECT_EQ(send("GET", "/api/v1/category", "").status, 401);
  // With a valid token a wrong method is a 405 with no body; without one the same request is a
  // 401. Access is thus decided before the method, and an anonymous caller does not learn which
  // methods exist.
  auto wrongMethod = send("DELETE", "/api/v1/category", "user-token");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "");
  EXPECT_EQ(send("DELETE", "/api/v1/category", "").status, 401);
  EXPECT_EQ(send("POST", "/api/v1/device/12/archive", "user-token").status, 501);
  EXPECT_EQ(send("GET", "/api/v1/device/abc", "user-token").status, 404);
  // The public status needs no token even from a peer outside the gateway, but its password must
  // be blank although the service returned one.
  auto open = send("GET", "/api/v1/public/access-point-status", "", "198.51.100.4");
  EXPECT_EQ(open.status, 200);
  EXPECT_NE(open.body.find(R"("password":"")"), std::string::npos);
  // The /com route does return the password without a token, and the peer address is what
  // restricts it: loopback is served, and the same request from outside is a 403.
  auto local = send("GET", "/com/v1/network/access-point/status", "");
  EXPECT_NE(local.body.find("install-me-123"), std::string::npos);
  EXPECT_EQ(send("GET", "/com/v1/network/access-point/status", "", "198.51.100.4").status, 403);
  // A known user without admin rights gets 403, whereas the next line, with no token, gets 401.
  EXPECT_EQ(send("POST", "/api/v1/system/factory-reset", "user-token").status, 403);
  EXPECT_EQ(send("GET", "/api/v1/system/status", "").status, 401);

  // Upload bodies are capped per route before the server reads them (413
  // beyond); every other route keeps the server's default.
  EXPECT_EQ((*router)->BodyLimitFor("POST", "/api/v1/icon"), kIconUploadLimit);
  EXPECT_EQ((*router)->BodyLimitFor("POST", "/api/v1/device/import"), kDeviceImportLimit);
  EXPECT_EQ((*router)->BodyLimitFor("POST", "/api/v1/repository/starter-pack/upload"),
            kStarterPackUploadLimit);
  // 0 means that the route sets no limit of its own.
  EXPECT_EQ((*router)->BodyLimitFor("POST", "/api/v1/vendor"), 0u);
}

// A spilled upload that cannot be read to its announced end must reach the
// readers as a stream error: a clean end would store a truncated icon or
// archive as a success.
TEST(PartStreamTest, ASpilledPartThatCannotBeReadToItsEndIsAnError) {
  // A file holding `content`, unlinked; -1 when it cannot be made.
  auto spill = [](const std::string& content) {
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. After the unlink the data lives on until the descriptor is
    // closed, so nothing is left in /tmp.
    char pattern[] = "/tmp/part-stream-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) return -1;
    ::unlink(pattern);
    if (!utils::WriteAll(fd, content)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // A pipe cannot be read at an offset, so every read of it fails.
  auto unreadable = [] {
    // Only the read end is returned; the write end is closed at once, as nothing will be written.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
  };

  // One spilled part: the bytes from `offset`, `size` of them as announced, which may be more than
  // the file really holds.
  struct SpillCase {
    const char* title;
    int fd;
    uint64_t offset, size;
    std::string want;  // what a clean read gives; unused when `broken`
    bool broken;
  };
  // The first part lies inside its file: offset 2 and size 9 pick "PNG-bytes" and must leave out
  // the dashes on both sides. 200'000 bytes take four slices of at most 65536 (three full ones and
  // 3392 bytes), so the refill is tested. The third file has 3 of its 10 announced bytes, so the
  // read position can never reach the part's size.
  const std::vector<SpillCase> cases = {
      {"whole part", spill("--PNG-bytes--"), 2, 9, "PNG-bytes", false},
      {"larger than one slice", spill(std::string(200'000, 'x')), 0, 200'000,
       std::string(200'000, 'x'), false},
      {"file shorter than the part", spill("PNG"), 0, 10, "", true},
      {"file that cannot be read", unreadable(), 0, 10, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // -1 means that the temporary file or pipe could not be made, so there is nothing to test.
    ASSERT_GE(c.fd, 0);
    http::MultipartPart part;
    // The announced length is offset plus size, 11 in the first case, and is kept even where the
    // real file is shorter.
    part.file = std::make_shared<http::BodyFile>(c.fd, c.offset + c.size);
    part.offset = c.offset;
    part.size = c.size;

    // The archive reader's way: istream::read.
    PartStream stream(part);
    // One byte more than the part, so the read has to run into the end. A stream that went past
    // the part would also show up as an extra byte.
    std::string got(c.size + 1, '\0');
    stream.read(got.data(), static_cast<std::streamsize>(got.size()));
    got.resize(static_cast<size_t>(stream.gcount()));
    // bad() and not fail(): asking for one byte too many sets eofbit and failbit on a clean read
    // as well, so only badbit separates a broken part from a finished one.
    EXPECT_EQ(stream.bad(), c.broken);
    if (!c.broken) {
      EXPECT_EQ(got, c.want);
    }

    // The icon copy's way: straight from the buffer.
    PartStream direct(part);
    std::string buffer(c.size + 1, '\0');
    // No istream stands between the buffer and its caller here, so the exception is not turned
    // into badbit and must come through as it is.
    if (c.broken) {
      EXPECT_THROW(
          direct.rdbuf()->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size())),
          std::exception);
    } else {
      // Although size + 1 bytes are asked for, the count must be exactly the part's size.
      EXPECT_EQ(direct.rdbuf()->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size())),
                static_cast<std::streamsize>(c.size));
    }
  }
}

}  // namespace
}  // namespace zorian::httphandler
