// Fuzzes the token codec. The first byte chooses: a raw token checked by an
// HMAC and an ES256 verifier, or a header and claims (separated by a NUL
// byte) that the target signs itself, so that the checks after the
// signature (claims, time claims) are reached as well.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pkg/crypto/base64.h"
#include "core/pkg/crypto/ecdsa.h"
#include "core/pkg/json/json_writer.h"
#include "core/pkg/jwt/jwt.h"
#include "test/fuzz/fuzz_support.h"

namespace {

using namespace zorian;

constexpr const char* kSecret = "fuzzing-secret-of-thirty-two-by";

const jwt::Es256Verifier& EsVerifier() {
  static const jwt::Es256Verifier* verifier = [] {
    auto key = crypto::EcPrivateKey::Generate();
    if (!key) std::abort();
    return new jwt::Es256Verifier(key->PublicKey());
  }();
  return *verifier;
}

void Check(uint8_t choice, fuzz::Input& input) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  jwt::HmacVerifier hmac(kSecret);
  if (choice % 2 == 0) {
    std::string_view token = input.Rest();
    (void)jwt::Parse(token, hmac, now);
    (void)jwt::Parse(token, EsVerifier(), now);
    return;
  }
  std::string header(input.Part());
  std::string claims(input.Rest());
  std::string signingInput =
      crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  jwt::HmacSigner signer(jwt::kHS256, kSecret);
  auto signature = signer.Sign(signingInput);
  if (!signature) std::abort();
  std::string token = signingInput + "." + crypto::Base64UrlEncode(*signature);
  (void)jwt::Parse(token, hmac, now);

  // Claims that parse can be put in a token of our own and read back.
  auto parsed = json::Parse(claims);
  if (!parsed) return;
  auto encoded = jwt::Encode(*parsed, signer);
  if (!encoded) return;
  (void)jwt::Parse(*encoded, hmac, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t choice = input.Byte();
  fuzz::OnWorkerStack([&] { Check(choice, input); });
  return 0;
}
