#pragma once
// The output-value cache: the most recent values of every output value of
// every instance, one fixed-size ring buffer per (instance, output value), so
// that a variable can be aggregated over its frame without reading the
// time-series store. Built empty at start-up, filled by the output-value
// pipeline, never shrunk or persisted.
//
// One mutex (mu_) guards the map and every buffer in it; every operation,
// including the work on the selected buffer, runs entirely under it, and reads
// hand back copies so callers work outside the lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"

namespace zorian::ovcache {

// One slot: a value exactly as delivered (a number arrives as a 32-bit float)
// and the value-type word that came with it.
struct OutputValue {
  Dynamic Value;
  std::string ValueType;
  bool operator==(const OutputValue&) const = default;
};

// Not synchronised: the cache's lock guards it.
class OutputValueCyclicBuffer {
 public:
  explicit OutputValueCyclicBuffer(int64_t size);

  void AddValue(const OutputValue& value);
  // The newest min(n, count) values, most recent first; empty for n <= 0.
  std::vector<OutputValue> GetLastN(int64_t n) const;

  int64_t size() const { return size_; }
  int64_t count() const { return count_; }

 private:
  std::vector<OutputValue> buffer_;
  int64_t size_ = 0;
  int64_t ptr_ = 0;
  int64_t count_ = 0;
};

// "%d_%s": instance 12, output value level -> "12_level".
std::string BufferKey(int64_t instanceId, const std::string& outputValue);

class OutputValueCache {
 public:
  bool HasBuffer(int64_t instanceId, const std::string& outputValue) const;
  // Makes a new buffer of `size` slots under the key, replacing any there.
  void CreateBuffer(int64_t instanceId, const std::string& outputValue, int64_t size);
  // Appends to the key's buffer; a missing buffer is an error (nothing is
  // appended).
  Status AddValue(int64_t instanceId, const std::string& outputValue, const OutputValue& value);
  // The check-then-create step of the pipeline in one locked step: creates a
  // buffer of `sizeIfMissing` slots when the key has none, then appends.
  // Returns true when it created the buffer. Two deliveries racing on a new
  // key therefore share one buffer and lose no value.
  bool EnsureBufferAndAdd(int64_t instanceId, const std::string& outputValue, int64_t sizeIfMissing,
                          const OutputValue& value);
  // Newest first; "buffer for key: %v does not exist" when there is none.
  Result<std::vector<OutputValue>> GetLastN(int64_t instanceId, const std::string& outputValue,
                                            int64_t n) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, OutputValueCyclicBuffer> buffers_;  // guarded by mu_
};

}  // namespace zorian::ovcache
