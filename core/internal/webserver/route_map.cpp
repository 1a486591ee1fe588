/*
 * Builds the daemon's whole route tree in one pass: first the middleware for every request, then
 * the path groups, then the handlers. The groups are opened up front and kept as references,
 * because several registration calls take groups from different branches, such as the local and
 * the user API. Where a group hangs decides its protection: below the local API it is loopback
 * only, below the guarded group it needs a token. Finishing the router comes last and reports what
 * went wrong in the declarations.
 */
#include "core/internal/webserver/route_map.h"

#include "core/internal/httphandler/auth_handler.h"
#include "core/internal/httphandler/controller_handler.h"
#include "core/internal/httphandler/hwinterface_handler.h"
#include "core/internal/httphandler/instance_handler.h"
#include "core/internal/httphandler/log_handler.h"
#include "core/internal/httphandler/network/network_handler.h"
#include "core/internal/httphandler/room_handler.h"
#include "core/internal/httphandler/settings_handler.h"
#include "core/internal/httphandler/system/system_handler.h"
#include "core/internal/webserver/stream/stream_routes.h"
#include "core/pkg/httpserver/middleware.h"

namespace zorian::webserver {

Result<std::shared_ptr<http::Router>> NewRouter(const RouterDeps& deps) {
  auto router = std::make_shared<http::Router>();
  router->Use(http::Recoverer());
  router->Use(http::StripSlashes());
  // Only a default: the pass-through replaces it with the daemon's own Content-Type.
  router->Use(http::SetJSONHeaders());
  router->Use(http::RequestLogger(http::RouterLogSink()));
  router->Use(http::Cors());
  // The local API answers callers on the gateway only, whatever the route.
  router->Use(http::LoopbackOnlyUnder("/com/v1"));

  // The local API: the transceiver daemons and the display agent.
  auto& local = router->Route("/com/v1");
  // Guards the group itself, in addition to the router-wide check above, which goes by the path
  // alone.
  local.Use(http::LoopbackOnly());
  auto& localHwInterface = local.Route("/hw-interface");
  auto& localHardwareBus = local.Route("/hardware-bus");
  auto& localNetwork = local.Route("/network");
  // Groups whose reference is not kept are just opened here; the registration calls below are
  // handed the parent instead.
  localNetwork.Route("/lan");
  localNetwork.Route("/access-point");
  auto& localSystem = local.Route("/system");
  localSystem.Route("/support");
  localSystem.Route("/update");
  auto& localInstance = local.Route("/instance");
  auto& localLog = local.Route("/log");

  // The user API: the web interface.
  auto& api = router->Route("/api/v1");
  auto& publicGroup = api.Route("/public");
  auto& streams = api.Route("/stream");
  // Both services are needed: if one is absent, neither stream is mounted. The group lies outside
  // the token check.
  if (deps.instances && deps.logs) stream::MountStreams(streams, *deps.instances, *deps.logs);
  auto& auth = api.Route("/auth");

  // Group() adds no path of its own, so "/category" below it is still "/api/v1/category". It
  // exists to carry the token check, which therefore leaves /public, /stream and /auth alone.
  auto& guarded = api.Group();
  guarded.Use(http::VerifyJWTTokenFactory(deps.tokens));
  auto& debug = guarded.Route("/debug");
  auto& backup = guarded.Route("/backup");
  auto& backupLocal = backup.Route("/local");
  auto& backupCloud = backup.Route("/cloud");
  auto& system = guarded.Route("/system");
  system.Route("/support");
  system.Route("/update");
  auto& configuration = guarded.Route("/configuration");
  auto& zorianSettings = configuration.Route("/zorian");
  configuration.Route("/info");
  auto& network = guarded.Route("/network");
  network.Route("/lan");
  network.Route("/wlan");
  network.Route("/access-point");
  auto& hwInterface = guarded.Route("/hw-interface");
  auto& hardwareBus = guarded.Route("/hardware-bus");
  auto& controller = guarded.Route("/controller");
  auto& room = guarded.Route("/room");
  auto& section = guarded.Route("/section");
  auto& instance = guarded.Route("/instance");
  guarded.Route("/vendor");
  guarded.Route("/category");
  guarded.Route("/device");
  auto& vimbrel = guarded.Route("/vimbrel");
  guarded.Route("/repository");
  guarded.Route("/icon");
  auto& user = guarded.Route("/user");
  auto& log = guarded.Route("/log");
  auto& transceiver = guarded.Route("/transceiver");
  // Takes any method and any path below the type, and is registered even when no service is given.
  transceiver.Any(
      "/{interfaceType}/*",
      TransceiverPassThrough(deps.transceiverPorts, deps.transceiverClient, deps.passThrough));

  // An absent service leaves out its handlers but not its groups. A guarded path such as
  // "/api/v1/system/status" therefore still answers 401 without a token.
  if (deps.system) httphandler::RegisterHealthRoutes(local, publicGroup, *deps.system);
  if (deps.auth) httphandler::RegisterAuthRoutes(auth, user, *deps.auth);
  if (deps.instances) httphandler::RegisterInstanceRoutes(localInstance, instance, *deps.instances);
  if (deps.hardwareBuses) {
    // The same handlers are mounted twice: here for local callers without a token, below for the
    // web interface behind the token check.
    httphandler::RegisterHardwareBusRoutes(localHwInterface, localHardwareBus, *deps.hardwareBuses);
    httphandler::RegisterHardwareBusRoutes(hwInterface, hardwareBus, *deps.hardwareBuses);
  }
  if (deps.logs) httphandler::RegisterLogRoutes(localLog, log, *deps.logs);
  if (deps.rooms) httphandler::RegisterRoomRoutes(section, room, *deps.rooms);
  if (deps.controllers) httphandler::RegisterControllerRoutes(controller, *deps.controllers);
  if (deps.configuration) httphandler::RegisterSettingsRoutes(zorianSettings, *deps.configuration);
  // Called without a check, as the catalogue is a bundle of services and not a single pointer; the
  // cloud services below are passed the same way.
  httphandler::RegisterCatalogueRoutes(guarded, deps.catalogue);
  if (deps.network) httphandler::RegisterNetworkRoutes(local, publicGroup, guarded, *deps.network);
  if (deps.system)
    httphandler::RegisterSystemRoutes(local, publicGroup, guarded, *deps.system, deps.admins);

  httphandler::RegisterCloudRoutes(vimbrel, backup, backupLocal, backupCloud, debug, deps.cloud,
                                   deps.admins);

  // Must follow the last registration. On an error the caller gets the wrapped message and no
  // router.
  TRY_WRAP(router->Finish(), "error building the REST routes");
  return router;
}

}  // namespace zorian::webserver
