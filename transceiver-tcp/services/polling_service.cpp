/*
 * Runs each scheduled query on its own thread and each command's result delivery on a short-lived
 * one. mu_ guards the registry and the thread list and is not held while a factory, a query or a
 * join runs. Stopping an instance removes it from the registry and closes the StopSignal its
 * threads share, without waiting for them; they are joined by a later start() or by the
 * destructor. Query threads share ownership of the connector, so it outlives its registry entry
 * while they still use it.
 */
#include "transceiver-tcp/services/polling_service.h"

#include <thread>

#include "core/pkg/logger/logger.h"
#include "transceiver-tcp/errors/tcp_errors.h"

namespace zorian::tcp {

void StopSignal::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot test the flag, miss the notification and then sleep
    // through its whole interval.
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True means closed, at once if it already was; false means the full time passed. The predicate
  // absorbs spurious wakeups.
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

bool StopSignal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<std::chrono::milliseconds> QueryInterval(const std::string& name,
                                                       const DeviceQueryBase& query,
                                                       const IntervalPlan& plan) {
  // Inputs planned at 5000 and 2000 ms with a MinimalInterval of 3000 give a smallest of 2000 and
  // a result of 3000 ms. An input missing from the plan is logged and passed over, without ruling
  // out the query.
  std::optional<int64_t> smallest;
  for (const auto& input : query.InputValues) {
    auto it = plan.find(input.InputValue);
    if (it == plan.end()) {
      log::Errorf("invalid input value: {}", input.InputValue);
      continue;
    }
    if (!smallest || it->second < *smallest) smallest = it->second;
  }
  // One planned interval of zero or less skips the query even if other inputs have positive ones,
  // and MinimalInterval cannot bring it back.
  if (!smallest || *smallest <= 0) {
    log::Debugf("skipping query: {}", name);
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::max<int64_t>(*smallest, query.MinimalInterval));
}

// Gives one record per outcome, failures included, in the same order; PerformQuery relies on this
// when it pairs records[i] with Outcomes[i]. The whole run shares one timestamp.
std::vector<transceiver::QueryResult> ResultsOf(int instanceID, const QueryRun& run) {
  const Time now = Time::Now();
  std::vector<transceiver::QueryResult> out;
  for (const auto& o : run.Outcomes) {
    out.push_back({.Error = o.Err,
                   .State = o.DeviceState,
                   .Value = {.InstanceID = instanceID,
                             .Name = o.InputValue,
                             .Timestamp = now,
                             .Value = o.Value.value_or(GenericValue{})}});
  }
  return out;
}

PollingService::PollingService(PollingServiceOptions options, ConnectorFactory factory)
    : options_(std::move(options)), factory_(std::move(factory)) {}

PollingService::~PollingService() {
  // The signals must close before the joins, or the query loops would not end. A join can still
  // last until a query in progress returns.
  StopAllInstances();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void PollingService::start(std::function<void()> work) {
  // Owned by both the thread and its Task entry, so neither depends on the other's lifetime.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    *done = true;
  });
  std::vector<Task> ended;
  {
    std::lock_guard lock(mu_);
    // Ended threads are collected at each start, so the list does not grow with every command.
    // They are joined after the lock is released, and briefly, as setting the flag is their last
    // step.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::move(thread), done});
  }
  for (auto& t : ended) t.thread.join();
}

