#pragma once
// The DALI dispatcher as the REST API drives it: the shell's part
// (start, stop, reloads) and the bus-addressed DALI operations.

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "transceiver-common/shell/dali_assembly.h"
#include "transceiver-dali/model/model.h"

namespace zorian::dali {

class DispatcherService : public transceiver::IDispatcherService {
 public:
  // Numbers that reach the bus as one byte are taken wide and refused when
  // out of range, never cut.
  virtual Result<bool> CheckBusModuleStatus(int64_t moduleAddress) = 0;
  virtual Result<std::vector<uint16_t>> FindModules() = 0;
  struct Status {
    bool isRunning = false;
    bool isReloading = false;
  };
  virtual Status GetStatus() = 0;
  virtual Result<bool> IsBusBusy(int busID) = 0;
  virtual zorian::Status PerformDALICommand(int busID, int64_t address, bool broadcast, bool group,
                                            int64_t command) = 0;
  virtual zorian::Status PerformDAPC(int busID, int64_t address, bool broadcast, bool group,
                                     int64_t level) = 0;
  virtual zorian::Status PerformInstanceCommand(int instanceID, const std::string& commandName,
                                                const Dynamic& params) = 0;
  virtual zorian::Status PerformInstanceQuery(int instanceID, const std::string& queryName,
                                              int64_t param) = 0;
  virtual zorian::Status PerformSetScene(int busID, int64_t scene) = 0;
  virtual Result<BusStatus> ScanBus(int busID) = 0;
  virtual zorian::Status ScanBusAsync(int busID) = 0;
  virtual Result<BusStatusAsync> ScanBusAsyncStatus(int busID) = 0;
};

}  // namespace zorian::dali
