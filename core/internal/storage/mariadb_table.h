#pragma once
// Table: one table of the relational store as the accessor reads it: its
// name, its column names in table order and, in the same order, the record
// field each column fills. The column list of a SELECT and the decoding of
// its rows both come from that one declaration.
//
// A field is a member pointer, or any callable that hands out the field of
// a record (std::identity when the one column is the whole value). The
// field's type picks how its cell is read: numbers, flags, texts and times
// through SqlRow, stored device templates through the cache of decoded
// templates, every other type through its JSON column codec.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/internal/storage/mariadb_template_cache.h"
#include "core/internal/storage/sql_value.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/sharedtypes/column_value.h"
#include "core/pkg/sharedtypes/device_template.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::storage {

ColumnValue ToColumnValue(const SqlCell& cell);
// Wraps a JSON column codec's failure the way every other cell error reads.
Error CellError(const Error& err, size_t i);

// Reads the cells of one row into fields, by the field's type.
class CellReader {
 public:
  CellReader(const SqlRow& row, TemplateCache& templates) : row_(row), templates_(templates) {}

  Status Read(size_t i, int32_t& into) const;
  Status Read(size_t i, bool& into) const;
  Status Read(size_t i, std::string& into) const;
  Status Read(size_t i, Time& into) const;
  Status Read(size_t i, std::optional<int32_t>& into) const;
  Status Read(size_t i, std::optional<std::string>& into) const;
  Status Read(size_t i, std::optional<Time>& into) const;
  Status Read(size_t i, DeviceTemplate& into) const;

  // A JSON column.
  template <typename J>
  Status Read(size_t i, J& into) const {
    auto scanned = into.Scan(ToColumnValue(row_.Cell(i)));
    if (!scanned) return fail(CellError(scanned.error(), i));
    return ok();
  }

 private:
  const SqlRow& row_;
  TemplateCache& templates_;
};

// A JSON column value as a bound parameter; an encoding failure is the
// argument's conversion error (`position` counts from 1), and the statement
// is not run.
template <typename J>
Result<SqlParam> JsonParam(const J& value, int position) {
  auto text = value.Value();
  if (!text)
    return fail(wrap(text.error(), fmt::format("sql: converting argument ${} type", position)));
  return SqlParam(std::move(*text));
}

// The column names of a table, "a, b, c"; their number is checked against
// the table's fields when the program is compiled.
template <size_t N>
struct ColumnNames {
  consteval ColumnNames(const char* names) : text(names) {
    size_t count = 1;
    for (char c : text) count += c == ',' ? 1 : 0;
    if (count != N) throw "a table needs one field per column name";
  }
  std::string_view text;
};

template <typename T, typename... Fields>
class Table {
 public:
  using Record = T;
  static constexpr size_t kWidth = sizeof...(Fields);

  constexpr Table(std::string_view name, ColumnNames<kWidth> columns, Fields... fields)
      : name_(name), columns_(columns.text), fields_(fields...) {}

  std::string_view Name() const { return name_; }

  // The same columns read from another source, such as a subquery.
  constexpr Table From(std::string_view source) const {
    Table other = *this;
    other.name_ = source;
    return other;
  }

  // "a, b, c", each name after `prefix` (the table's alias in a join).
  std::string Columns(std::string_view prefix = {}) const {
    std::string out;
    for (std::string_view rest = columns_; !rest.empty();) {
      const size_t comma = std::min(rest.find(','), rest.size());
      std::string_view name = rest.substr(0, comma);
      while (name.starts_with(' ')) name.remove_prefix(1);
      out.append(out.empty() ? "" : ", ").append(prefix).append(name);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return out;
  }

  // "SELECT <columns> FROM <table> <rest>".
  std::string Select(std::string_view rest = {}) const {
    std::string out = "SELECT " + std::string(columns_) + " FROM " + std::string(name_);
    if (!rest.empty()) out.append(" ").append(rest);
    return out;
  }

  // The record held by the row's first kWidth cells.
  Result<T> Read(const SqlRow& row, TemplateCache& templates) const {
    T record{};
    const CellReader cells(row, templates);
    Status read = ok();
    size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (void)((read = cells.Read(i++, std::invoke(field, record))) && ...);
        },
        fields_);
    if (!read) return fail(read.error());
    return record;
  }

 private:
  std::string_view name_;
  std::string_view columns_;
  std::tuple<Fields...> fields_;
};

// TableOf<Icon>("icon", "uuid, name", &Icon::UUID, &Icon::Name): the table
// `icon` whose columns uuid and name fill those fields of an Icon.
template <typename T, typename... Fields>
constexpr Table<T, Fields...> TableOf(std::string_view name, ColumnNames<sizeof...(Fields)> columns,
                                      Fields... fields) {
  return Table<T, Fields...>(name, columns, fields...);
}

}  // namespace zorian::storage
