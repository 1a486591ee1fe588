#pragma once
// A TCP port on which nothing listens: bound to find a free one, then
// closed again, so a connection to it on loopback is refused. Also the way
// to pick a port for a server a test starts itself.

#include <cstdint>

namespace zorian::testing {

// Throws std::runtime_error when no port can be had.
uint16_t ClosedPort();

}  // namespace zorian::testing
