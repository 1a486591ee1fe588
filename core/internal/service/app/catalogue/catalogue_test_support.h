#pragma once
// Test helpers of the catalogue services: predictable UUIDs and a fixed
// clock, on top of the store fixture (a migrated database per test).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "core/internal/service/app/catalogue/catalogue_uuid.h"
#include "core/internal/storage/mariadb_accessor_fixture.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::service::catalogue::testsupport {

// Hands out 00000000-0000-4000-8000-000000000001, ...002, ...; fails with
// "uuid source broken" while `broken` is set.
struct CountingUuids {
  int next = 1;
  bool broken = false;
  std::string Peek() const { return fmt::format("00000000-0000-4000-8000-{:012d}", next); }
  UuidSource Source() {
    return [this]() -> Result<std::string> {
      if (broken) return fail("uuid source broken");
      std::string u = Peek();
      ++next;
      return u;
    };
  }
};

inline const Time kFixedNow = Time::FromUnixMillis(1'700'000'000'123);

}  // namespace zorian::service::catalogue::testsupport
