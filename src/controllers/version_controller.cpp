#include "controllers/version_controller.hpp"

#include "controllers/unit_path.hpp"

#include <boost/json/object.hpp>

namespace controllers {

namespace {

// The same answer for every request, rendered once.
const web::RenderedJson& versionJson() {
    static const web::RenderedJson json(boost::json::object{{"version", "1"}});
    return json;
}

}  // namespace

void VersionController::GetAll() {
    const web::RenderedJson& json = versionJson();
    data().insert_or_assign("json", json.value());
    respondJson(json);
}

const web::ControllerType& VersionController::type() {
    versionJson();  // rendered at registration, before the first request
    static const web::NamedAction actions[] = {
        {"GetAll", web::action(&VersionController::GetAll)},
    };
    static const web::ControllerType type =
        web::controllerType<VersionController>(kUnitPath, "VersionController", actions);
    return type;
}

}  // namespace controllers
