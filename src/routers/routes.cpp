/*
 * Ties URL patterns and HTTP methods to controller operations and mounts them as a tree: workflow
 * and version namespaces inside /kelvra. Rows are filed under a controller key, and each namespace
 * gets the same row collection together with the controller types it includes.
 */
#include "routers/routes.hpp"

#include "controllers/version_controller.hpp"
#include "controllers/workflow_controller.hpp"

#include <utility>

namespace routers {

web::RouteRegistry routeRows() {
    web::RouteRegistry rows;
    // The key has the "<module path>/<unit>:<class name>" form of ControllerType::key, so renaming
    // or moving a controller means changing its rows too.
    rows.file("kelvra-workflow/controllers:VersionController", {"GetAll", "/", {"get"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Post", "/", {"post"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Get", "/:workflowId", {"get"}});
    rows.file("kelvra-workflow/controllers:WorkflowController",
              {"Delete", "/:workflowId", {"delete"}});
    rows.file("kelvra-workflow/controllers:WorkflowController", {"Find", "/find/:query", {"get"}});
    return rows;
}

void declareRoutes(web::RouteTable& app, const web::Settings& settings) {
    const web::RouteRegistry rows = routeRows();
    web::Namespace workflow("/workflow", rows, settings);
    workflow.include(controllers::WorkflowController::type());
    web::Namespace version("/version", rows, settings);
    version.include(controllers::VersionController::type());
    web::Namespace kelvra("/kelvra", rows, settings);
    // Both children are moved from here, so their include calls must come first.
    kelvra.nest(std::move(workflow)).nest(std::move(version));
    web::addNamespace(app, std::move(kelvra));
}

}  // namespace routers
