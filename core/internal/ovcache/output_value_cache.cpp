/*
 * Keeps the latest output values of each instance in ring buffers, one per pair of instance and
 * output name. The cache finds a buffer by its text key and holds one mutex while touching the map
 * or a buffer, since the buffers do no locking themselves. Adding through AddValue needs a buffer
 * created earlier, while EnsureBufferAndAdd makes one on demand. Reads return copies, newest
 * first.
 */
#include "core/internal/ovcache/output_value_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/pkg/logger/logger.h"

namespace zorian::ovcache {

namespace {

// The buffer in the default text form of a record: its slots, size, ptr and
// count, as the "buffer of size 0" line prints it.
std::string Describe(const std::vector<OutputValue>& slots, int64_t size, int64_t ptr,
                     int64_t count) {
  std::string list = "[";
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) list += " ";
    list += fmt::format("{{{} {}}}", FormatV(slots[i].Value), slots[i].ValueType);
  }
  list += "]";
  return fmt::format("{{{} {} {} {}}}", list, size, ptr, count);
}

}  // namespace

// A negative size is treated as 0. The slots are filled with zero numbers up front, but reads stop
// at count_, so this filler is not returned as data.
OutputValueCyclicBuffer::OutputValueCyclicBuffer(int64_t size) : size_(std::max<int64_t>(size, 0)) {
  buffer_.assign(static_cast<size_t>(size_), OutputValue{Dynamic(0.0f), "number"});
}

void OutputValueCyclicBuffer::AddValue(const OutputValue& value) {
  // Must come before the modulo below, which would divide by zero.
  if (size_ == 0) {
    log::Errorf("buffer of size 0: {}", Describe(buffer_, size_, ptr_, count_));
    return;
  }
  buffer_[static_cast<size_t>(ptr_)] = value;
  // Once the buffer is full, ptr_ points at the oldest value, which the next add overwrites.
  ptr_ = (ptr_ + 1) % size_;
  if (count_ < size_) ++count_;
}

std::vector<OutputValue> OutputValueCyclicBuffer::GetLastN(int64_t n) const {
  if (size_ == 0) {
    log::Errorf("buffer of size 0: {}", Describe(buffer_, size_, ptr_, count_));
    return {};
  }
  // A negative n gives an empty list, and an n above the stored count gives what there is.
  const int64_t k = std::clamp<int64_t>(n, 0, count_);
  std::vector<OutputValue> out;
  out.reserve(static_cast<size_t>(k));
  for (int64_t i = 1; i <= k; ++i) {
    // Walks back from the newest value and wraps below 0. With size 3 and ptr_ at 1, the slots
    // read are 0, then -1 + 3 = 2, then 1.
    int64_t idx = ptr_ - i;
    if (idx < 0) idx += size_;
    out.push_back(buffer_[static_cast<size_t>(idx)]);
  }
  return out;
}

// The id is plain digits with at most a leading minus, so the first underscore ends it and names
// containing underscores cannot collide: 1 with "2_x" gives "1_2_x", 12 with "x" gives "12_x".
std::string BufferKey(int64_t instanceId, const std::string& outputValue) {
  return fmt::format("{}_{}", instanceId, outputValue);
}

bool OutputValueCache::HasBuffer(int64_t instanceId, const std::string& outputValue) const {
  std::lock_guard lock(mu_);
  return buffers_.count(BufferKey(instanceId, outputValue)) > 0;
}

void OutputValueCache::CreateBuffer(int64_t instanceId, const std::string& outputValue,
                                    int64_t size) {
  std::lock_guard lock(mu_);
  // Replaces a buffer already under this key, and its values are lost.
  buffers_.insert_or_assign(BufferKey(instanceId, outputValue), OutputValueCyclicBuffer(size));
}

Status OutputValueCache::AddValue(int64_t instanceId, const std::string& outputValue,
                                  const OutputValue& value) {
  const std::string key = BufferKey(instanceId, outputValue);
  std::lock_guard lock(mu_);
  auto it = buffers_.find(key);
  if (it == buffers_.end()) return failf("buffer for key: {} does not exist", key);
  it->second.AddValue(value);
  return ok();
}

bool OutputValueCache::EnsureBufferAndAdd(int64_t instanceId, const std::string& outputValue,
                                          int64_t sizeIfMissing, const OutputValue& value) {
  const std::string key = BufferKey(instanceId, outputValue);
  std::lock_guard lock(mu_);
  // An existing buffer keeps its size and values, and sizeIfMissing is then ignored. Lookup,
  // creation and add share one lock, so two callers cannot both create the buffer.
  auto [it, created] = buffers_.try_emplace(key, sizeIfMissing);
  it->second.AddValue(value);
  return created;
}

Result<std::vector<OutputValue>> OutputValueCache::GetLastN(int64_t instanceId,
                                                            const std::string& outputValue,
                                                            int64_t n) const {
  const std::string key = BufferKey(instanceId, outputValue);
  std::lock_guard lock(mu_);
  auto it = buffers_.find(key);
  if (it == buffers_.end()) return failf("buffer for key: {} does not exist", key);
  return it->second.GetLastN(n);
}

}  // namespace zorian::ovcache
