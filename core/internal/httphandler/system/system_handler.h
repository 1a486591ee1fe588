#pragma once
// Routes of the system service: capabilities, identity and status, restart,
// factory reset, firmware updates and the support session.

#include <memory>

#include "core/internal/service/system_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/token_verifier.h"

namespace zorian::httphandler {

http::JsonHandler GetHardwareCapabilities(service::SystemService& system);
http::JsonHandler GetSystemInfo(service::SystemService& system);
http::JsonHandler GetSystemStatus(service::SystemService& system);
http::JsonHandler PostSystemRestart(service::SystemService& system);
http::JsonHandler PostSystemFactoryReset(service::SystemService& system);
http::JsonHandler PostSystemCheckUpdate(service::SystemService& system);
http::JsonHandler PostSystemPerformUpdate(service::SystemService& system);
http::JsonHandler GetSupportSessionStatus(service::SystemService& system);
http::JsonHandler PostSupportSessionStart(service::SystemService& system);
http::JsonHandler PostSupportSessionStop(service::SystemService& system);

// `local` is /com/v1, `publicGroup` /api/v1/public, `guarded` the
// token-checked group at /api/v1. On the user API the factory reset and the
// support-session routes also need the admin role (`admins`); the local
// tree answers callers on the gateway only.
void RegisterSystemRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          http::RouteGroup& guarded, service::SystemService& system,
                          std::shared_ptr<http::AdminChecker> admins);

}  // namespace zorian::httphandler
