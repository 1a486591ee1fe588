/*
 * Draws random UUIDs through libuuid, and checks or shortens UUID text by scanning its characters,
 * without parsing it into bytes.
 */
#include "core/internal/service/app/catalogue/catalogue_uuid.h"

#include <uuid/uuid.h>

namespace zorian::service::catalogue {

Result<std::string> NewRandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+1+4=13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Drops dashes wherever they stand and doesn't check the rest of the text.
std::string UUIDWithoutDashes(std::string_view uuid) {
  std::string out;
  out.reserve(uuid.size());
  for (char c : uuid)
    if (c != '-') out.push_back(c);
  return out;
}

}  // namespace zorian::service::catalogue
