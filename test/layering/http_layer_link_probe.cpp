// Builds the core's router with every route domain it knows, so that the
// program carries the HTTP layer (handlers, websocket streams, pass-through)
// and whatever it links; check_lean_links.sh then reads what it needs at run
// time. The layer reaches the stores only through the service interfaces.

#include "core/internal/webserver/route_map.h"

int main() {
  auto router = zorian::webserver::NewRouter({});
  return router ? 0 : 1;
}
