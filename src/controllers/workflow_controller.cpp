#include "controllers/workflow_controller.hpp"

#include "controllers/unit_path.hpp"
#include "logging/standard_output.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace controllers {

void WorkflowController::Post() {
    data()["json"] = boost::json::object{{"Id", "?"}};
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
    std::string line;
    line.reserve(value.size() + 1);
    line.append(value);
    line.push_back('\n');
    logging::writeStandardOutput(line);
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
