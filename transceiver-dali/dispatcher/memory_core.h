/*
 * Answers the core's service calls from plain fields: tests fill buses and instances, the code
 * under test reads them through the overridden calls, and output values sent to the core collect
 * in posted. mu guards all of these, so a test that touches the fields while other threads run
 * must hold it too. PostOutputValue wakes WaitForPosts, which lets a test wait for values that
 * arrive from other threads.
 */
#pragma once
// The core as the DALI dispatcher sees it, in memory, for the dispatcher and
// REST API tests: buses and instances to hand out, output values received.

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "transceiver-common/coreclient/zorian_service.h"

namespace zorian::dali::testing {

class MemoryCore : public transceiver::ZorianService {
 public:
  std::mutex mu;
  std::vector<dto::HardwareBusDTO> buses;
  std::map<int, dto::InstanceDTO> instances;
  std::vector<transceiver::OutputValue> posted;
  std::condition_variable postedCv;

  Result<bool> GetHealth() override { return true; }
  Result<hardwarecaps::SystemHardwareCapabilities> GetSystemCapabilities() override {
    return fail("not here");
  }
  Result<dto::HardwareBusDTO> GetRS485Bus(int) override { return fail("not here"); }
  Result<std::vector<dto::HardwareBusDTO>> GetRS485Buses() override { return fail("not here"); }
  Result<dto::HardwareBusDTO> GetDALIBus(int busID) override {
    std::lock_guard lock(mu);
    for (const auto& b : buses)
      if (b.ID == busID) return b;
    return fail("core answered 404");
  }
  Result<std::vector<dto::HardwareBusDTO>> GetBuses() override {
    std::lock_guard lock(mu);
    return buses;
  }
  Result<std::vector<dto::InstanceDTO>> GetInstancesByBus(int busID) override {
    std::lock_guard lock(mu);
    std::vector<dto::InstanceDTO> out;
    // An instance with no BusID matches no bus.
    for (const auto& [_, i] : instances)
      if (i.Configuration.BusID == busID) out.push_back(i);
    return out;
  }
  Result<std::vector<dto::InstanceDTO>> GetInstances() override { return fail("not here"); }
  Result<dto::InstanceDTO> GetInstance(int id) override {
    std::lock_guard lock(mu);
    // Checked first because at throws for an unknown id.
    if (!instances.count(id)) return fail("core answered 404");
    return instances.at(id);
  }
  Status PostOutputValue(const transceiver::OutputValue& value) override {
    std::lock_guard lock(mu);
    posted.push_back(value);
    postedCv.notify_all();
    return ok();
  }
  Status PostState(int, transceiver::DeviceState) override { return ok(); }
  Status PostLog(const dto::LogRequestDTO&) override { return ok(); }
  Status PostHardwareLog(const dto::HardwareLogRequestDTO&) override { return ok(); }

  // Counts the whole of posted, so n includes values from earlier steps; gives false if ten
  // seconds pass first. The caller must not hold mu, which is locked here.
  bool WaitForPosts(size_t n) {
    std::unique_lock lock(mu);
    return postedCv.wait_for(lock, std::chrono::seconds(10), [&] { return posted.size() >= n; });
  }
};

}  // namespace zorian::dali::testing
