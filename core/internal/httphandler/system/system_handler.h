#pragma once
// Routes of the system service: capabilities, identity and status, restart,
// factory reset, firmware updates and the support session.

#include <memory>

#include "core/internal/service/system_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/token_verifier.h"

namespace zorian::httphandler {

http::JsonHandler GetHardwareCapabilities(std::shared_ptr<service::SystemService> system);
http::JsonHandler GetSystemInfo(std::shared_ptr<service::SystemService> system);
http::JsonHandler GetSystemStatus(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSystemRestart(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSystemFactoryReset(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSystemCheckUpdate(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSystemPerformUpdate(std::shared_ptr<service::SystemService> system);
http::JsonHandler GetSupportSessionStatus(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSupportSessionStart(std::shared_ptr<service::SystemService> system);
http::JsonHandler PostSupportSessionStop(std::shared_ptr<service::SystemService> system);

// `local` is /com/v1, `publicGroup` /api/v1/public, `guarded` the
// token-checked group at /api/v1. On the user API the factory reset and the
// support-session routes also need the admin role (`admins`); the local
// tree answers callers on the gateway only. Nothing is declared without a
// system service.
void RegisterSystemRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          http::RouteGroup& guarded, std::shared_ptr<service::SystemService> system,
                          std::shared_ptr<http::AdminChecker> admins);

}  // namespace zorian::httphandler
