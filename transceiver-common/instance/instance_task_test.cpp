/*
 * Drives a real InstanceTask through its inbox and compares the exact sequence of posts that comes
 * out. Results are pushed from the test's thread, the task handles them on its own thread, and
 * RecordingSink turns states and output values into lines of one list, so their relative order can
 * be checked too. Run waits for a requested number of lines or a timeout, pauses so that surplus
 * posts would show, and stops the task before the list is read.
 */
#include "transceiver-common/instance/instance_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace zorian::transceiver {
namespace {

using namespace std::chrono_literals;

// Everything the task posted, in order: "state 5 -1" or "value 5 name 3".
struct RecordingSink : InstanceSink {
  void PostState(int instanceID, DeviceState state) override {
    add(fmt::format("state {} {}", instanceID, state));
  }
  void PostOutputValue(OutputValue value) override {
    add(fmt::format("value {} {} {}", value.InstanceID, value.Name, FormatV(value.Value.Value)));
  }
  // Called on the task's thread while the test's thread may be waiting, so the list changes only
  // under the lock.
  void add(std::string line) {
    std::lock_guard lock(mu);
    posts.push_back(std::move(line));
    cv.notify_all();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mu);
    // The predicate also covers posts that arrived before the wait began. A timeout is not
    // reported here: the shorter list comes back and the caller's comparison shows what is
    // missing.
    cv.wait_for(lock, 3s, [&] { return posts.size() >= count; });
    return posts;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> posts;
};

DeviceOutputValue Output(std::vector<std::string> components, std::string code) {
  DeviceOutputValue o;
  o.Transform.Components = List<std::string>(std::move(components));
  o.Transform.TransformCode = std::move(code);
  return o;
}

// Error stays unset and State stays kDeviceStateOk, which is what marks the result as successful.
QueryResult Ok(std::string name, double value) {
  QueryResult r;
  r.Value = InputValue{5, std::move(name), Time::Now(), NewGenericValue(Dynamic(value))};
  return r;
}

// Without a name the failure forgets none of the input values used here and only reports its
// state; with a name the stored value goes as well.
QueryResult Failed(DeviceState state, std::string name = "") {
  QueryResult r;
  r.Error = Error("no answer");
  r.State = state;
  r.Value.Name = std::move(name);
  return r;
}

class InstanceTaskTest : public ::testing::Test {
 protected:
  // Feeds the results, then waits for `count` posts.
  std::vector<std::string> Run(Map<DeviceOutputValue> outputs, std::vector<QueryResult> results,
                               size_t count) {
    // Sixteen places hold the largest batch below, eight results, so Push drops nothing even when
    // the task has not started reading yet.
    auto inbox = std::make_shared<Backlog<QueryResult>>(16);
    InstanceTask task(5, std::move(outputs), inbox, sink_);
    task.Start();
    for (auto& r : results) inbox->Push(std::move(r));
    auto posts = sink_.WaitFor(count);
    std::this_thread::sleep_for(50ms);  // nothing more comes
    task.Stop();
    // Read without the lock: Stop has joined the task's thread, so no post can race with this
    // copy.
    return sink_.posts;
  }
  RecordingSink sink_;
};

TEST_F(InstanceTaskTest, StateZeroOnceAfterLoadAndAfterEachFailure) {
  Map<DeviceOutputValue> outputs;
  outputs["t"] = Output({"x"}, "_x * 2");
  // The eight results give eleven posts: the first success and each success right after a failure
  // add a state 0 before their value, while Ok("x", 2) and Ok("x", 4) add only a value. Repeated
  // failures are each reported, hence -1 twice.
  auto posts = Run(outputs,
                   {Ok("x", 1), Ok("x", 2), Failed(-1), Failed(-1), Ok("x", 3), Ok("x", 4),
                    Failed(-2, "x"), Ok("x", 5)},
                   11);
  EXPECT_EQ(posts,
            (std::vector<std::string>{"state 5 0", "value 5 t 2", "value 5 t 4", "state 5 -1",
                                      "state 5 -1", "state 5 0", "value 5 t 6", "value 5 t 8",
                                      "state 5 -2", "state 5 0", "value 5 t 10"}));
}

TEST_F(InstanceTaskTest, AnOutputValueMissingInputsIsSkippedAndLaterOnesComputed) {
  Map<DeviceOutputValue> outputs;
  outputs["a"] = Output({"x", "y"}, "_x + _y");
  outputs["b"] = Output({"x"}, "_x * 10");
  // x arrives alone, so a is skipped and b gives 1 * 10 = 10. y then completes a with 1 + 2 = 3; b
  // does not use y and is not computed again.
  auto posts = Run(outputs, {Ok("x", 1), Ok("y", 2)}, 4);
  EXPECT_EQ(posts, (std::vector<std::string>{"state 5 0", "value 5 b 10", "value 5 a 3"}));
}

TEST_F(InstanceTaskTest, AFailureNamingAnInputValueMakesItMissingAgain) {
  Map<DeviceOutputValue> outputs;
  outputs["a"] = Output({"x", "y"}, "_x + _y");
  // Once x is forgotten, y = 3 brings back state 0 but no value, because a lacks x. x = 4 then
  // gives 4 + 3 = 7. Had the old x been kept, y = 3 would have posted 1 + 3 = 4.
  auto posts = Run(outputs, {Ok("x", 1), Ok("y", 2), Failed(-2, "x"), Ok("y", 3), Ok("x", 4)}, 6);
  EXPECT_EQ(posts, (std::vector<std::string>{"state 5 0", "value 5 a 3", "state 5 -2", "state 5 0",
                                             "value 5 a 7"}));
}

TEST_F(InstanceTaskTest, AFailingTransformPostsNothing) {
  Map<DeviceOutputValue> outputs;
  // The expression breaks off after the operator, so a cannot be computed; b comes later in the
  // template's order and must still be posted.
  outputs["a"] = Output({"x"}, "_x +");
  outputs["b"] = Output({"x"}, "_x");
  auto posts = Run(outputs, {Ok("x", 1)}, 2);
  EXPECT_EQ(posts, (std::vector<std::string>{"state 5 0", "value 5 b 1"}));
}

TEST_F(InstanceTaskTest, ResultsAfterStopAreDropped) {
  auto inbox = std::make_shared<Backlog<QueryResult>>(16);
  Map<DeviceOutputValue> outputs;
  outputs["t"] = Output({"x"}, "_x");
  InstanceTask task(5, outputs, inbox, sink_);
  task.Start();
  task.Stop();
  task.Stop();
  // The inbox was closed by the first Stop, so this entry is discarded inside Push.
  inbox->Push(Ok("x", 1));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sink_.posts.empty());
}

}  // namespace
}  // namespace zorian::transceiver
