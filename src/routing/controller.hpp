#pragma once

#include "http/context.hpp"
#include "http/route_params.hpp"
#include "routing/json_responder.hpp"
#include "settings/settings.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace routing {

// Base of every per-request controller. One object serves one request and is then dropped.
class Controller {
public:
    virtual ~Controller() = default;

    // A controller is made and dropped for every request; its memory is recycled per thread.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    void init(http::Context& ctx, const settings::Settings& settings) {
        ctx_ = &ctx;
        settings_ = &settings;
    }

    // Hooks around the action; nothing to do by default.
    virtual void Prepare() {}

    virtual void Finish() {}

    // Standard handlers, called when the resolved action name is the method itself. A derived
    // class's action of the same name (Get, Post, Delete, ...) overrides its handler.
    virtual void Get();
    virtual void Post();
    virtual void Delete();
    virtual void Put();
    virtual void Head();
    virtual void Patch();
    virtual void Options();

    http::Context& context() { return *ctx_; }

    const http::RouteParams& params() const { return ctx_->params; }

    // The context's own data map, not a copy.
    http::DataMap& data() { return ctx_->data; }

    const settings::Settings& settings() const { return *settings_; }

protected:
    // Renders data()["json"] as the whole response; false after a 500 for an unencodable value.
    bool respondJson();
    // The same for a value rendered beforehand, which the action stored under "json".
    bool respondJson(const RenderedJson& json);

private:
    void answerMethodNotAllowed();

    http::Context* ctx_ = nullptr;
    const settings::Settings* settings_ = nullptr;
};

// An operation of a controller, callable on any object of its class.
using Action = void (Controller::*)();

struct NamedAction {
    std::string_view name;
    Action run = nullptr;  // none: the controller has no operation of that name
};

// A derived class's operation as an Action; virtual operations keep dispatching virtually.
template <class C>
Action action(void (C::*operation)()) {
    static_assert(std::is_base_of_v<Controller, C>);
    return static_cast<Action>(operation);
}

// What registration knows of a controller class: its key, its operations by name and how to
// make a fresh object of it.
struct ControllerType {
    std::string key;  // "<module path>/<unit>:<class name>"
    std::string_view className;
    std::unique_ptr<Controller> (*make)();
    std::span<const NamedAction> actions;  // the class's own operations, explicitly listed

    // The operation of that name: the class's own, else one of the base's standard handlers
    // ("Get", "Put", ...); none when neither has it.
    const NamedAction* findAction(std::string_view name) const;
};

template <class C>
ControllerType controllerType(std::string_view unitPath,
                              std::string_view className,
                              std::span<const NamedAction> actions) {
    static_assert(std::is_base_of_v<Controller, C>);
    std::string key;
    key.reserve(unitPath.size() + 1 + className.size());
    key.append(unitPath).append(":").append(className);
    return ControllerType{std::move(key),
                          className,
                          []() -> std::unique_ptr<Controller> { return std::make_unique<C>(); },
                          actions};
}

// The standard handler for an upper-case method name ("GET" ... "OPTIONS"), named by the method;
// for any other method the name alone, with nothing to run.
NamedAction standardHandler(std::string_view method);

// Runs the resolved action on the controller. An action with nothing to run is a failure of
// the request (raised, for recovery to answer).
void runAction(Controller& controller, const NamedAction& action);

}  // namespace routing
