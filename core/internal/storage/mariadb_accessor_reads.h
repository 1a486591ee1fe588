#pragma once
// How MySQLAccessor's operations read rows, shared by the files that hold
// its operations, one file per group of tables. A read names its table (the
// columns and the fields they fill, mariadb_tables.h) and the rest of the
// statement; the pool runs it and the table decodes each row.

#include <fmt/format.h>

#include "core/internal/storage/mariadb_accessor.h"
#include "core/internal/storage/mariadb_search.h"
#include "core/internal/storage/mariadb_table.h"
#include "core/internal/storage/mariadb_tables.h"
#include "core/pkg/logger/logger.h"

namespace zorian::storage {

// Record ids are bound as 64-bit integers.
inline SqlParam Id(int32_t v) { return static_cast<int64_t>(v); }

template <typename Table>
Result<std::vector<typename Table::Record>> MySQLAccessor::rows(const Table& table,
                                                                std::string_view rest,
                                                                const SqlParams& params) {
  auto decode = [&](const SqlRow& r) { return table.Read(r, templates_); };
  return TRY(pool())->QueryRows(table.Select(rest), params, decode);
}

template <typename Table>
Result<typename Table::Record> MySQLAccessor::row(const Table& table, std::string_view rest,
                                                  const SqlParams& params) {
  auto decode = [&](const SqlRow& r) { return table.Read(r, templates_); };
  return TRY(pool())->QueryOne(table.Select(rest), params, decode);
}

// Two statements, the rows and then their count: a row added in between can
// make the count differ from the rows returned.
template <typename Table>
Result<model::SearchPage<typename Table::Record>> MySQLAccessor::page(const Table& table,
                                                                      const SearchConditions& where,
                                                                      int64_t pageId,
                                                                      int64_t pageSize,
                                                                      std::string_view search) {
  auto db = TRY(pool());
  const std::string rowsSql = table.Select() + where.Where() + PageClause(pageId, pageSize);
  log::Tracef("{} query: {}", search, where.Describe(rowsSql));
  model::SearchPage<typename Table::Record> out;
  out.Items = TRY(db->QueryRows(rowsSql, where.Params(),
                                [&](const SqlRow& r) { return table.Read(r, templates_); }));
  const std::string countSql =
      fmt::format("SELECT COUNT(*) AS cnt FROM {}{}", table.Name(), where.Where());
  log::Tracef("{} query: {}", search, where.Describe(countSql));
  const SqlResult count = TRY(db->Query(countSql, where.Params()));
  out.TotalCount = count.rows.empty() ? 0 : TRY(count.rows[0].Int64(0));
  out.PageCount = PageCount(out.TotalCount, pageSize);
  log::Tracef("count: {}", out.TotalCount);
  return out;
}

}  // namespace zorian::storage
