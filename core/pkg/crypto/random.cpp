/*
 * Fills a string from RAND_bytes and turns OpenSSL's queued error into a readable failure.
 */
#include "core/pkg/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace zorian::crypto {

Result<std::string> SecureRandom::Bytes(size_t count) {
  // RAND_bytes takes an int, so a larger count would be cut by the cast below.
  if (count > static_cast<size_t>(INT_MAX)) return fail("random source: request too large");
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return failf("random source: {}", reason);
  }
  return out;
}

}  // namespace zorian::crypto
