#include "controllers/workflow_controller.hpp"

#include "controllers/unit_path.hpp"
#include "logging/standard_output.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace controllers {

void WorkflowController::Post() {
    boost::json::object& data = this->data();
    data["json"] = boost::json::object({{"Id", "?"}}, data.storage());
    respondJson();
}

void WorkflowController::Get() {
    echoParam(":workflowId");
    respondJson();
}

void WorkflowController::Find() {
    echoParam(":query");
    respondJson();
}

void WorkflowController::Delete() {
    echoParam(":workflowId");
    respondJson();
}

// Through the console's own writer, so echoes and log lines never interleave within a line; a
// failed or stalled standard output is not the client's concern, so the answer goes out
// regardless.
void WorkflowController::echoParam(std::string_view name) {
    const std::string_view value = params().get(name);
    char small[256];
    std::string large;
    char* line = small;
    if (value.size() + 1 > sizeof small) {
        large.resize(value.size() + 1);
        line = large.data();
    }
    value.copy(line, value.size());
    line[value.size()] = '\n';
    logging::writeStandardOutput(std::string_view(line, value.size() + 1));
}

const web::ControllerType& WorkflowController::type() {
    static const web::NamedAction actions[] = {
        {"Post", web::action(&WorkflowController::Post)},
        {"Get", web::action(&WorkflowController::Get)},
        {"Find", web::action(&WorkflowController::Find)},
        {"Delete", web::action(&WorkflowController::Delete)},
    };
    static const web::ControllerType type =
        web::controllerType<WorkflowController>(kUnitPath, "WorkflowController", actions);
    return type;
}

}  // namespace controllers
