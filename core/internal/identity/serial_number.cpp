/*
 * Reads the eth0 address from sysfs and checks it strictly while dropping the colons, so that a
 * malformed address gives an error and not a shortened serial number.
 */
#include "core/internal/identity/serial_number.h"

#include <cctype>
#include <fstream>

#include "core/pkg/utils/strings.h"

namespace zorian::hardwareutils {

Result<std::string> GetSerialNumber(const std::string& sysRoot) {
  const std::string path = sysRoot + "/class/net/eth0/address";
  std::ifstream in(path);
  if (!in) return fail("route ip+net: no such network interface");
  std::string address;
  std::getline(in, address);
  // On a blank line nothing is found and npos + 1 wraps to 0, so the whole text is erased and the
  // byte count below refuses it.
  address.erase(address.find_last_not_of(utils::kAsciiSpace) + 1);
  // "aa:bb:cc:dd:ee:ff": two hexadecimal digits per byte, colon separated.
  std::string serial;
  size_t bytes = 0;
  for (size_t i = 0; i < address.size();) {
    if (i + 2 > address.size() || !std::isxdigit(static_cast<unsigned char>(address[i])) ||
        !std::isxdigit(static_cast<unsigned char>(address[i + 1])))
      return failf("invalid hardware address of eth0: {:?}", address);
    serial += utils::LowerChar(address[i]);
    serial += utils::LowerChar(address[i + 1]);
    ++bytes;
    i += 2;
    if (i < address.size()) {
      // A colon must be followed by another byte, so a trailing one is an error.
      if (address[i] != ':' || i + 1 == address.size())
        return failf("invalid hardware address of eth0: {:?}", address);
      ++i;
    }
  }
  // Well-formed addresses of another length, such as eight bytes, end here.
  if (bytes != 6) return failf("hardware address of eth0 is {} bytes long, not 6", bytes);
  return serial;
}

}  // namespace zorian::hardwareutils
