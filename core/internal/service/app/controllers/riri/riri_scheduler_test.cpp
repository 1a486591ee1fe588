/*
 * Drives the scheduler with its real workers and an HTTP client against a fake RIRI, while time
 * stands still until a test moves it. The usual round is: WaitForDeadline until the worker waits
 * for the expected time, Advance the clock to it, WaitForFrames until the fake has the post, then
 * WaitForDeadline for the next one. Keeping to that order matters, because a clock moved before
 * the worker has set its deadline shifts the later ones. The deadline also serves as evidence, as
 * it shows which interval a worker uses without any frame being posted.
 */
#include "core/internal/service/app/controllers/riri/riri_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/internal/service/app/controllers/riri/riri_test_support.h"
#include "test/fakes/riri/fake_riri.h"
#include "test/support/captured_log.h"

namespace zorian::service::riri {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualRIRIClock;
using zorian::testing::FakeRIRI;

const ZoneOffset kUTC = [](const Time&) { return 0; };

// The password is derived from the user name to match the accounts that the fixture adds. A name
// without an account there, such as "unknown-user", makes the login fail.
model::ControllerRIRISettings settings(int32_t buildingID, int32_t interval,
                                       const std::string& user = "meter-user") {
  return {
      .Username = user, .Password = "pw-" + user, .BuildingID = buildingID, .Interval = interval};
}

nlohmann::ordered_json frameJSON(const FakeRIRI::Frame& frame) {
  return nlohmann::ordered_json::parse(frame.body);
}

class RIRISchedulerTest : public ::testing::Test {
 protected:
  RIRISchedulerTest()
      : http_(httpclient::NewClient({.timeout = 5s, .connectTimeout = 1s})),
        client_(*http_, fake_.URL(), kUTC),
        scheduler_(std::make_unique<RIRIScheduler>(client_, clock_)) {
    fake_.AddAccount("meter-user", "pw-meter-user");
    fake_.AddAccount("other-user", "pw-other-user");
  }

  // Declared first and so destroyed last: it still captures what the workers log while the
  // scheduler shuts down.
  zorian::testing::CapturedLog log_;
  FakeRIRI fake_;
  std::unique_ptr<httpclient::Client> http_;
  RIRIClientImpl client_;
  ManualRIRIClock clock_;
  // Has to stay the last member. Members are destroyed in reverse order, so the scheduler's
  // destructor joins the workers while the client, the clock and the fake they use still exist.
  std::unique_ptr<RIRIScheduler> scheduler_;
};

TEST_F(RIRISchedulerTest, OperationsOnUnknownControllersFail) {
  auto updated = scheduler_->UpdateControllerConfig(9, settings(1, 60));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), "RIRI controller 9 not spawned");
  auto removed = scheduler_->RemoveController(9);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "RIRI controller 9 does not exist");
  auto set = scheduler_->SetValue(9, "tempOutside", 1.0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "RIRI controller 9 does not exist");
  // The debug line is written before the lookup, so it appears for an unknown ID as well.
  EXPECT_EQ(log_.Count("riri set value: 9 tempOutside 1"), 1);
}

TEST_F(RIRISchedulerTest, SecondSpawnOfOneIDIsRefused) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 60)).has_value());
  EXPECT_EQ(log_.Count("spawned RIRI controller scheduler: 5"), 1);
  // Building and interval differ from the first spawn, so a replaced worker would wait for 30 s
  // instead of the 60 s checked below.
  auto again = scheduler_->SpawnController(5, settings(2, 30));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "RIRI controller 5 already spawned");
  // The first worker keeps its settings.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
}

