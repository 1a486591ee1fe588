#pragma once
// The machinery the three connector services share: the registry of
// scheduled instances, the planning of query intervals, one task per
// scheduled query, and commands. What differs per connector (its client,
// its queries, one run of a query) comes from an InstanceConnector made per
// instance.
//
// Threads: one thread per scheduled query. It owns shared references to
// the instance's connector, its stop signal and its results, so stopping an
// instance never waits for an exchange in progress (which may last the
// connector's time limit): the thread ends at its next wait. A command's
// outcomes are handed on from a short-lived thread of their own. Ended
// threads are joined when the next one starts; the destructor stops every
// instance and joins the rest. mu_ guards the registry and the threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transceiver-tcp/services/connector_service.h"

namespace zorian::tcp {

// Closed once; waits end early when it is.
class StopSignal {
 public:
  void Close();
  // True when closed before `d` passed.
  bool WaitFor(std::chrono::milliseconds d);
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class InstanceConnector {
 public:
  virtual ~InstanceConnector() = default;
  // Every query of the instance's connector, by name.
  virtual std::map<std::string, const DeviceQueryBase*> Queries() const = 0;
  // Whether a query may run on a schedule at all.
  virtual bool Schedulable(const std::string& name) const = 0;
  virtual QueryRun RunCycle(const std::string& name) = 0;
  virtual QueryRun RunCommand(const std::string& name, const Dynamic& params) = 0;
};

struct PollingServiceOptions {
  // "modbus", "raw service", "http service": the prefix of log lines.
  std::string name;
  // The connector type that the service serves ("tcpModbusTCP", ...).
  std::string connector;
  // Log a warning when a stop names an instance that is not scheduled.
  bool warnOnUnknownStop = false;
  // A command's answer also lists input values whose transform failed
  // (without a value), in the query's order.
  bool answerFailedInputs = false;
};

// The records of one run for the instance's task, stamped now.
std::vector<transceiver::QueryResult> ResultsOf(int instanceID, const QueryRun& run);

// The interval of a query: the smallest planned interval among its input
// values, but at least its minimal interval; none when no input value is
// planned or the smallest planned interval is 0.
std::optional<std::chrono::milliseconds> QueryInterval(const std::string& name,
                                                       const DeviceQueryBase& query,
                                                       const IntervalPlan& plan);

class PollingService : public ConnectorService {
 public:
  using ConnectorFactory =
      std::function<Result<std::shared_ptr<InstanceConnector>>(const InstanceDTO&)>;

  PollingService(PollingServiceOptions options, ConnectorFactory factory);
  ~PollingService() override;

  Status ScheduleInstance(const InstanceDTO& instance, const IntervalPlan& plan,
                          ResultSink results) override;
  void StopInstance(int instanceID) override;
  void StopAllInstances() override;
  Result<List<transceiver::InputValue>> PerformQuery(int instanceID, const std::string& queryName,
                                                     const Dynamic& params) override;

 private:
  struct Scheduled {
    std::shared_ptr<InstanceConnector> connector;
    std::shared_ptr<StopSignal> stop;
    ResultSink results;
  };

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Starts `work` on a thread of its own; joins the threads that ended.
  void start(std::function<void()> work);

  const PollingServiceOptions options_;
  const ConnectorFactory factory_;
  std::mutex mu_;
  std::map<int, Scheduled> registry_;
  std::vector<Task> tasks_;
};

}  // namespace zorian::tcp
