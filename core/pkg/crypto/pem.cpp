/*
 * Reads and writes PEM through OpenSSL memory BIOs, copying results into standard containers so
 * that no OpenSSL buffer reaches the caller.
 */
#include "core/pkg/crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace zorian::crypto {

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int rc = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Finding no block queues an error, which must not linger for a later OpenSSL caller to report.
  ERR_clear_error();
  if (rc != 1) return std::nullopt;
  PemBlock block{name, std::vector<uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key, so its buffer is wiped before release.
  OPENSSL_clear_free(data, len);
  return block;
}

std::string EncodePem(std::string_view type, const std::vector<uint8_t>& bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string name(type);
  PEM_write_bio(bio.get(), name.c_str(), "", bytes.data(), static_cast<long>(bytes.size()));
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  // Copied because the BIO still owns `out`.
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace zorian::crypto