TEST_F(RIRISchedulerTest, WorkerPostsAtItsInterval) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(12, 60)).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  // One second short of the interval: the worker must still be waiting for the same deadline, with
  // nothing posted.
  clock_.Advance(59s);
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  EXPECT_TRUE(fake_.Frames().empty());

  clock_.Advance(1s);
  ASSERT_TRUE(fake_.WaitForFrames(1));
  // Counted again from the end of the post.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 120s));
  auto first = frameJSON(fake_.Frames()[0]);
  EXPECT_EQ(first["date"], "2024-01-02T10:01:00Z");
  EXPECT_EQ(first["buildingId"], 12);
  EXPECT_EQ(fake_.Frames()[0].account, "meter-user");

  // A frame goes out at every interval, changed or not.
  clock_.Advance(60s);
  ASSERT_TRUE(fake_.WaitForFrames(2));
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 180s));
  EXPECT_EQ(frameJSON(fake_.Frames()[1])["date"], "2024-01-02T10:02:00Z");
  // Each post logs in anew, so two frames mean two logins.
  EXPECT_EQ(fake_.Logins(), 2u);
}

TEST_F(RIRISchedulerTest, NewSettingsArePostedWithAtOnce) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 60)).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  clock_.Advance(20s);
  // Moving the clock alone does not move the deadline: 20 s in, the worker still waits for second
  // 60.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));

  // Takes effect at second 20, so the frame goes out then, and with the new interval of 10 s the
  // next is due at second 30 and not at 60.
  ASSERT_TRUE(scheduler_->UpdateControllerConfig(5, settings(2, 10, "other-user")).has_value());
  ASSERT_TRUE(fake_.WaitForFrames(1));
  EXPECT_EQ(frameJSON(fake_.Frames()[0])["buildingId"], 2);
  EXPECT_EQ(fake_.Frames()[0].account, "other-user");
  // The new interval runs from that post.
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 30s));
  clock_.Advance(10s);
  ASSERT_TRUE(fake_.WaitForFrames(2));
  EXPECT_EQ(frameJSON(fake_.Frames()[1])["date"], "2024-01-02T10:00:30Z");
}

TEST_F(RIRISchedulerTest, RemovedControllerPostsNothingMore) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 60)).has_value());
  ASSERT_TRUE(scheduler_->SetValue(5, "tempOutside", 3.0).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  clock_.Advance(60s);
  ASSERT_TRUE(fake_.WaitForFrames(1));
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 120s));
  ASSERT_TRUE(scheduler_->RemoveController(5).has_value());

  // Another controller's frames go on past the removed one's intervals.
  ASSERT_TRUE(scheduler_->SpawnController(6, settings(2, 90)).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 150s));
  clock_.Advance(90s);
  ASSERT_TRUE(fake_.WaitForFrames(2));
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 240s));
  // Jumps from second 150 to 3750, over many intervals, and yields a single frame: missed
  // intervals are not made up for. The next deadline is 90 s after that post, at 3840, which is 1
  // h and 240 s.
  clock_.Advance(1h);
  ASSERT_TRUE(fake_.WaitForFrames(3));
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 1h + 240s));
  auto frames = fake_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frameJSON(frames[0])["buildingId"], 1);
  EXPECT_EQ(frameJSON(frames[1])["buildingId"], 2);
  EXPECT_EQ(frameJSON(frames[2])["buildingId"], 2);

  auto set = scheduler_->SetValue(5, "tempOutside", 1.0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "RIRI controller 5 does not exist");
  auto removed = scheduler_->RemoveController(5);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "RIRI controller 5 does not exist");
  auto updated = scheduler_->UpdateControllerConfig(5, settings(1, 60));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), "RIRI controller 5 not spawned");

  // The ID is free again, with an empty dataframe.
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(3, 60)).has_value());
  // New settings trigger a post at once, which shows the dataframe of the new worker without
  // waiting for its interval.
  ASSERT_TRUE(scheduler_->UpdateControllerConfig(5, settings(3, 60)).has_value());
  ASSERT_TRUE(fake_.WaitForFrames(4));
  auto respawned = frameJSON(fake_.Frames()[3]);
  EXPECT_EQ(respawned["buildingId"], 3);
  EXPECT_FALSE(respawned.contains("tempOutside"));
}

