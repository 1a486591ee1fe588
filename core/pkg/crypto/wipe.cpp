/*
 * Cleanses before clear(), which alone would leave the old bytes in memory.
 */
#include "core/pkg/crypto/wipe.h"

#include <openssl/crypto.h>

namespace zorian::crypto {

void Wipe(std::string& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.clear();
}

}  // namespace zorian::crypto
