/*
 * Pins down the JSON text of the archive documents and what their decoders accept. Encoding is
 * compared with exact strings, so key order, null against [] and character escapes are all fixed.
 * Decoding is tried with extra and absent members, then with inputs of the wrong shape that must
 * be refused. The last test does the same for a new update summary and for HasFailures.
 */
#include "core/internal/service/app/archives/repository_documents.h"

#include <gtest/gtest.h>

#include "core/internal/model/json_columns.h"

namespace zorian::service::archives {
namespace {

TEST(RepositoryDocumentsTest, EncodeTable) {
  struct EncodeCase {
    const char* title;
    Result<std::string> text;
    std::string expected;
  };
  RepositoryCategories cats;
  // The keys are added out of order on purpose. By byte value "A" (0x41) sorts before "l" (0x6C),
  // and after "lighting." the "*" (0x2A) sorts before "d" (0x64), which gives the order expected
  // below.
  cats.Categories["lighting.*"] = LocalizedTextField{{"en", "Lighting"}};
  cats.Categories["lighting.dimmer"] = LocalizedTextField{{"en", "Dimmer"}, {"de", "Dimmer"}};
  // A default-constructed translation map is unset, so it is written as null and not as {}.
  cats.Categories["Alarm.siren"] = LocalizedTextField{};
  RepositoryTemplateVendors vendors;
  vendors.Vendors = List<RepositoryVendor>{{.UUID = "u",
                                            .Name = "N",
                                            .LongName = "L",
                                            .CountryCode = "PL",
                                            .LogoURL = "https://x/l.png",
                                            .WebsiteURL = "https://x"}};
  // The encoders run while this table is built; the loop below merely compares the finished
  // results.
  const std::vector<EncodeCase> cases = {
      {"no icons", EncodeRepositoryIcons({}), "[]"},
      {"icon without tags",
       EncodeRepositoryIcons(RepositoryIcons{{.File = "a.png", .UUID = "u", .Name = "n"}}),
       R"([{"file":"a.png","uuid":"u","name":"n","tags":null}])"},
      {"icon with tags",
       EncodeRepositoryIcons(RepositoryIcons{
           {.File = "a.png", .UUID = "u", .Name = "<n>", .Tags = List<std::string>{"x", "y"}}}),
       R"([{"file":"a.png","uuid":"u","name":"\u003cn\u003e","tags":["x","y"]}])"},
      {"vendors", EncodeRepositoryTemplateVendors(vendors),
       R"({"meta":{},"vendors":[{"uuid":"u","name":"N","longName":"L","countryCode":"PL","logoUrl":"https://x/l.png","websiteUrl":"https://x"}]})"},
      {"categories in byte order", EncodeRepositoryCategories(cats),
       R"({"meta":{},"categories":{"Alarm.siren":null,"lighting.*":{"en":"Lighting"},"lighting.dimmer":{"de":"Dimmer","en":"Dimmer"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Must stop the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(c.text) << c.text.error().message();
    EXPECT_EQ(*c.text, c.expected);
  }
}

TEST(RepositoryDocumentsTest, DecodeRoundTripsAndIgnoresMeta) {
  // Neither the filled "meta" nor the unknown "extra" may cause an error, and the vendor fields
  // absent from the text are no obstacle either.
  auto vendors = DecodeRepositoryTemplateVendors(
      R"({"meta":{"version":3},"vendors":[{"uuid":"u","name":"N","extra":1}]})");
  ASSERT_TRUE(vendors) << vendors.error().message();
  ASSERT_EQ(vendors->Vendors.size(), 1u);
  EXPECT_EQ(vendors->Vendors[0].UUID, "u");
  EXPECT_EQ(vendors->Vendors[0].Name, "N");

  auto cats = DecodeRepositoryCategories(R"({"meta":{},"categories":{"b.*":{"en":"B"},"a.x":{}}})");
  ASSERT_TRUE(cats) << cats.error().message();
  ASSERT_EQ(cats->Categories.size(), 2u);
  // "b.*" comes first in the text, but the map is ordered by key, so iteration starts at "a.x".
  EXPECT_EQ(cats->Categories.begin()->first, "a.x");

  auto icons = DecodeRepositoryIcons(R"([{"file":"f","uuid":"u","name":"n","tags":["t"]}])");
  ASSERT_TRUE(icons) << icons.error().message();
  ASSERT_EQ(icons->size(), 1u);
  EXPECT_EQ((*icons)[0].Tags, (List<std::string>{"t"}));
}

TEST(RepositoryDocumentsTest, DecodeErrorsTable) {
  struct DecodeCase {
    const char* title;
    Status status;
  };
  // The decoders return different Result types; this drops the value and keeps the error, so that
  // all of them fit into one table.
  auto st = [](auto r) -> Status {
    if (!r) return tl::unexpected(r.error());
    return ok();
  };
  const std::vector<DecodeCase> cases = {
      {"icons not json", st(DecodeRepositoryIcons("[{"))},
      {"icons not a list", st(DecodeRepositoryIcons(R"({"file":"x"})"))},
      {"icon uuid of wrong kind", st(DecodeRepositoryIcons(R"([{"uuid":5}])"))},
      {"vendors not an object", st(DecodeRepositoryTemplateVendors("[]"))},
      {"vendors list of wrong kind", st(DecodeRepositoryTemplateVendors(R"({"vendors":{}})"))},
      {"categories translations of wrong kind",
       st(DecodeRepositoryCategories(R"({"categories":{"a.*":"x"}})"))},
  };
  // Only the refusal is checked, not the wording of the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_FALSE(c.status);
  }
}

TEST(RepositoryDocumentsTest, NewSummaryWritesEveryListEmpty) {
  auto text = NewUpdateLogChanges().Value();
  ASSERT_TRUE(text) << text.error().message();
  // The four sections have the same shape, so one string stands for each of them in the expected
  // text.
  const std::string section = R"({"added":[],"updated":[],"revoked":[],"skipped":[],"failed":[]})";
  EXPECT_EQ(*text, "{\"icons\":" + section + ",\"vendors\":" + section +
                       ",\"templates\":" + section + ",\"categories\":" + section + "}");
  auto changes = NewUpdateLogChanges();
  EXPECT_FALSE(HasFailures(changes));
  // Categories is the last section HasFailures looks at, so a true result here shows that it gets
  // past the three empty ones.
  changes.Categories.Failed.push_back({.ID = "a", .Error = "e"});
  EXPECT_TRUE(HasFailures(changes));
}

}  // namespace
}  // namespace zorian::service::archives
