#pragma once
// Address forms as NetworkManager's settings want them: prefixes instead of
// masks, and DNS servers as 32-bit integers whose memory holds the octets in
// address order (network byte order, NetworkManager's own definition).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorian::service::network {

using IPv4 = std::array<uint8_t, 4>;

// Dotted quad, or an IPv4 address in the IPv6-mapped form (::ffff:a.b.c.d).
std::optional<IPv4> parseIPv4(std::string_view text);
std::string formatIPv4(const IPv4& address);

// Prefixes above 32 are read as 32.
std::string maskFromPrefix(uint32_t prefix);
// The count of leading one bits when the mask's ones are contiguous, else 0.
uint32_t prefixFromMask(const IPv4& mask);

uint32_t ip2int(const IPv4& address);
IPv4 int2ip(uint32_t value);

}  // namespace zorian::service::network
