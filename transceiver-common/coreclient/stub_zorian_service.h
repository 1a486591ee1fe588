#pragma once
// StubZorianService: a core for tests and benchmarks that look at only a
// few of its calls. It answers no read ("unused") and takes every post;
// a subclass overrides what it looks at.

#include <vector>

#include "transceiver-common/coreclient/zorian_service.h"

namespace zorian::transceiver {

class StubZorianService : public ZorianService {
 public:
  Result<bool> GetHealth() override { return true; }
  Result<hardwarecaps::SystemHardwareCapabilities> GetSystemCapabilities() override {
    return fail("unused");
  }
  Result<dto::HardwareBusDTO> GetRS485Bus(int) override { return fail("unused"); }
  Result<std::vector<dto::HardwareBusDTO>> GetRS485Buses() override { return fail("unused"); }
  Result<dto::HardwareBusDTO> GetDALIBus(int) override { return fail("unused"); }
  Result<std::vector<dto::HardwareBusDTO>> GetBuses() override { return fail("unused"); }
  Result<std::vector<dto::InstanceDTO>> GetInstancesByBus(int) override { return fail("unused"); }
  Result<std::vector<dto::InstanceDTO>> GetInstances() override { return fail("unused"); }
  Result<dto::InstanceDTO> GetInstance(int) override { return fail("unused"); }
  Status PostOutputValue(const OutputValue&) override { return ok(); }
  Status PostState(int, DeviceState) override { return ok(); }
  Status PostLog(const dto::LogRequestDTO&) override { return ok(); }
  Status PostHardwareLog(const dto::HardwareLogRequestDTO&) override { return ok(); }
};

}  // namespace zorian::transceiver
