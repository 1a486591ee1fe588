/*
 * Checks the vendor service against a store, reading rows back through the accessor and not
 * through the service, so that a mistake in the service cannot hide itself. The counting UUID
 * source makes generated identifiers predictable and can be told to fail.
 */
#include "core/internal/service/app/catalogue/vendor_service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/internal/service/app/catalogue/catalogue_test_support.h"

namespace zorian::service::catalogue {
namespace {

using model::Vendor;
using storage::ErrNoRows;
using testsupport::CountingUuids;

class VendorServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    AccessorTest::SetUp();
    service_ = std::make_unique<VendorServiceImpl>(*db_, uuids_.Source());
  }
  CountingUuids uuids_;
  std::unique_ptr<VendorServiceImpl> service_;
};

// Carries a UUID and a false local flag on purpose: CreateLocalVendor has to replace both, while
// ImportVendor has to keep them.
const Vendor kAcme{.UUID = "caller-chosen",
                   .Name = "ACME",
                   .LongName = "ACME Devices Ltd.",
                   .CountryCode = "PL",
                   .LogoURL = "https://acme.example/logo.png",
                   .WebsiteURL = "https://acme.example",
                   .IsLocal = false};

TEST_F(VendorServiceTest, CreateLocalVendorAlwaysStoresANewLocalUuid) {
  // Peeks at the next UUID without using it up, so the vendor made on the next line must carry
  // exactly this one.
  const std::string expected = uuids_.Peek();
  auto made = service_->CreateLocalVendor(kAcme);
  ASSERT_TRUE(made) << made.error().message();
  Vendor want = kAcme;
  want.UUID = expected;
  want.IsLocal = true;
  EXPECT_EQ(*made, want);

  auto stored = db_->GetVendor(expected);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, want);
  // The caller's UUID must not appear in the store, not even as a second row.
  auto callers = db_->GetVendor("caller-chosen");
  ASSERT_FALSE(callers);
  EXPECT_TRUE(callers.error() == ErrNoRows);

  // The same input twice gives two vendors, as the UUID is new each time.
  auto second = service_->CreateLocalVendor(kAcme);
  ASSERT_TRUE(second);
  EXPECT_NE(second->UUID, made->UUID);
}

TEST_F(VendorServiceTest, CreateLocalVendorStoresNothingWithoutAUuid) {
  uuids_.broken = true;
  auto made = service_->CreateLocalVendor(kAcme);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "uuid source broken");
  auto all = db_->GetVendors();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(VendorServiceTest, ListsForwardToTheStore) {
  // Stored directly with its own UUID and not local, so the two lists differ: two vendors in all,
  // one of them local.
  ASSERT_TRUE(db_->AddVendor(kAcme));
  auto local = service_->CreateLocalVendor(kAcme);
  ASSERT_TRUE(local);
  auto all = service_->GetAllVendors();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto locals = service_->GetLocalVendors();
  ASSERT_TRUE(locals);
  ASSERT_EQ(locals->size(), 1u);
  EXPECT_EQ((*locals)[0], *local);
}

// Covers stored or not against overwrite or not. The one failing pair is a stored UUID without
// overwrite.
TEST_F(VendorServiceTest, ImportVendor) {
  struct Case {
    const char* name;
    bool stored;
    bool overwrite;
    bool wantOk;
    bool wantUpdated;
  };
  const Case cases[] = {
      {"new uuid without overwrite", false, false, true, false},
      {"new uuid with overwrite", false, true, true, false},
      {"stored uuid with overwrite", true, true, true, true},
      {"stored uuid without overwrite: the store refuses the second row", true, false, false,
       false},
  };
  // Old and given share the UUID but differ in name, country and local flag, so the comparison at
  // the end shows which one the store holds.
  const Vendor old{
      .UUID = "v-1", .Name = "Old", .LongName = "Old Ltd.", .CountryCode = "DE", .IsLocal = true};
  const Vendor given{.UUID = "v-1",
                     .Name = "New",
                     .LongName = "New GmbH",
                     .CountryCode = "AT",
                     .LogoURL = "l",
                     .WebsiteURL = "w",
                     .IsLocal = false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM vendor");
    if (c.stored) {
      ASSERT_TRUE(db_->AddVendor(old));
    }
    auto updated = service_->ImportVendor(given, c.overwrite);
    ASSERT_EQ(bool(updated), c.wantOk) << (updated ? "" : updated.error().message());
    if (updated) {
      EXPECT_EQ(*updated, c.wantUpdated);
    }
    auto stored = db_->GetVendor("v-1");
    ASSERT_TRUE(stored);
    // An import that succeeds stores the given vendor whole, including its local flag; one that is
    // refused leaves the old row as it was.
    EXPECT_EQ(*stored, c.wantOk ? given : old);
  }
}

// With the table gone, the lookup fails for a reason other than a missing row, and the import must
// report it instead of trying an insert.
TEST_F(VendorServiceTest, ImportWithOverwriteReturnsAReadFailureThatIsNotNoRows) {
  Sql("DROP TABLE vendor");
  auto updated = service_->ImportVendor(kAcme, true);
  ASSERT_FALSE(updated);
  EXPECT_FALSE(is(updated.error(), ErrNoRows));
}

}  // namespace
}  // namespace zorian::service::catalogue
