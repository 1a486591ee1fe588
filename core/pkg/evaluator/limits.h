#pragma once
// Bounds of one evaluation. Expressions come from device templates and from
// users testing a transform, so neither may hang or crash the daemon: the
// text, the nesting and the work of an evaluation are all capped.

#include <cstddef>
#include <cstdint>

#include "core/pkg/errors/error.h"

namespace zorian::evaluator {

inline constexpr size_t kMaxExpressionBytes = 64 * 1024;
// Height of the syntax tree (and of JSON documents read by JSON()); keeps
// every recursion of parser, evaluator and value destructors shallow.
inline constexpr int kMaxDepth = 256;
// Evaluation steps (tree nodes, JSONPath visits, copied values).
inline constexpr uint64_t kMaxSteps = 4'000'000;
inline constexpr size_t kMaxTextBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxPatternBytes = 64 * 1024;
// Bytes of values produced or copied by one evaluation (parameters read,
// texts built, JSON documents decoded, texts scanned by regular
// expressions): keeps memory and time bounded on a small board even when an
// expression repeats a large answer many times.
inline constexpr uint64_t kMaxBytes = 32 * 1024 * 1024;

class Budget {
 public:
  Status charge(uint64_t steps = 1) {
    used_ += steps;
    if (used_ > kMaxSteps) return fail("expression exceeds the evaluation work limit");
    return ok();
  }
  Status chargeBytes(uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ > kMaxBytes) return fail("expression exceeds the evaluation memory limit");
    return ok();
  }
  bool exhausted() const { return used_ > kMaxSteps || bytes_ > kMaxBytes; }

 private:
  uint64_t used_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace zorian::evaluator
