/*
 * Converts between bytes and hexadecimal text, with DigitValue returning -1 for a non-digit so
 * that HexDecode can stop and report its position.
 */
#include "core/pkg/crypto/hex.h"

namespace zorian::crypto {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that b >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hexadecimal text: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = DigitValue(text[i]);
    int lo = DigitValue(text[i + 1]);
    // Positions count from 1, and the first bad digit of a pair wins: "00x0" reports character 3.
    if (hi < 0 || lo < 0) {
      return failf("invalid hexadecimal text: character {} is not a hexadecimal digit",
                   hi < 0 ? i + 1 : i + 2);
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace zorian::crypto
