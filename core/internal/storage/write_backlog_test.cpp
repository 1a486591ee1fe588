// WriteBacklog against a scripted server: what is sent, in which order and
// batches, what is dropped when it is full, and what a stop still writes.

#include "core/internal/storage/write_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorian::storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server side of the backlog's writes: records every attempt and answers
// from a script whose last answer repeats; while held, attempts wait.
class ScriptedServer {
 public:
  struct Attempt {
    // The limit is kept so that tests can tell sends made during a stop from ordinary ones.
    std::string lines;
    std::optional<std::chrono::milliseconds> timeLimit;
    WriteOutcome outcome;
  };

  // The script must hold at least one answer, because Send takes size() - 1 as its last index.
  explicit ScriptedServer(std::vector<WriteOutcome> script = {WriteOutcome::Written})
      : script_(std::move(script)) {}

  WriteAttempt Send(const std::string& lines, std::optional<std::chrono::milliseconds> timeLimit) {
    std::unique_lock lock(mu_);
    // Raised and signalled before the wait below, so WaitUntilSending can notice a send that Hold
    // is blocking.
    ++sending_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --sending_;
    // The answer is picked by the number of attempts recorded so far. With {Unavailable, Written},
    // attempt 0 gets Unavailable, and attempt 1 and those after it get Written.
    const WriteOutcome outcome = script_[std::min(attempts_.size(), script_.size() - 1)];
    attempts_.push_back({lines, timeLimit, outcome});
    changed_.notify_all();
    if (outcome == WriteOutcome::Written) return {outcome, std::nullopt};
    return {outcome, Error(outcome == WriteOutcome::Refused ? "400 Bad Request: refused"
                                                            : "connection refused")};
  }

  void Hold() { set(true); }
  void Release() { set(false); }

  // Waits (bounded) until the backlog is inside a send, its batch made.
  bool WaitUntilSending() {
    // Dependable only after Hold: a send that is not held raises and lowers sending_ under one
    // lock, and this wait could miss it.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return sending_ > 0; });
  }
  // Waits (bounded) until `n` attempts were answered.
  bool WaitForAttempts(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return attempts_.size() >= n; });
  }
  // Counts points, not attempts. The answer is recorded before Send returns to the writer, so the
  // backlog's Size may still include these points when this wait ends.
  bool WaitForWritten(size_t points) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return writtenPointsLocked() >= points; });
  }

  std::vector<Attempt> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<std::string> Bodies(WriteOutcome outcome) {
    // Works on the copy from Attempts, so the lock is not held while the bodies are collected.
    std::vector<std::string> out;
    for (const auto& a : Attempts())
      if (a.outcome == outcome) out.push_back(a.lines);
    return out;
  }

 private:
  void set(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  size_t writtenPointsLocked() const {
    size_t n = 0;
    for (const auto& a : attempts_)
      if (a.outcome == WriteOutcome::Written)
        n += 1 + std::count(a.lines.begin(), a.lines.end(), '\n');
    return n;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WriteOutcome> script_;
  std::vector<Attempt> attempts_;
  bool held_ = false;
  int sending_ = 0;
};

// What the backlog reported.
struct Reports {
  // onDropped runs on the appending thread and onDrained on the writer thread, while the test
  // reads both counts; hence the atomics here and the mutex for the vector.
  std::atomic<size_t> dropped{0};
  std::atomic<uint64_t> drained{0};
  std::mutex mu;
  std::vector<std::string> refused;
};

// The lambdas hold references, so the server and the reports must outlive the backlog. The tests
// declare them first, which makes the backlog's destructor join the writer before either is
// destroyed.
WriteBacklog::Callbacks callbacks(ScriptedServer& server, Reports& reports) {
  return {.send =
              [&server](const std::string& lines, std::optional<std::chrono::milliseconds> limit) {
                return server.Send(lines, limit);
              },
          .onRefused =
              [&reports](const Error& err) {
                std::lock_guard lock(reports.mu);
                reports.refused.push_back(err.message());
              },
          .onDropped = [&reports](size_t n) { reports.dropped += n; },
          .onDrained = [&reports](uint64_t n) { reports.drained += n; }};
}

// Ten bytes each: "point-0001".
std::string line(int i) {
  char text[16];
  // The padding keeps each line at ten bytes for numbers from 0 to 9999; the byte limits in the
  // tests below are worked out from that length.
  std::snprintf(text, sizeof text, "point-%04d", i);
  return text;
}

// Both ends are included and the join matches the writer's own: lines(2, 3) is
// "point-0002\npoint-0003".
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : "\n") + line(i);
  return out;
}

