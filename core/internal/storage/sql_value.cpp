/*
 * Turns the cells of a fetched row into typed C++ values and formats bound parameters for the log.
 * Directly or through Int64, each typed getter takes its cell from the bounds-checked `at`, tries
 * the variant alternatives it accepts, and otherwise fails with an error that names the column and
 * the kind of cell. Int32 and Bool build on Int64 and so share its range and text rules. The
 * Optional getters test for NULL first and leave the rest to the plain getter.
 */
#include "core/internal/storage/sql_value.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace zorian::storage {
namespace {

const char* cellKind(const SqlCell& cell) {
  // The case numbers are positions in the SqlCell variant, so reordering its alternatives would
  // make the error messages name the wrong kind.
  switch (cell.index()) {
    case 0: return "NULL";
    case 1:
    case 2: return "integer";
    case 3: return "float";
    case 4: return "text";
    default: return "datetime";
  }
}

Error conversionError(size_t i, const SqlCell& cell, const char* want) {
  return errorf("sql: Scan error on column index {}: converting {} to {} is unsupported", i,
                cellKind(cell), want);
}

}  // namespace

// An index past the end answers false, so the Optional getters go on to the plain getter and
// report it as out of range instead of as an absent value.
bool SqlRow::IsNull(size_t i) const {
  return i < cells_.size() && std::holds_alternative<SqlNull>(cells_[i]);
}

// The pointer refers into cells_, so it must not outlive the row.
Result<const SqlCell*> SqlRow::at(size_t i) const {
  if (i >= cells_.size())
    return failf("sql: column index {} out of range ({} columns)", i, cells_.size());
  return &cells_[i];
}

Result<int64_t> SqlRow::Int64(size_t i) const {
  const SqlCell* c = TRY(at(i));
  if (auto v = std::get_if<int64_t>(c)) return *v;
  if (auto v = std::get_if<uint64_t>(c)) {
    // 9223372036854775807 still passes; one more would no longer fit the signed type and is
    // refused.
    if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return failf("sql: Scan error on column index {}: value {} out of range", i, *v);
    return static_cast<int64_t>(*v);
  }
  if (auto v = std::get_if<std::string>(c)) {
    // DECIMAL results (SUM, CAST ... AS DECIMAL) arrive as text.
    int64_t out = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The whole text must be an integer: "42" gives 42, while "42.00" stops at the point, leaves
    // `end` short and fails. Empty or overflowing text fails through `ec`.
    if (ec == std::errc{} && end == v->data() + v->size()) return out;
    return failf("sql: Scan error on column index {}: converting \"{}\" to int64 failed", i, *v);
  }
  return fail(conversionError(i, *c, "int64"));
}

Result<int32_t> SqlRow::Int32(size_t i) const {
  int64_t v = TRY(Int64(i));
  // Compared in 64 bits before narrowing, so 2147483648 is an error and not a wrapped negative
  // number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return failf("sql: Scan error on column index {}: value {} out of range", i, v);
  return static_cast<int32_t>(v);
}

Result<bool> SqlRow::Bool(size_t i) const {
  int64_t v = TRY(Int64(i));
  return v != 0;
}

Result<double> SqlRow::Float64(size_t i) const {
  const SqlCell* c = TRY(at(i));
  if (auto v = std::get_if<double>(c)) return *v;
  // Integers beyond 2^53 may be rounded here, as a double cannot hold them all.
  if (auto v = std::get_if<int64_t>(c)) return static_cast<double>(*v);
  if (auto v = std::get_if<uint64_t>(c)) return static_cast<double>(*v);
  return fail(conversionError(i, *c, "float64"));
}

Result<std::string> SqlRow::Text(size_t i) const {
  const SqlCell* c = TRY(at(i));
  if (auto v = std::get_if<std::string>(c)) return *v;
  if (auto v = std::get_if<int64_t>(c)) return std::to_string(*v);
  if (auto v = std::get_if<uint64_t>(c)) return std::to_string(*v);
  return fail(conversionError(i, *c, "string"));
}

Result<Time> SqlRow::DateTime(size_t i) const {
  const SqlCell* c = TRY(at(i));
  if (auto v = std::get_if<Time>(c)) return *v;
  return fail(conversionError(i, *c, "time"));
}

Result<std::optional<int64_t>> SqlRow::OptionalInt64(size_t i) const {
  if (IsNull(i)) return std::optional<int64_t>();
  return std::optional<int64_t>(TRY(Int64(i)));
}

Result<std::optional<int32_t>> SqlRow::OptionalInt32(size_t i) const {
  if (IsNull(i)) return std::optional<int32_t>();
  return std::optional<int32_t>(TRY(Int32(i)));
}

Result<std::optional<std::string>> SqlRow::OptionalText(size_t i) const {
  if (IsNull(i)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(Text(i)));
}

Result<std::optional<Time>> SqlRow::OptionalDateTime(size_t i) const {
  if (IsNull(i)) return std::optional<Time>();
  return std::optional<Time>(TRY(DateTime(i)));
}

std::string DescribeParam(const SqlParam& param) {
  struct Visitor {
    std::string operator()(SqlNull) const { return "NULL"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    std::string operator()(const std::string& v) const { return fmt::format("'{}'", v); }
    std::string operator()(const Time& v) const { return fmt::format("'{}'", v.FormatRFC3339()); }
  };
  return std::visit(Visitor{}, param);
}

}  // namespace zorian::storage
