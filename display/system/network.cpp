/*
 * Turns the system's interface list into plain rows and answers questions about one interface from
 * them. SystemInterfaces makes one row per list entry, so an interface with several addresses has
 * several rows. Each Network query calls the list function afresh, keeps the rows of the given
 * name in list order and picks from those, with no state kept between calls.
 */
#include "display/system/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace zorian::display {

namespace {

InterfaceAddress fromEntry(const ifaddrs& entry) {
  InterfaceAddress row;
  row.name = entry.ifa_name ? entry.ifa_name : "";
  row.up = entry.ifa_flags & IFF_UP;
  const sockaddr* addr = entry.ifa_addr;
  // An entry may carry no address; its row still reports name and up flag, so the interface counts
  // as existing.
  if (!addr) return row;
  char text[INET6_ADDRSTRLEN] = {};
  switch (addr->sa_family) {
    case AF_INET:
      row.family = AddressFamily::IPv4;
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text,
                  sizeof(text));
      row.address = text;
      break;
    case AF_INET6:
      row.family = AddressFamily::IPv6;
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                  sizeof(text));
      row.address = text;
      break;
    case AF_PACKET: {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
      row.family = AddressFamily::Link;
      // Joins sll_halen bytes as two-digit hex; a length of 0 leaves the address empty, which the
      // lookups skip.
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i) row.address += ':';
        row.address += fmt::format("{:02x}", ll->sll_addr[i]);
      }
      break;
    }
    default: return row;
  }
  return row;
}

std::vector<InterfaceAddress> rowsOf(const InterfaceList& list, const std::string& name) {
  std::vector<InterfaceAddress> rows;
  for (auto& row : list())
    if (row.name == name) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

std::vector<InterfaceAddress> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  // Frees the whole list on return; the rows stay valid because they hold copies of the texts.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(head, ::freeifaddrs);
  std::vector<InterfaceAddress> rows;
  for (const ifaddrs* entry = head; entry; entry = entry->ifa_next) {
    rows.push_back(fromEntry(*entry));
  }
  return rows;
}

bool Network::IsNetworkInterfaceUp(const std::string& name) {
  auto rows = rowsOf(list_, name);
  return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.up; });
}

std::optional<std::string> Network::GetNetworkInterfaceIpv4(const std::string& name) {
  auto rows = rowsOf(list_, name);
  // Family is the outer loop, so an IPv4 row wins even when a link-layer row comes earlier in the
  // list.
  for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6, AddressFamily::Link}) {
    for (const auto& row : rows)
      if (row.family == family && !row.address.empty()) return row.address;
  }
  return std::nullopt;
}

std::optional<std::string> Network::GetNetworkInterfaceMac(const std::string& name) {
  for (const auto& row : rowsOf(list_, name))
    if (row.family == AddressFamily::Link && !row.address.empty()) return row.address;
  return std::nullopt;
}

InterfaceState Network::State(const std::string& name) {
  return {IsNetworkInterfaceUp(name), GetNetworkInterfaceIpv4(name).value_or("")};
}

}  // namespace zorian::display
