#pragma once
// The network state the agent shows: whether an interface is up, its first
// address and its link-layer address, from the system's interface list
// (getifaddrs). The list is read anew on every call; tests hand in a list of
// their own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/ui/ui_wrapper.h"

namespace zorian::display {

enum class AddressFamily { IPv4, IPv6, Link };

// One row of the interface list: an interface with one of its addresses, or
// with none (address empty).
struct InterfaceAddress {
  std::string name;
  bool up = false;
  std::optional<AddressFamily> family;
  std::string address;  // dotted quad, IPv6 text, or lower-case "aa:bb:..."
};

using InterfaceList = std::function<std::vector<InterfaceAddress>()>;

// The machine's list: getifaddrs, empty when it fails.
std::vector<InterfaceAddress> SystemInterfaces();

class Network : public NetworkInterfaces {
 public:
  explicit Network(InterfaceList list = SystemInterfaces) : list_(std::move(list)) {}

  // The interface's up flag; false when it does not exist.
  bool IsNetworkInterfaceUp(const std::string& name);
  // The first address by family (IPv4, then IPv6, then the link-layer
  // address); nothing when the interface is unknown or has no address.
  std::optional<std::string> GetNetworkInterfaceIpv4(const std::string& name);
  // The link-layer address; nothing when the interface has none.
  std::optional<std::string> GetNetworkInterfaceMac(const std::string& name);

  // For the screen saver: up flag and first address.
  InterfaceState State(const std::string& name) override;

 private:
  InterfaceList list_;
};

}  // namespace zorian::display
