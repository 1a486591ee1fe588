/*
 * Drives the pool against a live server and reads the result from outside: GetStats for the
 * counts, Health for the failure state, and CONNECTION_ID() to tell whether a session was reused
 * or replaced. Leases are held in inner scopes or vectors, because their destruction is what gives
 * connections back. Tests of lost links use a separate connection, outside the pool, to kill a
 * pooled session, and then wait or retry where the loss takes time to show.
 */
#include "core/internal/storage/mariadb_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/internal/storage/mariadb_test_support.h"

namespace zorian::storage {
namespace {

using ::testing::HasSubstr;
using testsupport::ServerOptions;

// maxIdle equals maxOpen, so a healthy connection that comes back is kept and not closed.
// checkAfterIdle stays at its default of 30 seconds, so a connection idle for less is handed out
// without a ping.
PoolOptions smallPool(int maxOpen, std::chrono::milliseconds wait) {
  PoolOptions o;
  o.maxOpen = maxOpen;
  o.maxIdle = maxOpen;
  o.acquireWait = wait;
  return o;
}

TEST(ConnectionPool, OpeningChecksTheAccount) {
  auto o = ServerOptions();
  o.password += "-wrong";
  // Opening makes the first connection itself, so the refusal arrives here and not at the first
  // Acquire.
  auto pool = ConnectionPool::Open(o, {});
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().message(), HasSubstr("Access denied"));
}

TEST(ConnectionPool, WaitIsBoundedWhenEveryConnectionIsLeased) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(2, std::chrono::milliseconds(200)));
  ASSERT_TRUE(pool) << pool.error().message();
  // The first lease takes the connection made by Open, the second opens another and reaches the
  // bound of 2. Both are still held when the third call waits its 200 ms and gives up.
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a && b);
  auto c = (*pool)->Acquire();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("no database connection became free"));
}

TEST(ConnectionPool, AWaiterGetsTheConnectionThatComesBack) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(1, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(pool) << pool.error().message();
  auto held = (*pool)->Acquire();
  ASSERT_TRUE(held);
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The lease moves into a local that gives it back at the end of the thread. held keeps an
    // empty lease, so its own destruction later returns nothing a second time.
    PooledConnection dropped = std::move(*held);
  });
  auto next = (*pool)->Acquire();
  // Joined before the assertion: a failing ASSERT leaves the test, and destroying a thread that is
  // still joinable ends the process.
  giver.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->Ping());
  // Still one connection, so the waiter received the returned one instead of opening its own.
  EXPECT_EQ((*pool)->GetStats().open, 1);
}

TEST(ConnectionPool, ManyThreadsShareFewConnections) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(3, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(pool) << pool.error().message();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // t is captured by value because the loop changes it while threads are already running; the
    // pool and the failure count are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The lease lasts for one round of the loop, so the 12 threads hand 3 connections around
        // for 240 statements.
        auto conn = (*pool)->Acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        // The numbers differ between all threads and rounds, so an answer meant for another
        // statement would show: thread 3 in round 7 sends 307 and must read 308.
        auto r = (*conn)->Query("SELECT ? + 1", {int64_t{t * 100 + i}});
        if (!r || *r->rows[0].Int64(0) != t * 100 + i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE((*pool)->GetStats().open, 3);
}

TEST(ConnectionPool, ClosedPoolAnswersWithItsError) {
  auto pool = ConnectionPool::Open(ServerOptions(), {});
  ASSERT_TRUE(pool);
  auto leased = (*pool)->Acquire();
  ASSERT_TRUE(leased);
  (*pool)->Close();
  auto after = (*pool)->Acquire();
  ASSERT_FALSE(after);
  // Compared as the error object itself, not by its text, since callers are meant to recognise
  // this error.
  EXPECT_TRUE(after.error() == ErrDatabaseClosed);
  // A lease that outlives the close is closed when it comes back.
  leased = PooledConnection();
  // Close subtracted just the idle connections, of which there were none, so open was still 1
  // until the lease came back and giveBack took it to 0.
  EXPECT_EQ((*pool)->GetStats().open, 0);
}

// A row read leases a connection only while the statement runs, so slow
// decoding never keeps another task waiting for one.
TEST(ConnectionPool, RowReadsDecodeAfterTheConnectionIsBack) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(1, std::chrono::milliseconds(200)));
  ASSERT_TRUE(pool) << pool.error().message();
  auto decode = [&](const SqlRow& r) -> Result<int64_t> {
    // The pool has one connection, so idle is 1 only if the lease has ended by the time a row is
    // decoded. GetStats also takes the pool's mutex, so decoding with that mutex held would hang
    // here.
    EXPECT_EQ((*pool)->GetStats().idle, 1);
    return r.Int64(0);
  };
  auto all = (*pool)->QueryRows("SELECT 1 UNION ALL SELECT ?", {int64_t{2}}, decode);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<int64_t>{1, 2}));
  // QueryOne decodes the first row and ignores the second; finding more than one row is not an
  // error.
  auto first = (*pool)->QueryOne("SELECT 3 UNION ALL SELECT 4", {}, decode);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 3);
}

