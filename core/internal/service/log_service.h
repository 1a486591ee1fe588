#pragma once
// LogService: the core's entry point to the user-visible event log. Only
// what the event-log front end calls is declared so far; the service grows
// with its implementation.

#include "core/internal/model/records.h"
#include "core/pkg/errors/error.h"

namespace zorian::service {

class LogService {
 public:
  virtual ~LogService() = default;

  // Notifies the subscribers and stores the entry.
  virtual Status AddLog(const model::Log& entry) = 0;
};

}  // namespace zorian::service
