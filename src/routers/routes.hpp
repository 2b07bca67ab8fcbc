#pragma once

#include "web/namespace.hpp"
#include "web/route_tree.hpp"
#include "web/settings.hpp"

namespace routers {

// The service's route rows, filed by controller key.
web::RouteRegistry routeRows();

// Files the route rows and adds the namespace tree under /kelvra to the application's table.
// Throws web::RegistrationError when a row cannot be registered.
void declareRoutes(web::RouteTable& app, const web::Settings& settings);

}  // namespace routers