TEST(ConnectionPool, RowReadsReportNoRowsUndecodableRowsAndAClosedPool) {
  auto pool = ConnectionPool::Open(ServerOptions(), {});
  ASSERT_TRUE(pool) << pool.error().message();
  auto number = [](const SqlRow& r) { return r.Int64(0); };
  const char* nothing = "SELECT 1 FROM DUAL WHERE 1 = 0";

  auto none = (*pool)->QueryRows(nothing, {}, number);
  ASSERT_TRUE(none) << none.error().message();
  // No rows is a normal answer for QueryRows, an empty vector, but an error for QueryOne, which
  // has no record to return.
  EXPECT_TRUE(none->empty());
  auto noRow = (*pool)->QueryOne(nothing, {}, number);
  ASSERT_FALSE(noRow);
  EXPECT_TRUE(is(noRow.error(), ErrNoRows));

  // The union with 'x' makes the column text, so 1 still decodes and the second row fails. The
  // whole read then returns the error, without the record already decoded.
  auto bad = (*pool)->QueryRows("SELECT 1 UNION ALL SELECT 'x'", {}, number);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("converting \"x\" to int64"));

  (*pool)->Close();
  auto closed = (*pool)->QueryOne("SELECT 1", {}, number);
  ASSERT_FALSE(closed);
  // The refusal from Acquire passes unchanged through Query and the row readers, so callers can
  // test for it at any of these levels.
  EXPECT_TRUE(is(closed.error(), ErrDatabaseClosed));
  EXPECT_TRUE(is((*pool)->Exec("DO 1").error(), ErrDatabaseClosed));
}

TEST(ConnectionPool, ABrokenConnectionIsReplaced) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(1, std::chrono::milliseconds(2000)));
  ASSERT_TRUE(pool);
  auto killer = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(killer);
  {
    // The inner scope ends the lease. By then the failed statement has marked the connection
    // broken, so giveBack drops it and open_ falls from 1 to 0.
    auto conn = (*pool)->Acquire();
    ASSERT_TRUE(conn);
    auto id = (*conn)->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    ASSERT_TRUE(
        (*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(*id->rows[0].Int64(0))));
    auto r = (*conn)->Query("SELECT 1");
    ASSERT_FALSE(r);  // the caller sees the lost link once
  }
  // With a bound of 1 this works only because the dropped connection freed its slot; otherwise it
  // would wait 2 seconds and fail.
  auto fresh = (*pool)->Acquire();
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto r = (*fresh)->Query("SELECT 1");
  ASSERT_TRUE(r) << r.error().message();
}

