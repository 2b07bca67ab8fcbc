/*
 * Serves a constant version object as JSON, and describes the controller and its one named action
 * for routing.
 */
#include "controllers/version_controller.hpp"

#include "controllers/unit_path.hpp"

#include <boost/json/object.hpp>

namespace controllers {

void VersionController::GetAll() {
    boost::json::object& data = this->data();
    data["json"] = boost::json::object({{"version", "1"}}, data.storage());
    respondJson();
}

const web::ControllerType& VersionController::type() {
    static const web::NamedAction actions[] = {
        {"GetAll", web::action(&VersionController::GetAll)},
    };
    // Built once, on the first call; every caller gets a reference to the same object.
    static const web::ControllerType type =
        web::controllerType<VersionController>(kUnitPath, "VersionController", actions);
    return type;
}

}  // namespace controllers
