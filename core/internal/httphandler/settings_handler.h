#pragma once
// Routes of the gateway's own settings record.

#include "core/internal/service/configuration_service.h"
#include "core/pkg/httpserver/response_writer.h"
#include "core/pkg/httpserver/router.h"

namespace zorian::httphandler {

http::JsonHandler GetConfigurationZorian(service::ConfigurationService& configuration);
http::JsonHandler PutConfigurationZorian(service::ConfigurationService& configuration);

// The guarded /configuration/zorian group.
void RegisterSettingsRoutes(http::RouteGroup& zorianGroup,
                            service::ConfigurationService& configuration);

}  // namespace zorian::httphandler
