#pragma once
// Routes of sign-in, tokens, user accounts and the readiness probe.

#include <memory>

#include "core/internal/service/auth_service.h"
#include "core/internal/service/system_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetHealth(std::shared_ptr<service::SystemService> system);

http::JsonHandler PostAuthLogin(std::shared_ptr<service::AuthService> auth);
http::JsonHandler PostAuthLogout(std::shared_ptr<service::AuthService> auth);
http::JsonHandler PostAuthRefresh(std::shared_ptr<service::AuthService> auth);
http::JsonHandler GetAuthMe(std::shared_ptr<service::AuthService> auth);

http::JsonHandler PostUser(std::shared_ptr<service::AuthService> auth);
http::JsonHandler GetUsers(std::shared_ptr<service::AuthService> auth);
http::JsonHandler GetUserByUsername(std::shared_ptr<service::AuthService> auth);
http::JsonHandler DeleteUserByUsername(std::shared_ptr<service::AuthService> auth);
http::JsonHandler PutUserByUsername(std::shared_ptr<service::AuthService> auth);

// GET /health on the local tree and /health on the open /public group.
void RegisterHealthRoutes(http::RouteGroup& local, http::RouteGroup& publicGroup,
                          std::shared_ptr<service::SystemService> system);
// The open /auth group and the guarded /user group.
void RegisterAuthRoutes(http::RouteGroup& authGroup, http::RouteGroup& userGroup,
                        std::shared_ptr<service::AuthService> auth);

}  // namespace zorian::httphandler
