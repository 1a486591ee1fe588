#pragma once
// ZorianService: what a transceiver daemon asks of the core daemon. Every
// daemon reaches the core only through this interface; each uses the subset
// its dispatcher needs. Implemented by ZorianServiceImpl over the core's
// local API; tests use the fake core or a mock.

#include <vector>

#include "core/pkg/dto/wire_records.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/hardwarecaps/hardware_capabilities.h"
#include "transceiver-common/records/records.h"

namespace zorian::transceiver {

class ZorianService {
 public:
  virtual ~ZorianService() = default;

  // True when the core answers its health route with 200 or 204; only a
  // transport failure is an error.
  virtual Result<bool> GetHealth() = 0;
  virtual Result<hardwarecaps::SystemHardwareCapabilities> GetSystemCapabilities() = 0;
  // A bus of another type fails with "invalid bus type: <type>".
  virtual Result<dto::HardwareBusDTO> GetRS485Bus(int busID) = 0;
  virtual Result<std::vector<dto::HardwareBusDTO>> GetRS485Buses() = 0;
  virtual Result<dto::HardwareBusDTO> GetDALIBus(int busID) = 0;
  // The DALI buses.
  virtual Result<std::vector<dto::HardwareBusDTO>> GetBuses() = 0;
  virtual Result<std::vector<dto::InstanceDTO>> GetInstancesByBus(int busID) = 0;
  // Every instance of the gateway.
  virtual Result<std::vector<dto::InstanceDTO>> GetInstances() = 0;
  virtual Result<dto::InstanceDTO> GetInstance(int instanceID) = 0;
  virtual Status PostOutputValue(const OutputValue& value) = 0;
  virtual Status PostState(int instanceID, DeviceState state) = 0;
  virtual Status PostLog(const dto::LogRequestDTO& entry) = 0;
  virtual Status PostHardwareLog(const dto::HardwareLogRequestDTO& entry) = 0;
};

// The DALI daemon's name of the same interface.
using IZorianService = ZorianService;

}  // namespace zorian::transceiver
