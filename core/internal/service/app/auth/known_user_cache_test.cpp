/*
 * Drives the cache with invented times around a fixed start, so that expiry, eviction and a read
 * overtaken by ForgetAll are checked without sleeping or threads.
 */
#include "core/internal/service/app/auth/known_user_cache.h"

#include <gtest/gtest.h>

namespace zorian::service::auth {
namespace {

using namespace std::chrono_literals;

const KnownUserCache::TimePoint kStart{std::chrono::seconds(1700000000)};

TEST(KnownUserCacheTest, ConfirmationCountsForItsLifetimeOnly) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;  // of the check, from the confirming read
    bool known;
  };
  const Case cases[] = {
      {"at once", 0s, true},
      {"just inside", 9s, true},
      {"at the end", 10s, false},
      {"clock went backwards", -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache per case, because a failed Contains erases the entry it looked at.
    KnownUserCache cache(4, 10s);
    cache.Remember("alice", kStart, cache.Generation());
    EXPECT_EQ(cache.Contains("alice", kStart + c.offset), c.known);
    EXPECT_FALSE(cache.Contains("bob", kStart));
  }
}

TEST(KnownUserCacheTest, StaysWithinItsCapacity) {
  KnownUserCache cache(2, 10s);
  cache.Remember("old", kStart, cache.Generation());
  cache.Remember("newer", kStart + 1s, cache.Generation());
  // The cache is full and nothing has expired at +2 s, so the oldest entry, confirmed at +0 s,
  // gives way.
  cache.Remember("newest", kStart + 2s, cache.Generation());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Contains("old", kStart + 2s));
  EXPECT_TRUE(cache.Contains("newer", kStart + 2s));
  EXPECT_TRUE(cache.Contains("newest", kStart + 2s));

  // Expired entries make room before any fresh one is dropped.
  cache.Remember("late", kStart + 11s, cache.Generation());
  // At +11 s "newer" is exactly 10 s old and has expired, while "newest" is 9 s old and stays.
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Contains("newest", kStart + 11s));
  EXPECT_TRUE(cache.Contains("late", kStart + 11s));

  KnownUserCache off(0, 10s);
  off.Remember("alice", kStart, off.Generation());
  EXPECT_FALSE(off.Contains("alice", kStart));
}

TEST(KnownUserCacheTest, ForgetAllAlsoRefusesReadsThatBeganBeforeIt) {
  KnownUserCache cache(4, 10s);
  cache.Remember("alice", kStart, cache.Generation());
  // The two spellings are separate entries, and both have to go.
  cache.Remember("ALICE", kStart, cache.Generation());
  // Plays a token check that began its store read before the account was deleted.
  uint64_t readBegan = cache.Generation();
  cache.ForgetAll();
  EXPECT_FALSE(cache.Contains("alice", kStart));
  EXPECT_FALSE(cache.Contains("ALICE", kStart));

  // The generation taken before was 0 and is now 1, so this is ignored.
  cache.Remember("alice", kStart, readBegan);
  EXPECT_FALSE(cache.Contains("alice", kStart));
  cache.Remember("alice", kStart, cache.Generation());
  EXPECT_TRUE(cache.Contains("alice", kStart));
}

}  // namespace
}  // namespace zorian::service::auth
