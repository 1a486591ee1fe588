#pragma once
// Routes of the event log (entries posted by the daemons and the web
// interface, the search) and of the bus-traffic log (frame lines posted by
// the RS485 daemon).

#include <cstddef>

#include "core/internal/service/log_service.h"
#include "core/pkg/dto/wire_records.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/sharedtypes/time.h"

namespace zorian::httphandler {

// Largest body of the two post routes: an entry or a frame line is a few
// hundred bytes; anything near this is not a log line.
inline constexpr size_t kLogBodyLimit = 64 * 1024;

dto::LogDTO MakeLogDTO(const model::Log& entry);

// `now` stamps the posted entries.
http::JsonHandler PostLog(service::LogService& logs, std::function<Time()> now = Time::Now);
http::JsonHandler PostHardwareLog(service::LogService& logs);
http::JsonHandler PostLogSearch(service::LogService& logs);

// The /log group of each tree; the search is only on the guarded one.
void RegisterLogRoutes(http::RouteGroup& local, http::RouteGroup& guarded,
                       service::LogService& logs);

}  // namespace zorian::httphandler