// Stores good values first and refused ones after them, then looks at two posts in a row: a
// refused value must not disturb a stored one, and posting must not clear the dataframe.
TEST_F(RIRISchedulerTest, ValuesAreCarriedInEveryFrame) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 60)).has_value());
  struct Step {
    const char* name;
    Dynamic value;
  } steps[] = {
      {"tempOutside", 21.5},
      {"temperatureReadings[3]", 20.0},
      {"temperatureReadings[3]", 22.0},
      {"temperatureReadings[4]", int32_t{19}},
      {"windDirection", int32_t{270}},
  };
  for (const auto& step : steps) ASSERT_TRUE(scheduler_->SetValue(5, step.name, step.value));

  struct Refused {
    const char* name;
    Dynamic value;
    const char* error;
  } refused[] = {
      {"foo", 1.0, "not an list reading (foo)"},
      {"foo[2]", 1.0, "invalid value name: foo[2]"},
      {"temperatureReadings[x]", 1.0, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"tempOutside", std::nan(""), "value NaN for tempOutside is not a finite number"},
      {"tempOutside", "hot", "value hot for tempOutside is not a finite number"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto set = scheduler_->SetValue(5, r.name, r.value);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), r.error);
  }

  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  for (int post = 1; post <= 2; ++post) {
    SCOPED_TRACE(post);
    clock_.Advance(60s);
    ASSERT_TRUE(fake_.WaitForFrames(post));
    // The next deadline is counted from the end of a post, so once it is set the exchange is over
    // and the recorded status can be read. Post 1 goes out at second 60 and leads to 120, post 2
    // to 180.
    ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + (post + 1) * 60s));
    auto frame = frameJSON(fake_.Frames().back());
    EXPECT_EQ(fake_.Frames().back().status, 201);
    EXPECT_EQ(frame["tempOutside"], 21.5);
    EXPECT_EQ(frame["windDirection"], "270");
    EXPECT_EQ(frame["temperatureReadings"].dump(),
              "[{\"meterId\":3,\"value\":22},{\"meterId\":4,\"value\":19}]");
    EXPECT_TRUE(frame["carbDioxReadings"].is_null());
  }
  EXPECT_EQ(log_.Count("cannot send dataframe"), 0);
}

// Zero and negative intervals both fall back to 60 s with a logged notice. The clock moves by only
// 2 s in the whole test, so no frame may be posted.
TEST_F(RIRISchedulerTest, IntervalBelowOneSecondPostsEveryMinute) {
  struct Case {
    int32_t controllerID;
    int32_t interval;
  } cases[] = {{5, 0}, {6, -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // A new time, so that only this worker's wait counts.
    clock_.Advance(1s);
    ASSERT_TRUE(scheduler_->SpawnController(c.controllerID, settings(1, c.interval)).has_value());
    ASSERT_TRUE(clock_.WaitForDeadline(clock_.Now() + 60s));
    EXPECT_EQ(log_.Count("RIRI controller " + std::to_string(c.controllerID) + ": interval of " +
                         std::to_string(c.interval) + " s is below 1 s, posting every 60 s"),
              1);
    ASSERT_TRUE(scheduler_->RemoveController(c.controllerID).has_value());
  }
  EXPECT_TRUE(fake_.Frames().empty());
}

TEST_F(RIRISchedulerTest, FailedPostsAreLoggedAndTheWorkerKeepsItsInterval) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(12, 60)).has_value());
  ASSERT_TRUE(scheduler_->SpawnController(6, settings(13, 3600, "unknown-user")).has_value());
  // Makes controller 6 post at once instead of after its hour. Its login fails before a frame is
  // sent, so it adds nothing to the frames counted below.
  ASSERT_TRUE(scheduler_->UpdateControllerConfig(6, settings(13, 3600, "unknown-user")));
  ASSERT_TRUE(
      log_.WaitFor("cannot send dataframe to RIRI controller (building ID: 13): "
                   "cannot create RIRI token: controller authorization error"));
  // Removed before the rounds begin, so the deadlines waited for below belong to controller 5
  // alone.
  ASSERT_TRUE(scheduler_->RemoveController(6).has_value());

  struct Case {
    FakeRIRI::Fault fault;
    const char* logged;
  } cases[] = {
      {FakeRIRI::Fault::ServerError,
       "cannot send dataframe to RIRI controller (building ID: 12): response not OK: 500 Internal "
       "Server Error"},
      {FakeRIRI::Fault::Garbage,
       "cannot send dataframe to RIRI controller (building ID: 12): cannot decode response: "},
      {FakeRIRI::Fault::InvalidDate,
       "cannot send dataframe to RIRI controller (building ID: 12): cannot decode response: json: "
       "answer.date: parsing time \"yesterday at noon\""},
      {FakeRIRI::Fault::None, nullptr},
  };
  size_t frames = 0;
  auto deadline = clock_.Start() + 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "no fault");
    // Set while the worker is still waiting, so the fault is in place before the clock lets the
    // post go out.
    fake_.FailFrames(c.fault);
    ASSERT_TRUE(clock_.WaitForDeadline(deadline));
    clock_.Advance(deadline - clock_.Now());
    deadline += 60s;
    // The fake records a frame even when it answers with an error, so the count rises in each
    // round, failed or not.
    ASSERT_TRUE(fake_.WaitForFrames(++frames));
    // A deadline 60 s on shows that the worker went back to waiting after the failure, and that
    // its error has been logged by the time the log is read.
    ASSERT_TRUE(clock_.WaitForDeadline(deadline));
    if (c.logged) {
      EXPECT_EQ(log_.Count(c.logged), 1) << log_.Text();
    }
  }
  EXPECT_EQ(fake_.Frames().back().status, 201);
  // A failed frame is not sent again.
  EXPECT_EQ(fake_.Frames().size(), 4u);
}

