/*
 * Lists the service's routes by controller key and builds the namespace tree that brings them into
 * the application's table. Row patterns are relative to the namespaces around them, so
 * "/:workflowId" of the workflow controller ends up as "/kelvra/workflow/:workflowId".
 */
#include "routers/routes.hpp"

#include "controllers/version_controller.hpp"
#include "controllers/workflow_controller.hpp"

#include <utility>

namespace routers {

routing::RouteRegistry routeRows() {
    routing::RouteRegistry rows;
    rows.file("kelvra-workflow/controllers:VersionController", {"GetAll", "/", {"get"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Post", "/", {"post"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Get", "/:workflowId", {"get"}});
    rows.file("kelvra-workflow/controllers:WorkflowController",
              {"Delete", "/:workflowId", {"delete"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Find", "/find/:query", {"get"}});
    return rows;
}

void declareRoutes(routing::RouteTable& app, const settings::Settings& settings) {
    // Declared before the namespaces that are given it, so it is destroyed after them.
    const routing::RouteRegistry rows = routeRows();
    routing::Namespace workflow("/workflow", rows, settings);
    workflow.include(controllers::WorkflowController::type());
    routing::Namespace version("/version", rows, settings);
    version.include(controllers::VersionController::type());
    routing::Namespace kelvra("/kelvra", rows, settings);
    // Both inner namespaces are moved from here, so their controllers have to be included before
    // this line.
    kelvra.nest(std::move(workflow)).nest(std::move(version));
    routing::addNamespace(app, std::move(kelvra));
}

}  // namespace routers
