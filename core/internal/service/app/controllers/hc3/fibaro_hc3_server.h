#pragma once
// FibaroHC3Server: the core daemon's small HTTP server for the quick apps it
// created on HC3 controllers. Every slider move and button press arrives as
// POST /v1/action and becomes a command of the instance the quick app stands
// for.
//
// Only a controller may command: the request's socket peer must be the
// stored address of a "fibaro-hc3" controller linked to the instance the
// action names (403 otherwise, nothing run). Addresses are compared as
// texts; a host name stored as an address is not resolved.
//
// Threads: the HTTP server's own I/O threads and request workers; each
// action runs on a worker. The server keeps no state between requests; the
// instance service and the store guard their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/service/instance_service.h"
#include "core/internal/storage/accessor.h"
#include "core/pkg/config/configuration.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/genericvalue/dynamic.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::service::hc3 {

// Body cap of an action: a quick app's request is a few hundred bytes.
inline constexpr size_t kActionBodyLimit = 64 * 1024;

extern const Error ErrInvalidActionSource;
// A slider action whose first parameter is missing or not a number.
extern const Error ErrInvalidSliderValue;
// A number that does not fit the field it fills.
extern const Error ErrActionNumberRange;
// The peer is not the address of an HC3 controller linked to the instance.
extern const Error ErrSenderNotAllowed;

// The body of POST /v1/action. Keys match without regard to letter case
// (the quick app sends "rowID").
struct FibaroHC3ActionRequest {
  std::string Source;      // "source": "button" or "slider"
  int32_t InstanceID = 0;  // "instanceId"
  int64_t FibaroID = 0;    // "fibaroId", the quick app's device ID (not used)
  int32_t RowID = 0;       // "rowId", the control-panel row
  std::string Command;     // "command"
  // "params": absent or null means none given.
  std::optional<std::vector<Dynamic>> Params;
};

// Absent keys leave their zero value, unknown keys are ignored; a body that
// is not a JSON object, or a value of the wrong kind or out of range, fails.
Result<FibaroHC3ActionRequest> DecodeFibaroHC3ActionRequest(std::string_view body);

// The server's router: recovery, trailing slash, JSON headers, the request
// log ("fibaroHC3Router: ") and POST /v1/action alone.
std::shared_ptr<http::Router> NewFibaroHC3Router(InstanceService& instances,
                                                 storage::Accessor& store);

class FibaroHC3Server {
 public:
  virtual ~FibaroHC3Server() = default;
  // Binds ":" + fibaroHC3ListenPort on every interface and serves. A port
  // that cannot be bound is logged ("FibaroHC3 server: listen: ...") and
  // returned; the daemon runs on without the HC3 channel.
  virtual Status Listen() = 0;
  // Graceful stop: waits at most 5 s for running actions.
  virtual Status Terminate() = 0;
};

// Builds the router and the server; listens only on Listen().
std::unique_ptr<FibaroHC3Server> NewFibaroHC3Server(const config::Configuration& configuration,
                                                    InstanceService& instances,
                                                    storage::Accessor& store);

}  // namespace zorian::service::hc3