TEST_F(RIRISchedulerTest, HandOverWaitsForThePostInProgress) {
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 60)).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Start() + 60s));
  fake_.FailFrames(FakeRIRI::Fault::NoAnswer);
  clock_.Advance(60s);
  ASSERT_TRUE(fake_.WaitForFrames(1));  // held by the fake

  // Runs on its own thread because the call blocks until the worker takes the settings, and the
  // worker is stuck in its post.
  auto update = std::async(std::launch::async,
                           [&] { return scheduler_->UpdateControllerConfig(5, settings(2, 60)); });
  // These 200 ms are real time, since the manual clock has no part in this wait. A timeout here is
  // the expected result: the hand-over is still pending.
  EXPECT_EQ(update.wait_for(200ms), std::future_status::timeout);
  // Other controllers go on meanwhile.
  ASSERT_TRUE(scheduler_->SetValue(5, "pm10", 4.0).has_value());
  ASSERT_TRUE(scheduler_->SpawnController(6, settings(3, 60)).has_value());

  // The fault is cleared before the held post is released; otherwise the post that the new
  // settings trigger would be held as well.
  fake_.FailFrames(FakeRIRI::Fault::None);
  fake_.Release();
  ASSERT_TRUE(update.get().has_value());
  ASSERT_TRUE(fake_.WaitForFrames(2));
  auto frame = frameJSON(fake_.Frames()[1]);
  EXPECT_EQ(frame["buildingId"], 2);
  // Stored while the first post was still held, so writing a value does not wait for the worker,
  // and the next frame carries it.
  EXPECT_EQ(frame["pm10"], 4);
}

TEST_F(RIRISchedulerTest, StopEndsEveryWorker) {
  for (int32_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(scheduler_->SpawnController(id, settings(id, 60)).has_value());
  scheduler_->Stop();
  // An hour is sixty intervals for these workers, so one that had survived the stop would have a
  // post due.
  clock_.Advance(1h);
  auto spawned = scheduler_->SpawnController(4, settings(4, 60));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().message(), "RIRI scheduler is stopped, controller 4 not spawned");
  EXPECT_EQ(scheduler_->RemoveController(1).error().message(), "RIRI controller 1 does not exist");
  // The destructor stops a second time, now with no workers left, before the frames are looked at.
  scheduler_.reset();
  EXPECT_TRUE(fake_.Frames().empty());
}

