/*
 * Runs the category service against a real test database, so the results also depend on the
 * store's key order and its primary key. Most tests store rows through `db_`, call the service and
 * compare whole results. The others cover an empty table, a dropped one, and parents that are not
 * main categories. Imports are checked by reading the row back, not just by the returned flag.
 */
#include "core/internal/service/app/catalogue/category_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/service/app/catalogue/catalogue_test_support.h"
#include "core/internal/service/errors.h"

namespace zorian::service::catalogue {
namespace {

using model::Category;
using model::CategoryTranslations;
using storage::ErrNoRows;
using ::testing::ElementsAre;

CategoryTranslations tr(const std::string& en, const std::string& de) {
  return CategoryTranslations(std::map<std::string, std::string>{{"en", en}, {"de", de}});
}

// The table reads back in key order (the key is its primary key), so the
// rows below come back as dimmer, energy, lighting, meter, switch.
class CategoryServiceTest : public storage::testsupport::AccessorTest {
 protected:
  // The base class goes first, because the service is built on the accessor behind `db_`.
  void SetUp() override {
    AccessorTest::SetUp();
    service_ = std::make_unique<CategoryServiceImpl>(*db_);
  }

  // Stores the rows in an order that is not key order, so the expected lists show the order of
  // reading, not of insertion.
  void storeFixture() {
    for (const Category& c : {
             Category{.Key = "lighting", .Translations = tr("Lighting", "Licht"), .IsLocal = false},
             Category{.Key = "dimmer",
             .ParentCategory = "lighting",
             .Translations = tr("Dimmer", "Dimmer")},
             Category{.Key = "switch",
             .ParentCategory = "lighting",
             .Translations = tr("Switch", "Schalter")},
             Category{.Key = "energy", .Translations = tr("Energy", "Energie"), .IsLocal = true},
             Category{.Key = "meter",
             .ParentCategory = "energy",
             .Translations = tr("Meter", "Zähler"),
             .IsLocal = true},
         }) {
      auto added = db_->AddCategory(c);
      // A failed ASSERT leaves only this helper; the calling test goes on and then fails on its
      // own comparisons.
      ASSERT_TRUE(added) << added.error().message();
    }
  }

  std::unique_ptr<CategoryServiceImpl> service_;
};

TEST_F(CategoryServiceTest, FiveRowFixture) {
  storeFixture();

  auto all = service_->GetAllDeviceCategories();
  ASSERT_TRUE(all) << all.error().message();
  // The order follows the row's own key (dimmer, meter, switch), not the printed string, which is
  // why energy.meter stands between two lighting entries.
  EXPECT_THAT(*all, ElementsAre("lighting.dimmer", "energy.meter", "lighting.switch"));

  auto local = service_->GetLocalDeviceCategories();
  ASSERT_TRUE(local) << local.error().message();
  // Only energy and meter are local. Unlike the full list, this one includes main categories,
  // written with ".*".
  EXPECT_THAT(*local, ElementsAre("energy.*", "energy.meter"));

  auto tree = service_->GetCategoriesTree();
  ASSERT_TRUE(tree) << tree.error().message();
  // dimmer and switch leave IsLocal at its default here as in the stored rows, so the two sides
  // agree.
  const CategoryTree want{
      .MainCategories = {
          {.Name = "energy",
           .Translations = tr("Energy", "Energie"),
           .Categories =
               {{.Name = "meter", .Translations = tr("Meter", "Zähler"), .IsLocal = true}},
           .IsLocal = true},
          {.Name = "lighting",
           .Translations = tr("Lighting", "Licht"),
           .Categories = {{.Name = "dimmer", .Translations = tr("Dimmer", "Dimmer")},
                          {.Name = "switch", .Translations = tr("Switch", "Schalter")}},
           .IsLocal = false},
      }};
  EXPECT_EQ(*tree, want);
}

TEST_F(CategoryServiceTest, TranslationsOfACategoryString) {
  storeFixture();
  struct Case {
    std::string category;
    bool found;
    CategoryTranslations want;
  };
  // In the rows that aren't found the third value is only a filler and is never compared.
  const Case cases[] = {
      {"lighting.*", true, tr("Lighting", "Licht")},
      {"lighting.dimmer", true, tr("Dimmer", "Dimmer")},
      {"energy.meter", true, tr("Meter", "Zähler")},
      {"other.meter", true, tr("Meter", "Zähler")},  // only the sub-category name counts
      {"lighting", false, {}},                       // no dot: looks up "undefined"
      {"lighting.dimmer.extra", false, {}},
      {"lighting.unknown", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    auto got = service_->GetCategoryTranslations(c.category);
    if (c.found) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrNotFound)) << got.error().message();
      // The error can be recognised as ErrNotFound but still carries the store's own message.
      EXPECT_EQ(got.error().message(), ErrNoRows.message());
    }
  }
}

TEST_F(CategoryServiceTest, TheUndefinedRowAnswersStringsWithoutOneDot) {
  // "nodot" is looked up under the key "undefined". The table above expects such strings to fail
  // only because the fixture has no row of that name.
  ASSERT_TRUE(db_->AddCategory({.Key = "undefined", .Translations = tr("Other", "Sonstige")}));
  auto got = service_->GetCategoryTranslations("nodot");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tr("Other", "Sonstige"));
}

