#pragma once
// SearchConditions: the WHERE clause of the two searches (device templates
// and the event log), built from the set fields of a request with every
// value bound, plus the paging that both share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/internal/storage/sql_value.h"
#include "core/pkg/errors/error.h"

namespace zorian::storage {

// Conditions joined with AND, with their bound values in order.
class SearchConditions {
 public:
  void Add(std::string sql, SqlParams values = {});
  // "<expr> IN (?, ...)", one bound value each.
  void AddIn(std::string_view expr, SqlParams values);
  // One condition per set bound, in the order =, >, >=, <, <=.
  template <typename Range, typename ToParam>
  void AddComparisons(std::string_view expr, const Range& range, const ToParam& toParam) {
    const std::pair<const decltype(range.Equal)*, std::string_view> bounds[] = {
        {&range.Equal, "="},    {&range.GreaterThan, ">"},    {&range.GreaterThanEqual, ">="},
        {&range.LessThan, "<"}, {&range.LessThanEqual, "<="},
    };
    for (const auto& [bound, op] : bounds) {
      if (!*bound) continue;
      SqlParams value;
      value.emplace_back(toParam(**bound));
      Add(std::string(expr) + " " + std::string(op) + " ?", std::move(value));
    }
  }

  // " WHERE a AND b", or nothing without conditions.
  std::string Where() const;
  const SqlParams& Params() const { return params_; }
  // The statement with its bound values, for the text log.
  std::string Describe(std::string_view sql) const;

 private:
  std::vector<std::string> parts_;
  SqlParams params_;
};

// Every entry as a bound value.
template <typename V>
SqlParams ParamsOf(const std::vector<V>& values) {
  SqlParams out;
  for (const auto& v : values) {
    if constexpr (std::is_integral_v<V>) {
      out.emplace_back(std::in_place_type<int64_t>, v);
    } else {
      out.emplace_back(v);
    }
  }
  return out;
}

// Page numbers and sizes come from a request; negative ones are refused.
Status CheckPage(int64_t pageId, int64_t pageSize);
// " ORDER BY id [LIMIT n [OFFSET m]]".
std::string PageClause(int64_t pageId, int64_t pageSize);
// Pages of pageSize needed for total rows; 0 when pageSize is 0.
int64_t PageCount(int64_t total, int64_t pageSize);

}  // namespace zorian::storage
