#pragma once
// Routes of sign-in, tokens, user accounts and the readiness probe.

#include "core/internal/service/auth_service.h"
#include "core/internal/service/system_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetHealth(service::SystemService& system);

http::JsonHandler PostAuthLogin(service::AuthService& auth);
http::JsonHandler PostAuthLogout(service::AuthService& auth);
http::JsonHandler PostAuthRefresh(service::AuthService& auth);
http::JsonHandler GetAuthMe(service::AuthService& auth);

http::JsonHandler PostUser(service::AuthService& auth);
http::JsonHandler GetUsers(service::AuthService& auth);
http::JsonHandler GetUserByUsername(service::AuthService& auth);
http::JsonHandler DeleteUserByUsername(service::AuthService& auth);
http::JsonHandler PutUserByUsername(service::AuthService& auth);

// GET /health on the local tree and /health on the open /public group.
void RegisterHealthRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          service::SystemService& system);
// The open /auth group and the guarded /user group.
void RegisterAuthRoutes(http::RouteGroup& authGroup, http::RouteGroup& userGroup,
                        service::AuthService& auth);

}  // namespace zorian::httphandler
