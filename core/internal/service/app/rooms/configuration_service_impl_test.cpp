// ConfigurationServiceImpl over a migrated MariaDB database of its own, whose
// migrations seed the "zorian" row.

#include <gtest/gtest.h>

#include "core/internal/service/app/rooms/configuration_service_impl.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"

namespace zorian::service::rooms {
namespace {

class ConfigurationServiceTest : public storage::testsupport::AccessorTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the service is bound to *db_ here and keeps that
    // reference.
    AccessorTest::SetUp();
    service_ = std::make_unique<ConfigurationServiceImpl>(*db_);
  }
  // Writes past the service, since UpdateZorianConfiguration would keep the old channel. A failed
  // assertion here ends just this helper, not the calling test.
  void Store(const model::ZorianConfiguration& c) {
    auto st = db_->UpdateZorianConfiguration(c);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Reads past the service as well, so a check does not rest on the code under test. A failed read
  // is recorded and gives an empty record.
  model::ZorianConfiguration Stored() {
    auto c = db_->GetZorianConfiguration();
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : model::ZorianConfiguration{};
  }
  std::unique_ptr<ConfigurationServiceImpl> service_;
};

// The channel differs from the seeded "release", so a kept channel can be told from the seed.
const model::ZorianConfiguration kStaging{"Gateway", 3, 2, "staging", false, 2};

TEST_F(ConfigurationServiceTest, GetReturnsTheSeededRecord) {
  auto c = service_->GetZorianConfiguration();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->UpdateLevel, "release");
  EXPECT_EQ(c->Name, "zoRIAN");
}

TEST_F(ConfigurationServiceTest, UpdateTable) {
  struct Case {
    const char* name;
    model::ZorianConfiguration given;
    model::ZorianConfiguration want;
  };
  // In the first row the stored channel is "staging" and the caller sends "release": the other
  // five values are taken over, the channel stays "staging".
  const Case cases[] = {
      {"another channel is ignored",
       {"Home", 5, 6, "release", true, 7},
       {"Home", 5, 6, "staging", true, 7}},
      {"empty channel is ignored", {"", 0, 0, "", false, 0}, {"", 0, 0, "staging", false, 0}},
      {"same channel", {"Office", 1, 1, "staging", true, 3}, {"Office", 1, 1, "staging", true, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same record, otherwise it would see the result of the case before.
    Store(kStaging);
    ASSERT_TRUE(service_->UpdateZorianConfiguration(c.given));
    EXPECT_EQ(Stored(), c.want);
  }
}

TEST_F(ConfigurationServiceTest, SetUpdateLevelChangesOnlyTheChannel) {
  Store(kStaging);
  ASSERT_TRUE(service_->SetUpdateLevel("release"));
  auto want = kStaging;
  want.UpdateLevel = "release";
  EXPECT_EQ(Stored(), want);
}

TEST_F(ConfigurationServiceTest, WithoutTheRowEveryOperationFailsAndNothingIsWritten) {
  Sql("DELETE FROM configuration WHERE name = 'zorian'");
  auto got = service_->GetZorianConfiguration();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), storage::ErrNoRows)) << got.error().message();
  auto updated = service_->UpdateZorianConfiguration(kStaging);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(is(updated.error(), storage::ErrNoRows));
  auto set = service_->SetUpdateLevel("release");
  ASSERT_FALSE(set);
  EXPECT_TRUE(is(set.error(), storage::ErrNoRows));
  // A failed update must not have created the row either.
  EXPECT_FALSE(db_->GetZorianConfiguration());
}

}  // namespace
}  // namespace zorian::service::rooms
