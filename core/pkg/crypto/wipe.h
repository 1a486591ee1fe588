#pragma once
// Overwrites a buffer that held a key or clear text before it is released,
// in a way the compiler may not drop.

#include <string>

namespace zorian::crypto {

void Wipe(std::string& buffer);

}  // namespace zorian::crypto
