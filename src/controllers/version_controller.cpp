#include "controllers/version_controller.hpp"

#include "controllers/unit_path.hpp"

#include <boost/json/object.hpp>

namespace controllers {

namespace {

// The same answer for every request, rendered once.
const routing::RenderedJson& versionJson() {
    static const routing::RenderedJson json(boost::json::object{{"version", "1"}});
    return json;
}

}  // namespace

void VersionController::GetAll() {
    const routing::RenderedJson& json = versionJson();
    // Shared, not copied: the value is the same for every request.
    data().share("json", json.value());
    respondJson(json);
}

const routing::ControllerType& VersionController::type() {
    versionJson();  // rendered at registration, before the first request
    static const routing::NamedAction actions[] = {
        {"GetAll", routing::action(&VersionController::GetAll)},
    };
    static const routing::ControllerType type =
        routing::controllerType<VersionController>(kUnitPath, "VersionController", actions);
    return type;
}

}  // namespace controllers
