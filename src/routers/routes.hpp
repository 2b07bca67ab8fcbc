#pragma once

#include "routing/namespace.hpp"
#include "routing/route_tree.hpp"
#include "settings/settings.hpp"

namespace routers {

// The service's route rows, filed by controller key.
routing::RouteRegistry routeRows();

// Files the route rows and adds the namespace tree under /kelvra to the application's table.
// Throws routing::RegistrationError when a row cannot be registered.
void declareRoutes(routing::RouteTable& app, const settings::Settings& settings);

}  // namespace routers
