#pragma once

#include "core/pkg/errors/error.h"

namespace zorian::transceiver {

// A daemon's REST server as the shell starts it.
class APIListener {
 public:
  virtual ~APIListener() = default;
  // Binds and serves in tasks of its own; returns once it listens. A port
  // that cannot be bound is an error: the daemon ends (a second copy of a
  // daemon would be a second master on its buses).
  virtual Status Listen() = 0;
};

}  // namespace zorian::transceiver
