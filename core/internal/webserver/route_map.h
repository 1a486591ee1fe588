#pragma once
// The one router of the core daemon: the middleware chain, the local API
// /com/v1 (loopback callers only, no token) and the user API /api/v1 (open
// groups /public, /stream, /auth; every other group behind the token check).
// All routes are declared in route_map.cpp, group by group.

#include <memory>

#include "core/internal/httphandler/catalogue/catalogue_routes.h"
#include "core/internal/httphandler/cloud/cloud_routes.h"
#include "core/internal/service/auth_service.h"
#include "core/internal/service/configuration_service.h"
#include "core/internal/service/controller_service.h"
#include "core/internal/service/hardware_bus_service.h"
#include "core/internal/service/instance_service.h"
#include "core/internal/service/log_service.h"
#include "core/internal/service/network_service.h"
#include "core/internal/service/room_service.h"
#include "core/internal/service/system_service.h"
#include "core/internal/webserver/transceiver_pass_through.h"
#include "core/pkg/errors/error.h"
#include "core/pkg/httpserver/router.h"
#include "core/pkg/httpserver/token_verifier.h"
#include "core/pkg/loopbackclient/client.h"

namespace zorian::webserver {

struct RouterDeps {
  std::shared_ptr<http::TokenVerifier> tokens;
  TransceiverPorts transceiverPorts;
  std::shared_ptr<loopback::Client> transceiverClient;
  PassThroughOptions passThrough;

  // The services of the route handlers; each must outlive the router. The
  // routes of a service that is absent are not registered (tests build only
  // what they exercise).
  service::AuthService* auth = nullptr;
  service::SystemService* system = nullptr;
  service::InstanceService* instances = nullptr;
  service::HardwareBusService* hardwareBuses = nullptr;
  service::LogService* logs = nullptr;
  service::RoomService* rooms = nullptr;
  service::ControllerService* controllers = nullptr;
  service::ConfigurationService* configuration = nullptr;
  httphandler::CatalogueServices catalogue;
  service::NetworkService* network = nullptr;
  // The cloud link, backups and cloud diagnostics.
  httphandler::CloudServices cloud;

  // Who holds the admin role (factory reset, support session); without it
  // nobody does.
  std::shared_ptr<http::AdminChecker> admins;
};

// Builds and finishes the router; an error only for a malformed route.
Result<std::shared_ptr<http::Router>> NewRouter(const RouterDeps& deps);

}  // namespace zorian::webserver
