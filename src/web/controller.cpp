/*
 * Maps HTTP methods and action names to controller member functions and runs them. Two tables
 * point at the same handlers: standardHandler searches by HTTP method, findAction by operation
 * name after the controller type's own actions. The handlers defined here answer 405. Either
 * lookup can miss, and runAction turns a NamedAction without a function into an exception.
 */
#include "web/controller.hpp"

#include "web/json_responder.hpp"

#include <stdexcept>
#include <string>

namespace web {

namespace {

// Standard handlers by the method that reaches them.
constexpr NamedAction kStandardHandlers[] = {
    {"GET", &Controller::Get},
    {"POST", &Controller::Post},
    {"DELETE", &Controller::Delete},
    {"PUT", &Controller::Put},
    {"HEAD", &Controller::Head},
    {"PATCH", &Controller::Patch},
    {"OPTIONS", &Controller::Options},
};

// The same handlers as operations every controller inherits, by their operation names.
constexpr NamedAction kBaseOperations[] = {
    {"Get", &Controller::Get},
    {"Post", &Controller::Post},
    {"Delete", &Controller::Delete},
    {"Put", &Controller::Put},
    {"Head", &Controller::Head},
    {"Patch", &Controller::Patch},
    {"Options", &Controller::Options},
};

}  // namespace

void Controller::Get() {
    answerMethodNotAllowed();
}

void Controller::Post() {
    answerMethodNotAllowed();
}

void Controller::Delete() {
    answerMethodNotAllowed();
}

void Controller::Put() {
    answerMethodNotAllowed();
}

void Controller::Head() {
    answerMethodNotAllowed();
}

void Controller::Patch() {
    answerMethodNotAllowed();
}

void Controller::Options() {
    answerMethodNotAllowed();
}

bool Controller::respondJson() {
    return web::respondJson(*ctx_, *settings_);
}

// The headers are set before the status is written, and the body comes last.
void Controller::answerMethodNotAllowed() {
    Response& response = ctx_->response;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.writeHeader(405);
    response.write("Method Not Allowed\n");
}

// The type's own actions are searched first, so an entry named "Get" there hides the inherited
// one. The match is case-sensitive, and an unknown name gives null.
const NamedAction* ControllerType::findAction(std::string_view name) const {
    for (const NamedAction& a : actions) {
        if (a.name == name) return &a;
    }
    for (const NamedAction& a : kBaseOperations) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

NamedAction standardHandler(std::string_view method) {
    for (const NamedAction& h : kStandardHandlers) {
        if (h.name == method) return h;
    }
    // An unknown method such as "BREW" keeps its name with a null function, so runAction can name
    // it in its error.
    return NamedAction{method, nullptr};
}

void runAction(Controller& controller, const NamedAction& action) {
    if (!action.run) {
        throw std::runtime_error("'" + std::string(action.name) +
                                 "' method doesn't exist in the controller");
    }
    (controller.*action.run)();
}

}  // namespace web
