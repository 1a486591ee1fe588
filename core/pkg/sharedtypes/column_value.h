#pragma once
// ColumnValue: one raw value of a relational-store column, as the SQL client
// hands it over. JSON columns accept only ColumnBytes; anything else (SQL
// NULL included) is refused with ErrInvalidDataType.

#include <cstdint>
#include <string>
#include <variant>

#include "core/pkg/sharedtypes/time.h"

namespace zorian {

struct ColumnBytes {
  std::string data;
  bool operator==(const ColumnBytes&) const = default;
};

using ColumnValue =
    std::variant<std::nullptr_t, int64_t, uint64_t, double, bool, std::string, ColumnBytes, Time>;

}  // namespace zorian
