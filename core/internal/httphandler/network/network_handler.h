#pragma once
// Routes of the LAN, the Wi-Fi client and the access point. The stored
// passphrases are answered to callers with a token and to callers on the
// gateway itself: the web interface posts its forms back whole, and the
// display agent shows the access point's on its panel. The open route never
// carries one, and no route writes one to the log.

#include "core/internal/service/network_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetLanConfiguration(service::NetworkService& network);
http::JsonHandler GetLanState(service::NetworkService& network);
http::JsonHandler PostLanConfigure(service::NetworkService& network);
http::JsonHandler PostWlanScan(service::NetworkService& network);
http::JsonHandler GetWlanConfiguration(service::NetworkService& network);
http::JsonHandler GetWlanState(service::NetworkService& network);
http::JsonHandler PostWlanConfigure(service::NetworkService& network);
// `withPassphrase` false: the open route, which answers the passphrase empty.
http::JsonHandler GetAccessPointStatus(service::NetworkService& network, bool withPassphrase);
http::JsonHandler PostAccessPointStartWithParams(service::NetworkService& network);
http::JsonHandler PostAccessPointStop(service::NetworkService& network);

// `local` is /com/v1, `publicGroup` /api/v1/public, `guarded` the
// token-checked group at /api/v1.
void RegisterNetworkRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                           http::RouteGroup& guarded, service::NetworkService& network);

}  // namespace zorian::httphandler