TEST(WriteBacklog, EmptyBacklogLeavesThePointToTheCallerABusyOneKeepsItBehindTheOthers) {
  ScriptedServer server({WriteOutcome::Unavailable, WriteOutcome::Written});
  Reports reports;
  WriteBacklog backlog({.retryInterval = 10ms}, callbacks(server, reports));

  EXPECT_FALSE(backlog.AppendIfBusy(line(0)));
  EXPECT_EQ(backlog.Size(), 0u);

  server.Hold();
  backlog.Append(line(1));  // its own write was not taken
  ASSERT_TRUE(server.WaitUntilSending());
  EXPECT_EQ(backlog.Size(), 1u);
  EXPECT_TRUE(backlog.AppendIfBusy(line(2)));
  EXPECT_TRUE(backlog.AppendIfBusy(line(3)));
  server.Release();

  ASSERT_TRUE(server.WaitForWritten(3));
  const std::vector<std::string> expected{line(1), lines(2, 3)};
  EXPECT_EQ(server.Bodies(WriteOutcome::Written), expected);
  EXPECT_EQ(server.Bodies(WriteOutcome::Unavailable), std::vector<std::string>{line(1)});
  // Polls because the writer clears its batch only after the server has recorded the answer.
  for (int i = 0; i < 500 && backlog.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(backlog.Size(), 0u);
  EXPECT_FALSE(backlog.AppendIfBusy(line(4)));
  // onDrained runs after the writer has released its lock, so the report can come later than a
  // Size of 0. The three points arrive in one report, as the backlog was not empty between the two
  // written batches.
  for (int i = 0; i < 500 && reports.drained < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reports.drained, 3u);
  EXPECT_EQ(reports.dropped, 0u);
}

TEST(WriteBacklog, BatchesKeepTheArrivalOrderWithinTheirBounds) {
  struct Case {
    const char* name;
    size_t batchPoints;
    size_t batchBytes;
    std::vector<std::string> batches;  // after the first point, which is sent alone
  } cases[] = {
      {"by points", 3, 1 << 20, {lines(1, 3), lines(4, 6)}},
      {"by bytes", 100, 25, {lines(1, 2), lines(3, 4), lines(5, 6)}},
      {"a point larger than a batch goes alone",
       100,
       5,
       {line(1), line(2), line(3), line(4), line(5), line(6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Reports reports;
    WriteBacklog backlog({.batchPoints = c.batchPoints, .batchBytes = c.batchBytes},
                         callbacks(server, reports));
    // Point 0 is stuck in its send while the six others queue up, so how they are split depends on
    // the bounds alone and not on timing.
    server.Hold();
    backlog.Append(line(0));
    ASSERT_TRUE(server.WaitUntilSending());
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(backlog.AppendIfBusy(line(i)));
    server.Release();
    // Seven is point 0 plus the six queued behind it.
    ASSERT_TRUE(server.WaitForWritten(7));
    std::vector<std::string> expected{line(0)};
    expected.insert(expected.end(), c.batches.begin(), c.batches.end());
    EXPECT_EQ(server.Bodies(WriteOutcome::Written), expected);
  }
}

TEST(WriteBacklog, AFullBacklogDropsTheOldestWaitingPointsAndCountsThem) {
  // point 0 is being written when points 1-5 arrive.
  struct Case {
    const char* name;
    size_t maxPoints;
    size_t maxBytes;
    std::vector<std::string> written;
    size_t dropped;
  } cases[] = {
      {"room for three points", 3, 1 << 20, {line(0), lines(4, 5)}, 3},
      {"room for thirty bytes", 100, 30, {line(0), lines(4, 5)}, 3},
      {"both bounds, the tighter holds", 4, 30, {line(0), lines(4, 5)}, 3},
      {"no room beside the point being written", 100, 15, {line(0)}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Reports reports;
    WriteBacklog backlog({.maxPoints = c.maxPoints, .maxBytes = c.maxBytes},
                         callbacks(server, reports));
    server.Hold();
    backlog.Append(line(0));
    ASSERT_TRUE(server.WaitUntilSending());
    for (int i = 1; i <= 5; ++i) backlog.Append(line(i));
    EXPECT_LE(backlog.Size(), c.maxPoints);
    // Exact without waiting, because onDropped runs on this thread inside Append.
    EXPECT_EQ(reports.dropped, c.dropped);
    server.Release();
    size_t points = 0;
    for (const auto& w : c.written) points += 1 + std::count(w.begin(), w.end(), '\n');
    ASSERT_TRUE(server.WaitForWritten(points));
    // The join inside Stop also makes sure that no further send can change the bodies compared
    // next.
    EXPECT_EQ(backlog.Stop(), 0u);
    EXPECT_EQ(server.Bodies(WriteOutcome::Written), c.written);
  }
}

TEST(WriteBacklog, ABatchTheServerDidNotTakeIsSentAgainAfterThePauseOnly) {
  ScriptedServer server({WriteOutcome::Unavailable});
  Reports reports;
  const auto pause = 100ms;
  // The short flush limit keeps the destructor from spending the default five seconds on a server
  // that never takes anything.
  WriteBacklog backlog({.retryInterval = pause, .stopFlushLimit = 10ms},
                       callbacks(server, reports));
  server.Hold();
  const auto start = Clock::now();
  backlog.Append(line(0));
  ASSERT_TRUE(server.WaitUntilSending());
  server.Release();
  // A busy gateway keeps appending; that must not make the writer try more often.
  for (int i = 1; i <= 300; ++i) {
    EXPECT_TRUE(backlog.AppendIfBusy(line(i)));
    if (i % 50 == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(server.WaitForAttempts(3));
  const auto elapsed = Clock::now() - start;
  const auto attempts = server.Attempts();
  // One attempt comes at the start and at most one after each full pause; the extra one covers an
  // attempt made between reading the clock and copying the list. At 230 ms the bound is 2 + 2 = 4.
  EXPECT_LE(attempts.size(), 2 + static_cast<size_t>(elapsed / pause))
      << attempts.size() << " attempts";
  // The third attempt has two pauses of 100 ms before it.
  EXPECT_GE(elapsed, 2 * pause);
  for (const auto& a : attempts) EXPECT_EQ(a.lines, line(0));  // the same batch, unchanged
  EXPECT_EQ(reports.refused.size(), 0u);
  EXPECT_EQ(backlog.Size(), 301u);
}

TEST(WriteBacklog, ARefusedBatchIsReportedAndTheNextOneSent) {
  ScriptedServer server({WriteOutcome::Refused, WriteOutcome::Written});
  Reports reports;
  WriteBacklog backlog({.batchPoints = 1}, callbacks(server, reports));
  server.Hold();
  backlog.Append(line(0));
  ASSERT_TRUE(server.WaitUntilSending());
  EXPECT_TRUE(backlog.AppendIfBusy(line(1)));
  server.Release();
  ASSERT_TRUE(server.WaitForWritten(1));
  EXPECT_EQ(server.Bodies(WriteOutcome::Refused), std::vector<std::string>{line(0)});
  EXPECT_EQ(server.Bodies(WriteOutcome::Written), std::vector<std::string>{line(1)});
  // Stop joins the writer, so both its reports are complete when they are read below.
  EXPECT_EQ(backlog.Stop(), 0u);
  std::lock_guard lock(reports.mu);
  EXPECT_EQ(reports.refused, std::vector<std::string>{"400 Bad Request: refused"});
  EXPECT_EQ(reports.drained, 1u);
}

TEST(WriteBacklog, AStopWritesWhatIsHeldWithinItsLimit) {
  struct Case {
    const char* name;
    std::vector<WriteOutcome> script;
    size_t unwritten;
  } cases[] = {
      // The server answers again: the stop does not wait for the pause.
      {"the server takes them", {WriteOutcome::Unavailable, WriteOutcome::Written}, 0},
      {"the server stays away", {WriteOutcome::Unavailable}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Reports reports;
    const auto limit = 300ms;
    // With a pause of one hour, a second attempt within the test can come only from the stop.
    WriteBacklog backlog({.retryInterval = 1h, .stopFlushLimit = limit},
                         callbacks(server, reports));
    server.Hold();
    backlog.Append(line(0));
    ASSERT_TRUE(server.WaitUntilSending());
    EXPECT_TRUE(backlog.AppendIfBusy(line(1)));
    server.Release();
    ASSERT_TRUE(server.WaitForAttempts(1));

    const auto start = Clock::now();
    // When the server stays away, the writer tries once more at once and then waits out the 300
    // ms, because the next retry lies an hour ahead. Both points are left and counted.
    EXPECT_EQ(backlog.Stop(), c.unwritten);
    EXPECT_LT(Clock::now() - start, 30s);  // neither the hour's pause nor a hang
    EXPECT_EQ(backlog.Size(), 0u);
    auto attempts = server.Attempts();
    ASSERT_GE(attempts.size(), 2u);
    // Attempt 0 was sent before the stop and has no limit. Later ones carry the time left until
    // the deadline, which cannot exceed the full 300 ms.
    for (size_t i = 1; i < attempts.size(); ++i) {
      ASSERT_TRUE(attempts[i].timeLimit.has_value());
      EXPECT_LE(*attempts[i].timeLimit, limit);
    }
    EXPECT_FALSE(attempts[0].timeLimit.has_value());

    // Nothing is kept after the stop: a late point is dropped and counted.
    const size_t droppedBefore = reports.dropped;
    backlog.Append(line(9));
    // A stopped backlog reports the new point itself as the one dropped, on this thread, so the
    // count can be checked at once.
    EXPECT_EQ(reports.dropped, droppedBefore + 1);
    EXPECT_EQ(backlog.Size(), 0u);
  }
}

}  // namespace
}  // namespace zorian::storage
