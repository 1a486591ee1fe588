#include "core/internal/storage/mariadb_search.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/internal/storage/sql_text.h"

namespace zorian::storage {

void SearchConditions::Add(std::string sql, SqlParams values) {
  parts_.push_back(std::move(sql));
  for (auto& v : values) params_.push_back(std::move(v));
}

void SearchConditions::AddIn(std::string_view expr, SqlParams values) {
  const size_t n = values.size();
  Add(std::string(expr) + " IN (" + Placeholders(n) + ")", std::move(values));
}

std::string SearchConditions::Where() const {
  std::string out;
  for (size_t i = 0; i < parts_.size(); ++i) out += (i == 0 ? " WHERE " : " AND ") + parts_[i];
  return out;
}

std::string SearchConditions::Describe(std::string_view sql) const {
  std::string out(sql);
  if (params_.empty()) return out;
  out += " [";
  for (size_t i = 0; i < params_.size(); ++i) out += (i ? ", " : "") + DescribeParam(params_[i]);
  return out + "]";
}

Status CheckPage(int64_t pageId, int64_t pageSize) {
  if (pageId < 0 || pageSize < 0)
    return failf("invalid page: pageId {} and pageSize {} must not be negative", pageId, pageSize);
  return ok();
}

// ORDER BY id keeps pages stable from one request to the next.
std::string PageClause(int64_t pageId, int64_t pageSize) {
  std::string out = " ORDER BY id";
  if (pageSize <= 0) return out;
  out += fmt::format(" LIMIT {}", pageSize);
  // Both numbers come from a request: a first row number too large for
  // int64 lies beyond every table, so that page is empty rather than wrapped.
  int64_t offset = 0;
  if (__builtin_mul_overflow(pageId, pageSize, &offset))
    offset = std::numeric_limits<int64_t>::max();
  if (offset > 0) out += fmt::format(" OFFSET {}", offset);
  return out;
}

int64_t PageCount(int64_t total, int64_t pageSize) {
  if (pageSize <= 0) return 0;
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(total) / static_cast<double>(pageSize)));
}

}  // namespace zorian::storage
