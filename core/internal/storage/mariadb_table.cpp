/*
 * Turns the cells of a result row into typed record fields. For plain types, CellReader calls the
 * matching SqlRow getter and hands its result to store, which fills the field or passes the error
 * on. Stored device templates are decoded through the template cache instead, and ToColumnValue
 * prepares cells for the JSON codecs.
 */
#include "core/internal/storage/mariadb_table.h"

#include <variant>

namespace zorian::storage {

ColumnValue ToColumnValue(const SqlCell& cell) {
  struct Visitor {
    ColumnValue operator()(SqlNull) const { return nullptr; }
    ColumnValue operator()(int64_t v) const { return v; }
    ColumnValue operator()(uint64_t v) const { return v; }
    ColumnValue operator()(double v) const { return v; }
    // Text reaches a codec's Scan as bytes; the other kinds keep their type, and SQL NULL becomes
    // nullptr.
    ColumnValue operator()(const std::string& v) const { return ColumnBytes{v}; }
    ColumnValue operator()(const Time& v) const { return v; }
  };
  return std::visit(Visitor{}, cell);
}

Error CellError(const Error& err, size_t i) {
  return wrap(err, fmt::format("sql: Scan error on column index {}", i));
}

namespace {

// Stores a read value in the field, or passes the read's error on.
template <typename V, typename F>
Status store(Result<V> read, F& into) {
  // On an error the field keeps its earlier value.
  if (!read) return fail(read.error());
  into = std::move(*read);
  return ok();
}

}  // namespace

Status CellReader::Read(size_t i, int32_t& into) const { return store(row_.Int32(i), into); }
Status CellReader::Read(size_t i, bool& into) const { return store(row_.Bool(i), into); }
Status CellReader::Read(size_t i, std::string& into) const { return store(row_.Text(i), into); }
Status CellReader::Read(size_t i, Time& into) const { return store(row_.DateTime(i), into); }

Status CellReader::Read(size_t i, std::optional<int32_t>& into) const {
  return store(row_.OptionalInt32(i), into);
}

Status CellReader::Read(size_t i, std::optional<std::string>& into) const {
  return store(row_.OptionalText(i), into);
}

Status CellReader::Read(size_t i, std::optional<Time>& into) const {
  return store(row_.OptionalDateTime(i), into);
}

// A cell that is not text takes the plain JSON scan, which reports it.
Status CellReader::Read(size_t i, DeviceTemplate& into) const {
  const auto* text = std::get_if<std::string>(&row_.Cell(i));
  // The explicit template argument selects the generic JSON overload. A plain Read(i, into) would
  // pick this function again and recurse without end.
  if (text == nullptr) return Read<DeviceTemplate>(i, into);
  auto decoded = templates_.Decode(*text);
  if (!decoded) return fail(CellError(decoded.error(), i));
  into = std::move(*decoded);
  return ok();
}

}  // namespace zorian::storage
