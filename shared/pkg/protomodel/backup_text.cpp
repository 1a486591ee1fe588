/*
 * Turns bytes into padded base64 and back. Decoding checks the characters and the length itself
 * before protobuf's decoder runs, so that an error can name the offending position.
 */
#include "shared/pkg/protomodel/backup_text.h"

#include <google/protobuf/stubs/strutil.h>

namespace zorian::protomodel {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Text(std::string_view bytes) {
  std::string out;
  google::protobuf::Base64Escape(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()), &out, true);
  return out;
}

Result<std::string> FromBase64Text(std::string_view text) {
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Only up to two trailing '=' count as padding; one further left is illegal, so "YW=I" fails at
  // 2. This runs before the length check so that a foreign character is reported at its own place.
  for (size_t i = 0; i + padding < text.size(); ++i) {
    if (!inAlphabet(text[i])) return failf("illegal base64 data at input byte {}", i);
  }
  if (text.size() % 4 != 0) return failf("illegal base64 data at input byte {}", text.size());
  std::string out;
  if (!google::protobuf::Base64Unescape(google::protobuf::StringPiece(text.data(), text.size()),
                                        &out)) {
    return failf("illegal base64 data at input byte {}", text.size() - padding);
  }
  return out;
}

}  // namespace zorian::protomodel
