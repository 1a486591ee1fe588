/*
 * Checks the ring buffer on its own first, then the cache that keeps such buffers by key. The
 * buffer tests append numbers through Num, read them back with GetLastN and compare the plain
 * floats that Floats extracts, newest first. The cache tests cover the key text, the error for an
 * absent buffer, separation of instances, replacement and creation on demand. The last test lets
 * several threads deliver to a new key at once and counts what arrived.
 */
#include "core/internal/ovcache/output_value_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/captured_log.h"

namespace zorian::ovcache {
namespace {

OutputValue Num(float v) { return OutputValue{Dynamic(v), "number"}; }

// Requires numeric values: get<float>() matches the 32-bit float that Num stores. The order of the
// input is kept, so the newest value comes first here too.
std::vector<float> Floats(const std::vector<OutputValue>& values) {
  std::vector<float> out;
  for (const auto& v : values) out.push_back(v.Value.get<float>());
  return out;
}

TEST(OutputValueCyclicBufferTest, LastNTable) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<float> appended;
    int64_t n;
    std::vector<float> want;
  };
  // Example for the wrapped rows: with size 3 and 1, 2, 3, 4 appended, the 4 displaces the 1, so
  // 4, 3, 2 remain. Asking for more than is held returns just what is held.
  const Case cases[] = {
      {"size 1 keeps only the newest", 1, {1, 2, 3}, 5, {3}},
      {"size 1, n 1", 1, {7}, 1, {7}},
      {"fewer appended than n", 5, {1, 2}, 4, {2, 1}},
      {"nothing appended", 3, {}, 3, {}},
      {"n 0 is empty", 3, {1, 2, 3}, 0, {}},
      {"negative n is empty", 3, {1, 2, 3}, -2, {}},
      {"wrapped, n = size: each slot once, newest first", 3, {1, 2, 3, 4}, 3, {4, 3, 2}},
      {"wrapped, n 2", 3, {1, 2, 3, 4}, 2, {4, 3}},
      {"wrapped twice, n larger than size", 3, {1, 2, 3, 4, 5, 6, 7}, 10, {7, 6, 5}},
      {"exactly full", 4, {1, 2, 3, 4}, 4, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputValueCyclicBuffer buffer(c.size);
    for (float v : c.appended) buffer.AddValue(Num(v));
    EXPECT_EQ(Floats(buffer.GetLastN(c.n)), c.want);
  }
}

TEST(OutputValueCyclicBufferTest, SizeZeroAcceptsAndYieldsNothing) {
  // The capture has to exist before the buffer is used, or the messages counted at the end would
  // be missed.
  testing::CapturedLog capture;
  OutputValueCyclicBuffer buffer(0);
  // This append and the GetLastN(3) below account for one logged message each, hence the expected
  // count of 2.
  buffer.AddValue(Num(1));
  EXPECT_EQ(buffer.count(), 0);
  EXPECT_TRUE(buffer.GetLastN(3).empty());
  // Each attempt is logged with the buffer in its default text form.
  EXPECT_EQ(capture.Count("buffer of size 0: {[] 0 0 0}"), 2) << capture.Text();
}

TEST(OutputValueCyclicBufferTest, KeepsValueTypesAndKinds) {
  OutputValueCyclicBuffer buffer(2);
  buffer.AddValue(OutputValue{Dynamic("on"), "string"});
  buffer.AddValue(Num(2.5f));
  auto got = buffer.GetLastN(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Num(2.5f));
  EXPECT_EQ(got[1], (OutputValue{Dynamic("on"), "string"}));
}

TEST(OutputValueCacheTest, KeyFormat) {
  EXPECT_EQ(BufferKey(12, "level"), "12_level");
  EXPECT_EQ(BufferKey(1, "power"), "1_power");
}

TEST(OutputValueCacheTest, MissingBuffer) {
  OutputValueCache cache;
  EXPECT_FALSE(cache.HasBuffer(12, "level"));
  auto got = cache.GetLastN(12, "level", 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "buffer for key: 12_level does not exist");
  auto added = cache.AddValue(12, "level", Num(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "buffer for key: 12_level does not exist");
  // The failed append must not have created a buffer as a side effect.
  EXPECT_FALSE(cache.HasBuffer(12, "level"));
}

// The instance number is part of the key, so 1_power and 2_power are different buffers.
TEST(OutputValueCacheTest, InstancesWithTheSameOutputValueNameAreSeparate) {
  OutputValueCache cache;
  cache.CreateBuffer(1, "power", 3);
  cache.CreateBuffer(2, "power", 3);
  ASSERT_TRUE(cache.AddValue(1, "power", Num(10)));
  ASSERT_TRUE(cache.AddValue(2, "power", Num(20)));
  ASSERT_TRUE(cache.AddValue(2, "power", Num(21)));
  EXPECT_EQ(Floats(*cache.GetLastN(1, "power", 3)), (std::vector<float>{10}));
  EXPECT_EQ(Floats(*cache.GetLastN(2, "power", 3)), (std::vector<float>{21, 20}));
}

TEST(OutputValueCacheTest, CreateBufferReplacesTheOldOne) {
  OutputValueCache cache;
  cache.CreateBuffer(1, "a", 3);
  ASSERT_TRUE(cache.AddValue(1, "a", Num(1)));
  cache.CreateBuffer(1, "a", 2);
  // An empty list, not an error: the key still has a buffer, but the value 1 went away with the
  // old one.
  EXPECT_TRUE(cache.GetLastN(1, "a", 5)->empty());
}

TEST(OutputValueCacheTest, EnsureBufferAndAddCreatesOnceWithTheFirstSize) {
  OutputValueCache cache;
  EXPECT_TRUE(cache.EnsureBufferAndAdd(3, "t", 2, Num(1)));
  // The size of a later call does not resize the existing buffer.
  EXPECT_FALSE(cache.EnsureBufferAndAdd(3, "t", 10, Num(2)));
  EXPECT_FALSE(cache.EnsureBufferAndAdd(3, "t", 10, Num(3)));
  // Ten values are requested, but the first call fixed the size at 2, so the value 1 has been
  // displaced.
  EXPECT_EQ(Floats(*cache.GetLastN(3, "t", 10)), (std::vector<float>{3, 2}));
}

// A race may not show in a single run, so the test repeats with a fresh cache each round.
TEST(OutputValueCacheTest, ConcurrentFirstDeliveriesLoseNoValue) {
  for (int round = 0; round < 20; ++round) {
    OutputValueCache cache;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::atomic<int> created{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          // The buffer has 8 * 50 = 400 slots, one for each delivery, so nothing is displaced and
          // a smaller final count can only mean a lost value.
          if (cache.EnsureBufferAndAdd(5, "x", kThreads * kPerThread,
                                       Num(static_cast<float>(t * kPerThread + i))))
            created.fetch_add(1);
        }
      });
    }
    go = true;
    // Joining first makes the reads below see the finished work of all threads, and keeps the
    // captured locals alive while they are in use.
    for (auto& th : threads) th.join();
    EXPECT_EQ(created.load(), 1);
    auto all = cache.GetLastN(5, "x", kThreads * kPerThread);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kPerThread));
  }
}

}  // namespace
}  // namespace zorian::ovcache
