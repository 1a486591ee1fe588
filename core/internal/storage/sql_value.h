#pragma once
// The values that cross the SQL boundary: bound statement parameters and the
// cells of a fetched row. Every value that comes from outside reaches the
// server as a bound parameter, never as statement text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::storage {

struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};

// One bound parameter. Times are sent as UTC wall-clock DATETIME values.
using SqlParam = std::variant<SqlNull, int64_t, uint64_t, double, bool, std::string, Time>;
using SqlParams = std::vector<SqlParam>;

// Helpers for optional record fields: absent becomes SQL NULL.
template <typename T>
SqlParam OptionalParam(const std::optional<T>& value) {
  if (!value) return SqlNull{};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<int64_t>(*value);
  } else {
    return SqlParam(*value);
  }
}

// One fetched cell: integers, floating numbers, text or bytes, date-times
// (read as UTC), or NULL.
using SqlCell = std::variant<SqlNull, int64_t, uint64_t, double, std::string, Time>;

class SqlRow {
 public:
  SqlRow() = default;
  explicit SqlRow(std::vector<SqlCell> cells) : cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const;

  Result<int64_t> Int64(size_t i) const;
  Result<int32_t> Int32(size_t i) const;
  Result<bool> Bool(size_t i) const;
  Result<double> Float64(size_t i) const;
  // Text, bytes and JSON columns.
  Result<std::string> Text(size_t i) const;
  Result<Time> DateTime(size_t i) const;

  Result<std::optional<int64_t>> OptionalInt64(size_t i) const;
  Result<std::optional<int32_t>> OptionalInt32(size_t i) const;
  Result<std::optional<std::string>> OptionalText(size_t i) const;
  Result<std::optional<Time>> OptionalDateTime(size_t i) const;

  // The raw cell, for column codecs that must tell bytes from NULL.
  const SqlCell& Cell(size_t i) const { return cells_.at(i); }

 private:
  Result<const SqlCell*> at(size_t i) const;
  std::vector<SqlCell> cells_;
};

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<SqlRow> rows;
};

// What a statement that returns no rows reports back.
struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
};

// Text forms for the text log ("device query: %s").
std::string DescribeParam(const SqlParam& param);

}  // namespace zorian::storage
