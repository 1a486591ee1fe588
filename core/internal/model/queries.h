#pragma once
// The searches the core offers over its stored records: the conditions a
// caller sets and the page of rows it gets back. Plain values, shared by the
// services that take a search and the store that runs it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/sharedtypes/time.h"

namespace zorian::model {

// Conditions of the template search; a text is set when not empty, a list
// when it has an entry, an optional when present.
struct DevicesQueryIn {
  std::vector<std::string> In;
};
struct DevicesQueryEqualIn {
  std::string Equal;
  std::vector<std::string> In;
};
struct DevicesQueryLike {
  std::string Like;
};
struct DevicesQueryBool {
  std::optional<bool> Equal;
};

struct DevicesQuery {
  DevicesQueryIn Category;         // template lists one of these category keys
  DevicesQueryEqualIn VendorUUID;  // template's vendorUUID
  // deviceName contains it, ignoring case; "%" in it stands for any run of
  // characters and "_" for exactly one.
  DevicesQueryLike Name;
  DevicesQueryLike ModelName;  // one of deviceModels contains it, as Name
  DevicesQueryEqualIn VimbrelStatus;
  DevicesQueryBool IsCommitted;
  int64_t PageID = 0;    // from 0
  int64_t PageSize = 0;  // 0: no limit
};

struct LogSearchIntRange {
  std::vector<int32_t> In;
  std::optional<int32_t> Equal, LessThan, GreaterThan, LessThanEqual, GreaterThanEqual;
};
struct LogSearchTimeRange {
  std::optional<Time> Equal, LessThan, GreaterThan, LessThanEqual, GreaterThanEqual;
};

struct LogSearchRequest {
  DevicesQueryIn Category;  // logType is one of them
  LogSearchIntRange Severity;
  LogSearchTimeRange Date;  // compared to the second, UTC
  int64_t PageID = 0;
  int64_t PageSize = 0;
};

// One page of a search: the rows, how many match in all, and how many pages
// of PageSize that makes (0 when PageSize is 0).
template <typename T>
struct SearchPage {
  std::vector<T> Items;
  int64_t TotalCount = 0;
  int64_t PageCount = 0;
};

}  // namespace zorian::model
