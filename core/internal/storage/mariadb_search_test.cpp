/*
 * Runs the device-template search and the event-log search through the accessor's db_ and compares
 * what comes back with a literal expected list. A test first inserts a few rows, then fills a
 * request with one condition or several and checks the found names or message keys in order, so
 * insertion order is checked along with the conditions. Where a test also compares TotalCount, it
 * shows that the count obeys the conditions and is independent of the page asked for. Most
 * condition checks are tables of cases, each traced by its label.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::storage {
namespace {

using namespace model;
using ::testing::HasSubstr;
using testsupport::AccessorTest;

// The template properties the searches below filter on. Designated initializers let a test name
// just the fields its conditions look at, in declaration order; the rest keep these defaults, so
// an unnamed template is uncommitted with status "none".
struct TemplateSpec {
  std::string name;
  std::vector<std::string> categories;
  std::string vendor;
  std::vector<std::string> models;
  bool committed = false;
  std::string status = "none";
};

// Sets the name condition alone. The other fields stay unset and so narrow nothing.
DevicesQuery byName(std::string like) {
  DevicesQuery q;
  q.Name.Like = std::move(like);
  return q;
}

DevicesQuery byModel(std::string like) {
  DevicesQuery q;
  q.ModelName.Like = std::move(like);
  return q;
}

class SearchTest : public AccessorTest {
 protected:
  // Returns the new row's ID, or 0 after a failed insert. The check is an EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value.
  int32_t add(const TemplateSpec& spec) {
    // The counter gives each template of a test its own UUID, so templates may otherwise be alike.
    Device d{.UUID = "uuid-" + std::to_string(next_++),
             .IsCommitted = spec.committed,
             .VimbrelStatus = spec.status};
    d.Template.DeviceName = spec.name;
    d.Template.Categories = List<DeviceCategory>(std::vector<DeviceCategory>(spec.categories));
    d.Template.VendorUUID = spec.vendor;
    d.Template.DeviceModels = List<std::string>(std::vector<std::string>(spec.models));
    auto added = db_->AddDevice(d);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->ID : 0;
  }
  // Names of the found templates in result order. A failed search is recorded as a test failure
  // before the empty list is returned, so a case that expects no rows cannot pass because of an
  // error.
  std::vector<std::string> names(const DevicesQuery& q) {
    auto page = db_->FindDevices(q);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page)
      for (const auto& d : page->Items) out.push_back(d.Template.DeviceName);
    return out;
  }
  int next_ = 0;
};

TEST_F(SearchTest, PagesFollowInsertionOrder) {
  for (int i = 1; i <= 25; ++i)
    add({.name = "Lamp " + std::to_string(i), .categories = {"lights.*"}});
  // This row does not match the category, so a total of 26 below would mean the count ignored the
  // conditions.
  add({.name = "Meter", .categories = {"meters.*"}});

  DevicesQuery q;
  q.Category.In = {"lights.*"};
  q.PageSize = 10;
  // Pages count from 0: page 2 of size 10 skips 2 * 10 = 20 rows and holds lamps 21 to 25. The
  // page count is 25 / 10 rounded up, 3.
  q.PageID = 2;
  auto page = db_->FindDevices(q);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->TotalCount, 25);
  EXPECT_EQ(page->PageCount, 3);
  ASSERT_EQ(page->Items.size(), 5u);
  EXPECT_EQ(page->Items.front().Template.DeviceName, "Lamp 21");
  EXPECT_EQ(page->Items.back().Template.DeviceName, "Lamp 25");

  q.PageID = 0;
  page = db_->FindDevices(q);
  EXPECT_EQ(page->Items.front().Template.DeviceName, "Lamp 1");
  EXPECT_EQ(page->Items.size(), 10u);

  // The offset is 5 * 10 = 50, past all 25 matches. The total must stay 25, so it cannot be
  // derived from the rows of the page.
  q.PageID = 5;  // beyond the end
  page = db_->FindDevices(q);
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->TotalCount, 25);

  // Size 0 switches paging off: PageClause writes neither LIMIT nor OFFSET, so the PageID of 5
  // left from above has no effect, and PageCount returns 0 instead of dividing by zero.
  q.PageSize = 0;
  page = db_->FindDevices(q);
  EXPECT_EQ(page->Items.size(), 25u);
  EXPECT_EQ(page->TotalCount, 25);
  EXPECT_EQ(page->PageCount, 0);
}

// Each half makes one number negative, first the size and then the page, because CheckPage refuses
// either on its own.
TEST_F(SearchTest, NegativePagesAreRefused) {
  DevicesQuery q;
  q.PageSize = -1;
  auto r = db_->FindDevices(q);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid page"));
  LogSearchRequest l;
  l.PageID = -2;
  l.PageSize = 5;
  EXPECT_FALSE(db_->GetLogs(l));
}

TEST_F(SearchTest, APageWhoseFirstRowNumberDoesNotFitIsEmpty) {
  // PageID and PageSize come straight from a request body; their product
  // must not wrap round to an early page.
  for (int i = 1; i <= 3; ++i) add({.name = "Lamp " + std::to_string(i)});
  // Gives the log search a row that a wrapped offset would wrongly return.
  ASSERT_TRUE(db_->AddLog({.LogType = "rs485", .Severity = 3, .MessageKey = "k"}));
  struct Case {
    // In 64 bits the three products would wrap to -10, to the smallest int64 and to -4. None is
    // above 0, so PageClause would leave OFFSET out and return the first page; it uses the largest
    // int64 as the offset instead. The wanted page counts are 3 / 10, 3 / 2 and 3 / (max / 2),
    // each rounded up: 1, 2 and 1.
    int64_t pageId, pageSize, wantPages;
  } cases[] = {
      {std::numeric_limits<int64_t>::max(), 10, 1},
      {std::numeric_limits<int64_t>::max() / 2 + 1, 2, 2},
      {4, std::numeric_limits<int64_t>::max() / 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pageId) + " x " + std::to_string(c.pageSize));
    DevicesQuery q;
    q.PageID = c.pageId;
    q.PageSize = c.pageSize;
    auto devices = db_->FindDevices(q);
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_TRUE(devices->Items.empty());
    EXPECT_EQ(devices->TotalCount, 3);
    EXPECT_EQ(devices->PageCount, c.wantPages);

    LogSearchRequest l;
    l.PageID = c.pageId;
    l.PageSize = c.pageSize;
    auto logs = db_->GetLogs(l);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_TRUE(logs->Items.empty());
    EXPECT_EQ(logs->TotalCount, 1);
  }
}

// Four templates that differ in category, vendor, models, commit flag and status, so each
// condition selects a recognizable subset. Values within one In list are alternatives, while
// separate conditions must all hold.
TEST_F(SearchTest, ConditionsCombine) {
  add({.name = "Ceiling Lamp",
       .categories = {"lights.ceiling", "lights.*"},
       .vendor = "v-1",
       .models = {"CL-100", "CL-200"},
       .committed = true,
       .status = "published"});
  add({.name = "Desk lamp",
       .categories = {"lights.desk"},
       .vendor = "v-2",
       .models = {"DL 1"},
       .committed = false,
       .status = "uploaded"});
  add({.name = "Energy Meter",
       .categories = {"meters.energy"},
       .vendor = "v-1",
       .models = {"EM-3"},
       .committed = false,
       .status = "none"});
  add({.name = "Blind",
       .categories = {"blinds.*"},
       .vendor = "v-3",
       .models = {},
       .committed = true,
       .status = "in_moderation"});

  struct Case {
    const char* name;
    DevicesQuery query;
    std::vector<std::string> want;
  };
  auto q = [] { return DevicesQuery{}; };
  std::vector<Case> cases;
  // Without conditions there is no WHERE clause, and all four come back in insertion order.
  cases.push_back({"nothing set", q(), {"Ceiling Lamp", "Desk lamp", "Energy Meter", "Blind"}});
  {
    auto c = q();
    c.Category.In = {"lights.desk", "blinds.*"};
    cases.push_back({"two categories", c, {"Desk lamp", "Blind"}});
  }
  {
    auto c = q();
    c.Category.In = {"lights.ceiling", "lights.desk"};
    // A set false is a condition of its own, unlike an unset field. Ceiling Lamp matches a
    // category but is committed, so only Desk lamp is left.
    c.IsCommitted.Equal = false;
    cases.push_back({"category and uncommitted", c, {"Desk lamp"}});
  }
  {
    auto c = q();
    c.IsCommitted.Equal = true;
    cases.push_back({"committed", c, {"Ceiling Lamp", "Blind"}});
  }
  {
    auto c = q();
    c.Category.In = {"lights"};  // a whole key only, never a prefix
    cases.push_back({"partial category key", c, {}});
  }
  {
    auto c = q();
    c.VendorUUID.Equal = "v-1";
    cases.push_back({"vendor equal", c, {"Ceiling Lamp", "Energy Meter"}});
  }
  {
    auto c = q();
    // No template has vendor v-9; an entry without a match must not disturb the others.
    c.VendorUUID.In = {"v-2", "v-3", "v-9"};
    cases.push_back({"vendor in", c, {"Desk lamp", "Blind"}});
  }
  {
    auto c = q();
    c.Name.Like = "lamp";
    cases.push_back({"name ignores case", c, {"Ceiling Lamp", "Desk lamp"}});
  }
  {
    auto c = q();
    c.Name.Like = "CEILING";
    cases.push_back({"name upper case", c, {"Ceiling Lamp"}});
  }
  {
    auto c = q();
    c.ModelName.Like = "cl-2";
    cases.push_back({"model ignores case", c, {"Ceiling Lamp"}});
  }
  {
    auto c = q();
    c.ModelName.Like = "\", \"";  // never matches across the list's JSON text
    cases.push_back({"model list punctuation", c, {}});
  }
  {
    auto c = q();
    c.VimbrelStatus.In = {"published", "in_moderation"};
    cases.push_back({"status in", c, {"Ceiling Lamp", "Blind"}});
  }
  {
    auto c = q();
    c.VimbrelStatus.Equal = "uploaded";
    cases.push_back({"status equal", c, {"Desk lamp"}});
  }
  {
    auto c = q();
    // The letter "e" occurs in every name but Blind, vendor v-1 then leaves Ceiling Lamp and
    // Energy Meter, and the commit flag removes Ceiling Lamp. Dropping any one condition would
    // change the result.
    c.Name.Like = "e";
    c.VendorUUID.In = {"v-1"};
    c.IsCommitted.Equal = false;
    cases.push_back({"name vendor committed", c, {"Energy Meter"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(c.query), c.want);
    auto page = db_->FindDevices(c.query);
    ASSERT_TRUE(page);
    // The queries set no page size, so the total must equal the number of names returned.
    EXPECT_EQ(page->TotalCount, static_cast<int64_t>(c.want.size()));
  }
}

// Stores quotes, backslashes and percent signs in names, categories, vendors and models, then
// searches for them. A value that was spliced into the statement or escaped wrongly would break
// the SQL or find other rows.
TEST_F(SearchTest, SearchTextsMatchLiterally) {
  add({.name = "50% dimmer", .categories = {"it's.\"odd\""}, .vendor = "v'1", .models = {"a_b"}});
  add({.name = "500 dimmer", .categories = {"plain.*"}, .vendor = "v\\2", .models = {"axb"}});
  add({.name = "O'Brien \"quoted\" back\\slash",
       .categories = {"x.*"},
       .vendor = "v\"3",
       .models = {"say \"hi\""}});
  add({.name = "wow! lamp", .categories = {"y.*"}, .vendor = "%", .models = {"100%"}});

  struct Case {
    const char* name;
    DevicesQuery query;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"single quote", byName("o'brien"), {"O'Brien \"quoted\" back\\slash"}});
  cases.push_back({"double quotes", byName("\"quoted\""), {"O'Brien \"quoted\" back\\slash"}});
  cases.push_back({"backslash", byName("back\\slash"), {"O'Brien \"quoted\" back\\slash"}});
  cases.push_back({"quotes in a model", byModel("\"hi\""), {"O'Brien \"quoted\" back\\slash"}});
  cases.push_back({"escape character", byName("wow!"), {"wow! lamp"}});
  // Placed into the statement as SQL, this text would make the condition true for all rows; as a
  // bound value it is just a name fragment no template contains.
  cases.push_back({"injection", byName("' OR '1'='1"), {}});
  {
    DevicesQuery q;
    q.Category.In = {"it's.\"odd\""};
    cases.push_back({"category with quotes", q, {"50% dimmer"}});
  }
  {
    DevicesQuery q;
    // The bytes ff and fe cannot occur in UTF-8. The search must still succeed and find nothing,
    // since names reports an error as a failure.
    q.Category.In = {"bad\xff\xfe.utf8"};
    cases.push_back({"category that is not UTF-8", q, {}});
  }
  {
    DevicesQuery q;
    q.VendorUUID.Equal = "v'1";
    cases.push_back({"vendor with a quote", q, {"50% dimmer"}});
  }
  {
    DevicesQuery q;
    q.VendorUUID.In = {"v\\2", "v\"3"};
    cases.push_back({"vendors with backslash and double quote",
                     q,
                     {"500 dimmer", "O'Brien \"quoted\" back\\slash"}});
  }
  {
    DevicesQuery q;
    // As a LIKE pattern this would match all four vendors; equality finds the one vendor that is
    // literally a percent sign.
    q.VendorUUID.Equal = "%";
    cases.push_back({"vendor percent is no wildcard", q, {"wow! lamp"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(c.query), c.want);
  }
  // All four templates are still stored after the searches, so none of the texts removed a row.
  EXPECT_EQ(db_->GetDevices()->size(), 4u);
}

// In a name or model text "%" stands for any run of characters and "_" for
// exactly one; the text still reaches the store only as a bound value.
TEST_F(SearchTest, PercentAndUnderscoreInSearchTextsAreWildcards) {
  add({.name = "50% dimmer", .models = {"a_b"}});
  add({.name = "500 dimmer", .models = {"axb"}});
  add({.name = "Wow! lamp", .models = {"100%", "CL-200"}});
  add({.name = "Blind"});

  // A pattern may match anywhere in the text: "0%dim" finds "50% dimmer" from its first 0.
  // "dimmer_" finds nothing because no character follows "dimmer". Models are matched one at a
  // time, so "100%CL" cannot start in "100%" and end in "CL-200", and "_" leaves out Blind, which
  // has no models.
  struct Case {
    const char* name;
    DevicesQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {"percent alone", byName("%"), {"50% dimmer", "500 dimmer", "Wow! lamp", "Blind"}},
      {"percent inside", byName("0%dim"), {"50% dimmer", "500 dimmer"}},
      {"underscore", byName("50_ dim"), {"50% dimmer", "500 dimmer"}},
      {"underscore is exactly one character", byName("dimmer_"), {}},
      {"wildcards and case", byName("w%LAMP"), {"Wow! lamp"}},
      {"model underscore", byModel("a_b"), {"50% dimmer", "500 dimmer"}},
      {"model percent", byModel("1%0"), {"Wow! lamp"}},
      {"model underscore alone", byModel("_"), {"50% dimmer", "500 dimmer", "Wow! lamp"}},
      {"never across two models", byModel("100%CL"), {}},
      {"a quote beside a wildcard", byName("%' OR '1'='1"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = db_->FindDevices(c.query);
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> got;
    for (const auto& d : page->Items) got.push_back(d.Template.DeviceName);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->TotalCount, static_cast<int64_t>(c.want.size()));
  }
}

// ---- event-log search ---------------------------------------------------------------------

class LogSearchTest : public AccessorTest {
 protected:
  void SetUp() override {
    // The five rows are inserted in time order, m1 to m5, while their severities 3, 1, 2, 4, 0 are
    // all different and in another order, so a mix-up of the two columns shows. The doubled quote
    // in the SQL stores the category it's.
    AccessorTest::SetUp();
    // id, time, category, severity
    Sql("INSERT INTO log (timestamp, logType, severity, messageKey, params) VALUES "
        "('2024-03-01 10:00:00', 'rs485', 3, 'm1', '{}'),"
        "('2024-03-01 11:00:00', 'rs485', 1, 'm2', '{}'),"
        "('2024-03-02 10:00:00', 'dali',  2, 'm3', '{}'),"
        "('2024-03-03 10:00:00', 'it''s', 4, 'm4', '{}'),"
        "('2024-03-04 10:00:00', 'tcp',   0, 'm5', '{}')");
  }
  // The log counterpart of names: message keys in result order, with a failed search recorded as a
  // test failure.
  std::vector<std::string> keys(const LogSearchRequest& r) {
    auto page = db_->GetLogs(r);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page)
      for (const auto& l : page->Items) out.push_back(l.MessageKey);
    return out;
  }
};

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
Time at(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

TEST_F(LogSearchTest, ConditionsCombine) {
  // The bounds sit exactly on stored values, which separates strict from inclusive operators: m3
  // has severity 2, so it appears for "at least 2" but not for "above 2". Date equality ignores
  // the fraction of a second, so 11:00:00.700 finds the row of 11:00:00, and 12:00 at +02:00 is
  // compared as 10:00 UTC.
  struct Case {
    const char* name;
    std::function<void(LogSearchRequest&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", [](auto&) {}, {"m1", "m2", "m3", "m4", "m5"}},
      {"categories",
       [](auto& r) {
         r.Category.In = {"rs485", "it's"};
       },
       {"m1", "m2", "m4"}},
      {"category percent", [](auto& r) { r.Category.In = {"%"}; }, {}},
      {"severity in",
       [](auto& r) {
         // Severity 0 is an ordinary value to search for, not a sign that nothing is set.
         r.Severity.In = {0, 2};
       },
       {"m3", "m5"}},
      {"severity equal", [](auto& r) { r.Severity.Equal = 3; }, {"m1"}},
      {"severity above", [](auto& r) { r.Severity.GreaterThan = 2; }, {"m1", "m4"}},
      {"severity at least", [](auto& r) { r.Severity.GreaterThanEqual = 2; }, {"m1", "m3", "m4"}},
      {"severity below", [](auto& r) { r.Severity.LessThan = 1; }, {"m5"}},
      {"severity at most", [](auto& r) { r.Severity.LessThanEqual = 1; }, {"m2", "m5"}},
      {"date equal", [](auto& r) { r.Date.Equal = at("2024-03-01T11:00:00.700Z"); }, {"m2"}},
      {"date after",
       [](auto& r) { r.Date.GreaterThan = at("2024-03-02T10:00:00Z"); },
       {"m4", "m5"}},
      {"date from",
       [](auto& r) { r.Date.GreaterThanEqual = at("2024-03-02T10:00:00Z"); },
       {"m3", "m4", "m5"}},
      {"date before", [](auto& r) { r.Date.LessThan = at("2024-03-01T11:00:00Z"); }, {"m1"}},
      {"date until",
       [](auto& r) { r.Date.LessThanEqual = at("2024-03-01T11:00:00Z"); },
       {"m1", "m2"}},
      {"zone offsets are UTC",
       [](auto& r) { r.Date.Equal = at("2024-03-02T12:00:00+02:00"); },
       {"m3"}},
      {"range and severity",
       [](auto& r) {
         // The half-open range from 1 March up to 3 March holds m1, m2 and m3; the severity limit
         // then drops m1, whose severity is 3.
         r.Date.GreaterThanEqual = at("2024-03-01T00:00:00Z");
         r.Date.LessThan = at("2024-03-03T00:00:00Z");
         r.Severity.LessThanEqual = 2;
       },
       {"m2", "m3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request per case keeps one case's conditions out of the next.
    LogSearchRequest r;
    c.set(r);
    EXPECT_EQ(keys(r), c.want);
  }
}

TEST_F(LogSearchTest, PagesAndCounts) {
  LogSearchRequest r;
  r.PageSize = 2;
  // The second page of size 2 skips m1 and m2. Five rows need 5 / 2 rounded up, 3 pages, and the
  // last one holds m5 alone.
  r.PageID = 1;
  auto page = db_->GetLogs(r);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->TotalCount, 5);
  EXPECT_EQ(page->PageCount, 3);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].MessageKey, "m3");
  EXPECT_EQ(page->Items[0].LogType, "dali");
  EXPECT_EQ(page->Items[0].Timestamp, at("2024-03-02T10:00:00Z"));

  r.PageID = 2;
  EXPECT_EQ(keys(r), std::vector<std::string>{"m5"});
  r.PageSize = 0;
  page = db_->GetLogs(r);
  EXPECT_EQ(page->Items.size(), 5u);
  EXPECT_EQ(page->PageCount, 0);
}

}  // namespace
}  // namespace zorian::storage