TEST(ConnectionPool, AnIdleConnectionKilledMeanwhileIsCheckedBeforeReuse) {
  PoolOptions o = smallPool(1, std::chrono::milliseconds(2000));
  // With a limit of zero any idle time is long enough, so each connection taken from the idle list
  // is pinged first.
  o.checkAfterIdle = std::chrono::seconds(0);
  auto pool = ConnectionPool::Open(ServerOptions(), o);
  ASSERT_TRUE(pool);
  auto killer = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(killer);
  int64_t first = 0;
  {
    auto conn = (*pool)->Acquire();
    ASSERT_TRUE(conn);
    first = *(*conn)->Query("SELECT CONNECTION_ID()")->rows[0].Int64(0);
  }
  // The session is killed while it lies idle, so no statement has marked it broken and the ping in
  // Acquire has to find out.
  ASSERT_TRUE((*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(first)));
  auto conn = (*pool)->Acquire();
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = (*conn)->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(r) << r.error().message();
  // A different id proves that the dead session was replaced inside Acquire, without the caller
  // seeing an error.
  EXPECT_NE(*r->rows[0].Int64(0), first);
}

// Health: a failed statement makes the pool unusable until one succeeds; an
// idle connection that the server let go shows before any statement runs
// into it; each start of a failure counts once.
TEST(ConnectionPool, HealthFollowsStatementsAndIdleLinks) {
  auto pool = ConnectionPool::Open(ServerOptions(), smallPool(1, std::chrono::milliseconds(2000)));
  ASSERT_TRUE(pool);
  auto killer = MariaDbConnection::Open(ServerOptions());
  ASSERT_TRUE(killer);
  auto health = [&] { return (*pool)->Health(); };
  EXPECT_TRUE(health().usable);
  EXPECT_EQ(health().failures, 0u);

  // The server rejects the misspelt statement but the link stays up, so this failure comes from
  // the statement's outcome alone. Two in a row count as one start of failure.
  EXPECT_FALSE((*pool)->Exec("SELEKT 1"));
  EXPECT_FALSE((*pool)->Exec("SELEKT 2"));
  EXPECT_FALSE(health().usable);
  EXPECT_EQ(health().failures, 1u);
  // A success clears the failing state but not the count, which only grows.
  ASSERT_TRUE((*pool)->Query("SELECT 1"));
  EXPECT_TRUE(health().usable);
  EXPECT_EQ(health().failures, 1u);

  // The pool holds a single connection, so this id belongs to the one that lies idle when the kill
  // arrives.
  auto id = (*pool)->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  ASSERT_TRUE((*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(*id->rows[0].Int64(0))));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kill reaches the socket a little later, so Health is asked again until it notices, for at
  // most 5 seconds.
  while (health().usable && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(health().usable);
  // The count went from 1 to 2 and stays there however often Health is called, because a pool
  // already failing is answered before the sockets are looked at.
  EXPECT_EQ(health().failures, 2u);

  // The statement that meets the dead link fails; the one after it, on a
  // fresh connection, makes the pool usable again.
  bool answered = false;
  // Two attempts are enough: the connection has been idle for less than 30 seconds and is not
  // pinged, so the first may fail on the dead link and drop it, and the second opens a new one.
  for (int attempt = 0; attempt < 2 && !answered; ++attempt)
    answered = (*pool)->Query("SELECT 1").has_value();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(health().usable);
  EXPECT_EQ(health().failures, 2u);

  (*pool)->Close();
  EXPECT_FALSE(health().usable);
}

// Any one of several idle connections that the server let go makes the
// pool unusable, wherever it sits among them.
TEST(ConnectionPool, HealthSeesALostLinkAmongSeveralIdleOnes) {
  for (int victim = 0; victim < 3; ++victim) {
    SCOPED_TRACE(victim);
    auto pool =
        ConnectionPool::Open(ServerOptions(), smallPool(3, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(pool);
    auto killer = MariaDbConnection::Open(ServerOptions());
    ASSERT_TRUE(killer);
    std::vector<int64_t> ids;
    {
      // The three leases are held together to force three sessions; giving each back before the
      // next Acquire would return the same connection every time.
      std::vector<PooledConnection> leased;
      for (int i = 0; i < 3; ++i) {
        auto conn = (*pool)->Acquire();
        ASSERT_TRUE(conn) << conn.error().message();
        ids.push_back(*(*conn)->Query("SELECT CONNECTION_ID()")->rows[0].Int64(0));
        leased.push_back(std::move(*conn));
      }
    }
    // All three must lie idle before the kill, since Health looks at idle sockets and not at
    // leased ones.
    ASSERT_EQ((*pool)->GetStats().idle, 3);
    EXPECT_TRUE((*pool)->Health().usable);
    ASSERT_TRUE((*killer)->ExecuteScript("KILL CONNECTION " + std::to_string(ids[victim])));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((*pool)->Health().usable && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE((*pool)->Health().usable);
    // One lost link is one failure, although the wait above may have called Health many times.
    EXPECT_EQ((*pool)->Health().failures, 1u);
  }
}

TEST(ConnectionPool, ConnectionsGivenBackAreKeptUpToTheIdleBound) {
  // kept is the effective idle bound: maxOpen when maxIdle is unset, otherwise maxIdle limited to
  // the range 0 to maxOpen, so 10 with maxOpen 2 keeps 2.
  struct Case {
    const char* name;
    int maxOpen;
    std::optional<int> maxIdle;
    int kept;
  } cases[] = {
      {"default keeps every connection", 6, std::nullopt, 6},
      {"a smaller idle bound closes the rest", 4, 1, 1},
      {"no idle connections", 3, 0, 0},
      {"an idle bound above the open bound", 2, 10, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PoolOptions o;
    o.maxOpen = tc.maxOpen;
    o.maxIdle = tc.maxIdle;
    auto pool = ConnectionPool::Open(ServerOptions(), o);
    ASSERT_TRUE(pool) << pool.error().message();
    std::set<int64_t> firstIds;
    {
      // Holding maxOpen leases at once opens as many sessions as allowed; all of them come back
      // when the vector is destroyed.
      std::vector<PooledConnection> leased;
      for (int i = 0; i < tc.maxOpen; ++i) {
        auto conn = (*pool)->Acquire();
        ASSERT_TRUE(conn) << conn.error().message();
        firstIds.insert(*(*conn)->Query("SELECT CONNECTION_ID()")->rows[0].Int64(0));
        leased.push_back(std::move(*conn));
      }
    }
    auto stats = (*pool)->GetStats();
    EXPECT_EQ(stats.idle, tc.kept);
    // open equals idle here, which shows that connections above the bound gave up their slots as
    // well as leaving the list.
    EXPECT_EQ(stats.open, tc.kept);

    // The kept connections are the ones reused: no new session is opened
    // while they last.
    std::vector<PooledConnection> again;
    int reused = 0;
    for (int i = 0; i < tc.maxOpen; ++i) {
      auto conn = (*pool)->Acquire();
      ASSERT_TRUE(conn) << conn.error().message();
      // Idle connections are taken before new ones are opened, so the kept ids turn up again and
      // the rest are new: with maxOpen 4 and maxIdle 1, one is reused and three are opened.
      if (firstIds.count(*(*conn)->Query("SELECT CONNECTION_ID()")->rows[0].Int64(0))) ++reused;
      again.push_back(std::move(*conn));
    }
    EXPECT_EQ(reused, tc.kept);
  }
}

TEST(ConnectionPool, WithDefaultsEveryConnectionOpenedUnderLoadStaysOpen) {
  // Built without smallPool, which sets maxIdle itself and would hide what an unset value does.
  PoolOptions defaults;
  auto pool = ConnectionPool::Open(ServerOptions(), defaults);
  ASSERT_TRUE(pool) << pool.error().message();
  {
    // As many tasks at once as the pool allows connections.
    std::vector<PooledConnection> leased;
    for (int i = 0; i < defaults.maxOpen; ++i) {
      auto conn = (*pool)->Acquire();
      ASSERT_TRUE(conn) << conn.error().message();
      leased.push_back(std::move(*conn));
    }
  }
  auto stats = (*pool)->GetStats();
  // With the default of 8 open connections, all 8 stay idle after the burst and none has to be
  // opened again for the next one.
  EXPECT_EQ(stats.idle, defaults.maxOpen);
  EXPECT_EQ(stats.open, defaults.maxOpen);
}

}  // namespace
}  // namespace zorian::storage