Status PollingService::ScheduleInstance(const InstanceDTO& instance, const IntervalPlan& plan,
                                        ResultSink results) {
  const int id = instance.General.InstanceID;
  if (instance.Configuration.ActiveConnector != options_.connector)
    return fail(ErrInstanceNotMatchingProtocol);
  {
    // Spares building a client for an id that is already scheduled. The lock is released while the
    // factory runs, so the check is repeated before registering.
    std::lock_guard lock(mu_);
    if (registry_.count(id)) return fail(ErrSchedulingAlreadyScheduledInstance);
  }
  auto connector = TRY(factory_(instance));
  auto stop = std::make_shared<StopSignal>();

  for (const auto& [name, query] : connector->Queries()) {
    if (!connector->Schedulable(name)) continue;
    auto interval = QueryInterval(name, *query, plan);
    if (!interval) continue;
    // The thread gets copies of the pointers, the sink and the service name, but not `this`, so it
    // never touches the registry or its lock.
    start(
        [id, name = name, interval = *interval, connector, stop, results, service = options_.name] {
          while (!stop->Closed()) {
            auto records = ResultsOf(id, connector->RunCycle(name));
            for (const auto& record : records) {
              // A sink that returns false ends only this cycle's delivery; the loop itself ends
              // through the stop signal.
              if (stop->Closed() || !results(record)) break;
            }
            // The wait starts when the cycle's work is done.
            if (stop->WaitFor(interval)) break;
          }
          log::Tracef("{}: query {} ended", service, name);
        });
  }

  {
    std::lock_guard lock(mu_);
    // Another call may have scheduled the same id in the meantime. Its entry stays, and the
    // threads this call has already started are told to end.
    if (registry_.count(id)) {
      stop->Close();
      return fail(ErrSchedulingAlreadyScheduledInstance);
    }
    registry_[id] = Scheduled{connector, stop, std::move(results)};
  }
  log::Debugf("{}: added instance {}", options_.name, id);
  return ok();
}

void PollingService::StopInstance(int instanceID) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(instanceID);
    if (it != registry_.end()) {
      stop = it->second.stop;
      // Erased in the same locked step as the lookup, so of two concurrent stops only one gets the
      // signal and the other finds the id unknown.
      registry_.erase(it);
    }
  }
  if (stop) {
    stop->Close();
  } else if (options_.warnOnUnknownStop) {
    log::Warningf("{}: stopping nonscheduled instance: {}", options_.name, instanceID);
  }
}

void PollingService::StopAllInstances() {
  std::map<int, Scheduled> all;
  {
    std::lock_guard lock(mu_);
    all.swap(registry_);
  }
  for (auto& [id, s] : all) s.stop->Close();
}

Result<List<transceiver::InputValue>> PollingService::PerformQuery(int instanceID,
                                                                   const std::string& queryName,
                                                                   const Dynamic& params) {
  Scheduled s;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(instanceID);
    if (it == registry_.end()) return fail(ErrNonexistentInstance);
    // Copied so that the query runs without the lock; if the instance is stopped meanwhile, the
    // copy keeps its connector alive until the command is done.
    s = it->second;
  }
  if (!s.connector->Queries().count(queryName)) return fail(ErrNonexistentQuery);
  log::Tracef("{}: instance {}, query: {}", options_.name, instanceID, queryName);

  QueryRun run = s.connector->RunCommand(queryName, params);
  auto records = ResultsOf(instanceID, run);
  // Comes before the check of Err, so the outcomes of a failed run reach the instance's results
  // too.
  if (!records.empty()) {
    // In order, and never holding up the command's answer.
    start([records, stop = s.stop, results = s.results] {
      for (const auto& record : records) {
        if (stop->Closed() || !results(record)) return;
      }
    });
  }
  if (run.Err) return fail(*run.Err);
  List<transceiver::InputValue> answer;
  for (size_t i = 0; i < run.Outcomes.size(); ++i) {
    const auto& o = run.Outcomes[i];
    // A failure without an input name is never answered. With one success and one named failure,
    // the answer has two values if answerFailedInputs is set and one if not; a failed input that
    // has no value carries an empty GenericValue.
    bool failedInput = o.IsFailure() && !o.InputValue.empty();
    if (!o.IsFailure() || (failedInput && options_.answerFailedInputs)) {
      answer.push_back(records[i].Value);
    }
  }
  return answer;
}

}  // namespace zorian::tcp
