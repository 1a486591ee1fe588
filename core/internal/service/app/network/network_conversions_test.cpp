/*
 * Checks the address conversions with tables of edge cases and with round trips.
 */
#include "core/internal/service/app/network/network_conversions.h"

#include <gtest/gtest.h>

namespace zorian::service::network {
namespace {

// Prefix 0 and 32 are the ends of the shift, and 33 must be cut to 32.
TEST(MaskFromPrefix, Table) {
  struct Case {
    uint32_t prefix;
    const char* mask;
  } cases[] = {
      {24, "255.255.255.0"}, {0, "0.0.0.0"},        {32, "255.255.255.255"},
      {1, "128.0.0.0"},      {20, "255.255.240.0"}, {33, "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(maskFromPrefix(c.prefix), c.mask);
  }
}

TEST(PrefixFromMask, ContiguousOnesOnly) {
  struct Case {
    const char* mask;
    uint32_t prefix;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.0.255.0", 0},   {"0.0.0.0", 0},       {"255.255.255.255", 32},
      {"255.255.254.0", 23}, {"0.255.255.255", 0}, {"255.255.255.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto m = parseIPv4(c.mask);
    ASSERT_TRUE(m);
    EXPECT_EQ(prefixFromMask(*m), c.prefix);
  }
}

// The octets lie in memory as 192, 168, 1, 10, which a little-endian host reads as 0x0a01a8c0:
// lowest byte 192, highest 10.
TEST(Ip2Int, FirstOctetIsLeastSignificantOnLittleEndian) {
  auto dns = parseIPv4("192.168.1.10");
  ASSERT_TRUE(dns);
  uint32_t v = ip2int(*dns);
  EXPECT_EQ(v & 0xff, 192u);
  EXPECT_EQ(v >> 24, 10u);
  EXPECT_EQ(formatIPv4(int2ip(v)), "192.168.1.10");
  EXPECT_EQ(formatIPv4(int2ip(ip2int(*parseIPv4("8.8.4.4")))), "8.8.4.4");
}

// Plain IPv6, missing octets and even a trailing space are refused; a mapped address comes back as
// a dotted quad.
TEST(ParseIPv4, AcceptsDottedAndMappedRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  } cases[] = {
      {"10.0.0.1", true, "10.0.0.1"},
      {"::ffff:10.0.0.2", true, "10.0.0.2"},
      {"", false, ""},
      {"256.1.1.1", false, ""},
      {"1.2.3", false, ""},
      {"fe80::1", false, ""},
      {"1.2.3.4 ", false, ""},
      {"abc", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseIPv4(c.text);
    EXPECT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(formatIPv4(*a), c.back);
    }
  }
}

}  // namespace
}  // namespace zorian::service::network
