/*
 * Converts IPv4 addresses between text, octets, masks, prefixes and NetworkManager's DNS integers.
 */
#include "core/internal/service/app/network/network_conversions.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace zorian::service::network {

std::optional<IPv4> parseIPv4(std::string_view text) {
  std::string s(text);
  IPv4 out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
  // Ten zero bytes and two 0xff mark a mapped address; the IPv4 octets are the last four.
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMapped.data(), kMapped.size()) != 0) return std::nullopt;
  std::memcpy(out.data(), v6.data() + 12, 4);
  return out;
}

std::string formatIPv4(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string maskFromPrefix(uint32_t prefix) {
  if (prefix > 32) prefix = 32;
  // Shifting 32 bits by 32 is undefined, so prefix 0 is handled apart. Prefix 20 gives 0xfffff000,
  // 255.255.240.0.
  uint32_t bits = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return formatIPv4({static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                     static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
}

uint32_t prefixFromMask(const IPv4& m) {
  uint32_t bits = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
  uint32_t ones = static_cast<uint32_t>(__builtin_popcount(bits));
  uint32_t expected = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return bits == expected ? ones : 0;
}

uint32_t ip2int(const IPv4& address) {
  uint32_t value;
  // Copying memory keeps the octets in address order whatever the host's byte order.
  std::memcpy(&value, address.data(), 4);
  return value;
}

IPv4 int2ip(uint32_t value) {
  IPv4 out;
  std::memcpy(out.data(), &value, 4);
  return out;
}

}  // namespace zorian::service::network
