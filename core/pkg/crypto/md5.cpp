/*
 * Computes MD5 in one EVP call; the result is built with an explicit size because the raw digest
 * may contain zero bytes.
 */
#include "core/pkg/crypto/md5.h"

#include <openssl/evp.h>

namespace zorian::crypto {

Result<std::string> MD5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    return fail("md5 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace zorian::crypto
