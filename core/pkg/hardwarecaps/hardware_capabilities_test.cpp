#include "core/pkg/hardwarecaps/hardware_capabilities.h"

#include <gtest/gtest.h>

namespace zorian::hardwarecaps {
namespace {

TEST(HardwareCapabilities, ByRevision) {
  struct Case {
    std::string revision;
    bool ok;
    SystemHardwareCapabilities want;
  };
  const Case cases[] = {
      {"05", true, {"05", false, "", true, "low", false}},
      {"05b", true, {"05b", false, "", true, "low", false}},
      {"rev05", true, {"rev05", false, "", true, "low", false}},
      {"06", true, {"06", true, "high", true, "high", true}},
      {"06A", true, {"06A", true, "high", true, "high", true}},
      {"6", false, {}},
      {"", false, {}},
      {"07", false, {}},
      {"005", false, {}},
      {"abc", false, {}},
      {"5-06", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto got = CapabilitiesForRevision(c.revision);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "invalid hardware revision");
    }
  }
}

TEST(HardwareCapabilities, WireForm) {
  struct Case {
    std::string revision;
    std::string json;
  };
  const Case cases[] = {
      {"05", R"({"hardwareRevision":"05","rs485ConnectorSwappable":false,)"
             R"("rs485TerminatorPresent":true,"rs485TerminatorPolarity":"low",)"
             R"("securitySecurityChipPresent":false})"},
      {"06A", R"({"hardwareRevision":"06A","rs485ConnectorSwappable":true,)"
              R"("rs485ConnectorSwapPolarity":"high","rs485TerminatorPresent":true,)"
              R"("rs485TerminatorPolarity":"high","securitySecurityChipPresent":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    auto caps = CapabilitiesForRevision(c.revision);
    ASSERT_TRUE(caps);
    auto text = MarshalHardwareCapabilities(*caps);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.json);
    auto back = UnmarshalHardwareCapabilities(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *caps);
  }
}

TEST(HardwareCapabilities, EmptyPolaritiesAreLeftOut) {
  SystemHardwareCapabilities caps{"x", false, "", false, "", false};
  auto text = MarshalHardwareCapabilities(caps);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("Polarity"), std::string::npos) << *text;
}

TEST(HardwareCapabilities, UnmarshalRefusesWrongTypes) {
  for (std::string bad :
       {"[]", "garbage", R"({"rs485ConnectorSwappable":"yes"})", R"({"hardwareRevision":6})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalHardwareCapabilities(bad));
  }
}

}  // namespace
}  // namespace zorian::hardwarecaps
