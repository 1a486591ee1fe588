#include "core/internal/webserver/route_map.h"

#include "core/pkg/httpserver/middleware.h"

namespace zorian::webserver {

Result<std::shared_ptr<http::Router>> NewRouter(const RouterDeps& deps) {
  auto router = std::make_shared<http::Router>();
  router->Use(http::Recoverer());
  router->Use(http::StripSlashes());
  router->Use(http::SetJSONHeaders());
  router->Use(http::RequestLogger(http::RouterLogSink()));
  router->Use(http::Cors());
  // The local API answers callers on the gateway only, whatever the route.
  router->Use(http::LoopbackOnlyUnder("/com/v1"));

  // The local API: the transceiver daemons and the display agent.
  auto& local = router->Route("/com/v1");
  local.Use(http::LoopbackOnly());
  local.Route("/hw-interface");
  local.Route("/hardware-bus");
  auto& localNetwork = local.Route("/network");
  localNetwork.Route("/lan");
  localNetwork.Route("/access-point");
  auto& localSystem = local.Route("/system");
  localSystem.Route("/support");
  localSystem.Route("/update");
  local.Route("/instance");
  local.Route("/log");

  // The user API: the web interface.
  auto& api = router->Route("/api/v1");
  api.Route("/public");
  api.Route("/stream");
  api.Route("/auth");

  auto& guarded = api.Group();
  guarded.Use(http::VerifyJWTTokenFactory(deps.tokens));
  guarded.Route("/debug");
  auto& backup = guarded.Route("/backup");
  backup.Route("/local");
  backup.Route("/cloud");
  auto& system = guarded.Route("/system");
  system.Route("/support");
  system.Route("/update");
  auto& configuration = guarded.Route("/configuration");
  configuration.Route("/zorian");
  configuration.Route("/info");
  auto& network = guarded.Route("/network");
  network.Route("/lan");
  network.Route("/wlan");
  network.Route("/access-point");
  guarded.Route("/hw-interface");
  guarded.Route("/hardware-bus");
  guarded.Route("/controller");
  guarded.Route("/room");
  guarded.Route("/section");
  guarded.Route("/instance");
  guarded.Route("/vendor");
  guarded.Route("/category");
  guarded.Route("/device");
  guarded.Route("/vimbrel");
  guarded.Route("/repository");
  guarded.Route("/icon");
  guarded.Route("/user");
  guarded.Route("/log");
  auto& transceiver = guarded.Route("/transceiver");
  transceiver.Any("/{interfaceType}/*",
                  TransceiverPassThrough(deps.transceiverPorts, deps.transceiverClient, deps.passThrough));

  TRY_WRAP(router->Finish(), "error building the REST routes");
  return router;
}

}  // namespace zorian::webserver
