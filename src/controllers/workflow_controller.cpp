#include "controllers/workflow_controller.hpp"

#include "controllers/unit_path.hpp"
#include "logging/log_text.hpp"
#include "logging/standard_output.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace controllers {

void WorkflowController::Post() {
    http::DataMap& data = this->data();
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
// regardless. The value is escaped (appendLogSafe), so an id writes one line and no terminal
// sequence.
void WorkflowController::echoParam(std::string_view name) {
    // Reused per thread; a long id leaves no large buffer behind.
    constexpr size_t kKeptBytes = 4096;
    thread_local std::string line;
    line.clear();
    logging::appendLogSafe(line, params().get(name));
    line += '\n';
    logging::writeStandardOutput(line);
    if (line.capacity() > kKeptBytes) std::string().swap(line);
}

const routing::ControllerType& WorkflowController::type() {
    static const routing::NamedAction actions[] = {
        {"Post", routing::action(&WorkflowController::Post)},
        {"Get", routing::action(&WorkflowController::Get)},
        {"Find", routing::action(&WorkflowController::Find)},
        {"Delete", routing::action(&WorkflowController::Delete)},
    };
    static const routing::ControllerType type =
        routing::controllerType<WorkflowController>(kUnitPath, "WorkflowController", actions);
    return type;
}

}  // namespace controllers