TEST_F(CategoryServiceTest, TheTreeKeepsOnlyTwoLevels) {
  storeFixture();
  // heating has no sub-categories; spot's parent is a sub-category; ghost's
  // parent is stored nowhere.
  ASSERT_TRUE(db_->AddCategory({.Key = "heating", .Translations = tr("Heating", "Heizung")}));
  ASSERT_TRUE(db_->AddCategory(
      {.Key = "spot", .ParentCategory = "dimmer", .Translations = tr("Spot", "Spot")}));
  ASSERT_TRUE(db_->AddCategory(
      {.Key = "ghost", .ParentCategory = "nowhere", .Translations = tr("G", "G")}));

  auto all = service_->GetAllDeviceCategories();
  ASSERT_TRUE(all);
  // The flat list needs a parent name, not a stored main category, so nowhere.ghost and
  // dimmer.spot are both included. By key the order is dimmer, ghost, meter, spot, switch.
  EXPECT_THAT(*all, ElementsAre("lighting.dimmer", "nowhere.ghost", "energy.meter", "dimmer.spot",
                                "lighting.switch"));

  auto tree = service_->GetCategoriesTree();
  ASSERT_TRUE(tree);
  // Flattened to "main/sub" strings, so one comparison covers both the nesting and the order.
  std::vector<std::string> mains;
  std::vector<std::string> subs;
  for (const auto& m : tree->MainCategories) {
    mains.push_back(m.Name);
    for (const auto& s : m.Categories) subs.push_back(m.Name + "/" + s.Name);
  }
  EXPECT_THAT(mains, ElementsAre("energy", "heating", "lighting"));
  // spot is absent because dimmer has a parent itself and so gets no main entry; ghost is absent
  // because no row is called nowhere.
  EXPECT_THAT(subs, ElementsAre("energy/meter", "lighting/dimmer", "lighting/switch"));
  // Index 1 is heating, as the order above shows: a main category without sub-categories stays in
  // the tree with an empty list.
  EXPECT_TRUE(tree->MainCategories[1].Categories.empty());
}

// A table without rows is a success with an empty result, not an error.
TEST_F(CategoryServiceTest, AnEmptyTableGivesEmptyAnswers) {
  auto all = service_->GetAllDeviceCategories();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto tree = service_->GetCategoriesTree();
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->MainCategories.empty());
}

TEST_F(CategoryServiceTest, ReadFailuresAreReturned) {
  // Without the table the reads fail for a reason other than a missing row, which the checks below
  // must be able to tell apart.
  Sql("DROP TABLE category");
  EXPECT_FALSE(service_->GetAllDeviceCategories());
  EXPECT_FALSE(service_->GetLocalDeviceCategories());
  EXPECT_FALSE(service_->GetCategoriesTree());
  auto tr = service_->GetCategoryTranslations("a.b");
  ASSERT_FALSE(tr);
  // A failing store must not be reported as an unknown category.
  EXPECT_FALSE(is(tr.error(), ErrNoRows));
  // With overwrite set the import reads the key first, so this error comes from that read and must
  // not be taken for a new key.
  auto imported = service_->ImportCategory({.Key = "x"}, true);
  ASSERT_FALSE(imported);
  EXPECT_FALSE(is(imported.error(), ErrNoRows));
}

TEST_F(CategoryServiceTest, ImportCategory) {
  struct Case {
    const char* name;
    bool stored;
    bool overwrite;
    bool wantOk;
    bool wantUpdated;
  };
  const Case cases[] = {
      {"new key without overwrite", false, false, true, false},
      {"new key with overwrite", false, true, true, false},
      {"stored key with overwrite", true, true, true, true},
      {"stored key without overwrite: the store refuses the second row", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the key "meter", so a row left by the case before would change the outcome.
    Sql("DELETE FROM category");
    const Category old{.Key = "meter",
                       .ParentCategory = "energy",
                       .Translations = tr("Old", "Alt"),
                       .IsLocal = true};
    if (c.stored) {
      ASSERT_TRUE(db_->AddCategory(old));
    }
    // Shares only the key with `old`; parent, translations and IsLocal all differ, so a comparison
    // shows which row the table holds.
    const Category given{.Key = "meter",
                         .ParentCategory = "metering",
                         .Translations = tr("New", "Neu"),
                         .IsLocal = false};

    auto updated = service_->ImportCategory(given, c.overwrite);
    ASSERT_EQ(bool(updated), c.wantOk) << (updated ? "" : updated.error().message());
    if (updated) {
      EXPECT_EQ(*updated, c.wantUpdated);
    }
    auto stored = db_->GetCategory("meter");
    ASSERT_TRUE(stored);
    // A successful import must have replaced the whole row, and a refused one must have left the
    // old row as it was.
    EXPECT_EQ(*stored, c.wantOk ? given : old);
  }
}

TEST_F(CategoryServiceTest, ImportWithOverwriteCanClearTheParent) {
  ASSERT_TRUE(
      db_->AddCategory({.Key = "meter", .ParentCategory = "energy", .Translations = tr("M", "M")}));
  // Has no parent, so the update must write that absence too and turn the sub-category into a main
  // one. Keeping "energy" for a field that isn't given would fail the last comparison.
  const Category main{.Key = "meter", .Translations = tr("Meters", "Zähler"), .IsLocal = true};
  auto updated = service_->ImportCategory(main, true);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(*db_->GetCategory("meter"), main);
}

}  // namespace
}  // namespace zorian::service::catalogue
