#pragma once
// ZorianServiceImpl: the core client over the core's local API (/com/v1).
// Every path is appended to the base address as it stands (no slash added
// or removed). Reads at start-up and log forwarding go out once; instance
// reads and the delivery of values and states retry while the core answers
// 502 or above (core_http.h).
//
// A final answer of 300 or above is an error naming the status and the
// core's error text, for every operation, so an unknown instance is an
// error and never an empty record. The health check alone reads the status
// as its answer.
//
// Holds nothing mutable: shared by the dispatcher's tasks, the REST
// handlers and the bus-trace sender.

#include <functional>
#include <optional>
#include <string>

#include "transceiver-common/coreclient/core_http.h"
#include "transceiver-common/coreclient/zorian_service.h"

namespace zorian::transceiver {

// The base address of the core's local API: ZORIAN_COM_URI when the
// variable is present, as it stands, also when empty; otherwise
// "http://localhost:<comPort>/com/v1".
std::string CoreBaseURL(const std::function<std::optional<std::string>(const std::string&)>& env,
                        int comPort);

class ZorianServiceImpl : public ZorianService {
 public:
  // Every reference must outlive the client.
  ZorianServiceImpl(std::string apiURL, loopback::Client& client, Sleeper& sleeper,
                    CancelToken& cancel, CoreHttpOptions options = {});

  Result<bool> GetHealth() override;
  Result<hardwarecaps::SystemHardwareCapabilities> GetSystemCapabilities() override;
  Result<dto::HardwareBusDTO> GetRS485Bus(int busID) override;
  Result<std::vector<dto::HardwareBusDTO>> GetRS485Buses() override;
  Result<dto::HardwareBusDTO> GetDALIBus(int busID) override;
  Result<std::vector<dto::HardwareBusDTO>> GetBuses() override;
  Result<std::vector<dto::InstanceDTO>> GetInstancesByBus(int busID) override;
  Result<std::vector<dto::InstanceDTO>> GetInstances() override;
  Result<dto::InstanceDTO> GetInstance(int instanceID) override;
  Status PostOutputValue(const OutputValue& value) override;
  Status PostState(int instanceID, DeviceState state) override;
  Status PostLog(const dto::LogRequestDTO& entry) override;
  Status PostHardwareLog(const dto::HardwareLogRequestDTO& entry) override;

  const std::string& apiURL() const { return apiURL_; }

 private:
  enum class Mode { Plain, Retrying };
  // The answer's body when its status is below 300.
  Result<std::string> fetch(Mode mode, const std::string& method, const std::string& path,
                            const std::string& body = "");
  Result<dto::HardwareBusDTO> busOfType(int busID, const std::string& type);

  std::string apiURL_;
  CoreHttp http_;
};

}  // namespace zorian::transceiver
