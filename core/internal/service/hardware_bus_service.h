#pragma once
// HardwareBusService: the field buses (RS485 lines, DALI lines, the TCP
// network) that instances are attached to. Every change is announced to the
// transceiver daemon of the bus's type, which reloads the bus, and recorded
// in the user-visible event log.

#include <cstdint>
#include <vector>

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

// The outcome of creating a bus. A bus that was stored keeps its id even when
// the reload notice failed afterwards, so that a caller that maps old bus ids
// to new ones (a restore) can still do so.
struct AddedInterface {
  int32_t ID = 0;  // 0 when nothing was stored
  Status Error;    // the failure of the store or of the reload notice
};

class HardwareBusService {
 public:
  virtual ~HardwareBusService() = default;

  // Stores the bus (its own ID is ignored), announces and logs it.
  virtual AddedInterface AddInterface(const model::HardwareBus& bus) = 0;
  // Reads the bus for its type, deletes, announces and logs it; an unknown id
  // is the store's no-rows error.
  virtual Status DeleteInterface(int32_t id) = 0;
  virtual Result<model::HardwareBus> GetInterfaceByID(int32_t id) = 0;
  virtual Result<std::vector<model::HardwareBus>> GetInterfaces() = 0;
  virtual Result<std::vector<model::HardwareBus>> GetInterfacesByType(
      const HardwareBusType& type) = 0;
  // Creates the default RS485 bus named "Default RS485" when there is none,
  // otherwise rewrites the existing one under its own id.
  virtual Status UpdateDefaultRS485Bus(const model::HardwareBus& bus) = 0;
  // Rewrites name, type and params of the bus `id` (is_default untouched);
  // the notice and the event-log entry name `id`, never the record's ID.
  virtual Status UpdateInterface(int32_t id, const model::HardwareBus& bus) = 0;
};

}  // namespace zorian::service