TEST_F(RIRISchedulerTest, ConcurrentValuesLeaveEveryFrameWhole) {
  // Switches off the debug line in SetValue, which would otherwise be written 48,000 times: 8
  // writers, 3000 rounds, 2 values each.
  log::SetLevel(log::Level::Info);
  ASSERT_TRUE(scheduler_->SpawnController(5, settings(1, 1)).has_value());
  // One writer per meter and per scalar, each counting up: a frame copied
  // whole sees each writer's scalar equal to its reading or one ahead.
  const std::vector<std::string> scalars = {"windMax",  "windAvg",         "radiation",
                                            "pressure", "humidity",        "lightingOutside",
                                            "pm10",     "electricityMain1"};
  constexpr int kCount = 3000;
  std::atomic<int> running{static_cast<int>(scalars.size())};
  std::vector<std::thread> writers;
  for (size_t w = 0; w < scalars.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int k = 1; k <= kCount; ++k) {
        // The scalar has to be written before the reading. A frame copied between the two calls
        // then shows, for example, 5 and 4, and one copied after both shows 5 and 5; with the
        // order turned round the check below would fail.
        EXPECT_TRUE(scheduler_->SetValue(5, scalars[w], k).has_value());
        EXPECT_TRUE(scheduler_->SetValue(5, "temperatureReadings[" + std::to_string(w) + "]", k)
                        .has_value());
      }
      --running;
    });
  }
  auto due = clock_.Start() + 1s;
  // This thread moves the clock for as long as a writer runs, so frames are copied in the midst of
  // the writes. Each round lets one interval pass and waits for the worker to be ready again.
  while (running > 0) {
    ASSERT_TRUE(clock_.WaitForDeadline(due));
    clock_.Advance(1s);
    due += 1s;
  }
  for (auto& writer : writers) writer.join();
  // Forces one more post after the last write, so the final frame has to carry the end value of
  // every writer.
  ASSERT_TRUE(scheduler_->UpdateControllerConfig(5, settings(1, 1)).has_value());
  ASSERT_TRUE(clock_.WaitForDeadline(clock_.Now() + 1s));

  auto frames = fake_.Frames();
  ASSERT_GE(frames.size(), 2u);
  std::map<std::string, double> last;
  for (const auto& recorded : frames) {
    ASSERT_EQ(recorded.status, 201) << recorded.body;
    auto frame = frameJSON(recorded);
    std::map<int64_t, double> readings;
    if (!frame["temperatureReadings"].is_null()) {
      for (const auto& reading : frame["temperatureReadings"]) {
        int64_t meter = reading["meterId"].get<int64_t>();
        // Would fail if two writes for one meter had each appended a reading.
        EXPECT_EQ(readings.count(meter), 0u) << "meter " << meter << " twice: " << recorded.body;
        readings[meter] = reading["value"].get<double>();
      }
    }
    for (size_t w = 0; w < scalars.size(); ++w) {
      // A missing scalar counts as 0, since its writer had not stored anything when the frame was
      // copied. The same goes for a missing reading.
      double scalar = frame.contains(scalars[w]) ? frame[scalars[w]].get<double>() : 0;
      double reading = readings.count(w) ? readings[w] : 0;
      EXPECT_TRUE(scalar == reading || scalar == reading + 1) << recorded.body;
      // Frames are read in the order in which the fake recorded them, and each writer only counts
      // up, so a smaller number would mean that an older state was posted later. The map starts
      // each scalar at 0.
      EXPECT_GE(scalar, last[scalars[w]]) << "went back: " << recorded.body;
      last[scalars[w]] = scalar;
    }
  }
  auto final = frameJSON(frames.back());
  for (const auto& scalar : scalars) EXPECT_EQ(final[scalar], kCount);
}

}  // namespace
}  // namespace zorian::service::riri
