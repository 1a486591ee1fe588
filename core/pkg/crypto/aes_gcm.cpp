/*
 * Seals and opens short secrets with AES-256-GCM through OpenSSL's EVP interface. Sealing draws a
 * nonce and hands over to the variant with a given nonce, which writes nonce, ciphertext and tag
 * into one string. Opening splits such a string by the same fixed sizes and returns the clear text
 * once the tag has been verified. Sizes are checked before OpenSSL sees a pointer, and failures
 * come back as error results.
 */
#include "core/pkg/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace zorian::crypto {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
// read past its end.
Status CheckKey(std::string_view key) {
  if (key.size() != kAes256KeySize) return failf("AES-256 key must be {} bytes", kAes256KeySize);
  return ok();
}

Error AuthenticationFailed() { return Error("cipher: message authentication failed"); }

// Wipes a buffer that held clear text when it is given up on an error path.
struct Cleanse {
  // Held by reference, so the guard must be declared after the buffer: it is then destroyed first,
  // while the buffer still exists.
  std::string& buffer;
  bool armed = true;
  ~Cleanse() {
    if (armed && !buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  }
};

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view plaintext,
                               RandomSource& random) {
  std::string nonce = TRY_WRAP(random.Bytes(kGcmNonceSize), "cannot make nonce");
  return AesGcmSealWithNonce(key, nonce, plaintext);
}

Result<std::string> AesGcmSealWithNonce(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext) {
  TRY(CheckKey(key));
  if (nonce.size() != kGcmNonceSize) return failf("GCM nonce must be {} bytes", kGcmNonceSize);
  // OpenSSL takes lengths as int. Subtracting the 28 bytes of nonce and tag keeps the whole sealed
  // value within INT_MAX too, which is the limit for opening it.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGcmNonceSize - kGcmTagSize) {
    return fail("plaintext too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cannot create cipher context");

  std::string out(nonce);
  // Five bytes of plaintext give 12 + 5 + 16 = 33 bytes.
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  unsigned char* cipher = Bytes(out) + kGcmNonceSize;
  int written = 0;
  int finalLen = 0;
  // The order is fixed: the tag can be read after the final step.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &written, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          cipher + plaintext.size()) != 1) {
    return fail("cipher: encryption failed");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view sealed) {
  TRY(CheckKey(key));
  if (sealed.size() < kGcmNonceSize) return fail("encrypted value too short");
  // Lengths 12 to 27 end here; 28 is the shortest value that can open, to an empty plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return fail(AuthenticationFailed());
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return fail("encrypted value too large");

  std::string_view nonce = sealed.substr(0, kGcmNonceSize);
  std::string_view cipher =
      sealed.substr(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  // OpenSSL takes the expected tag through a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cannot create cipher context");
  std::string plain(cipher.size(), '\0');
  Cleanse wipe{plain};
  int written = 0;
  int finalLen = 0;
  // The update step already writes clear text that is not yet authenticated, so every failure from
  // here on leaves through the armed wipe. The expected tag must be set before the final step,
  // which compares it.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &written, Bytes(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return fail("cipher: decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &finalLen) != 1) {
    return fail(AuthenticationFailed());
  }
  // Past this point the clear text belongs to the caller and must not be wiped.
  wipe.armed = false;
  return plain;
}

}  // namespace zorian::crypto
