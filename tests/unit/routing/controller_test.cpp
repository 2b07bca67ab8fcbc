/*
 * Covers what a controller inherits and how actions are found and run. The test controller
 * overrides only Get, so the other standard handlers show their inherited answer of 405. Handlers
 * are reached in two ways, by HTTP method through standardHandler and by action name through the
 * controller's type, and both end in runAction on a controller that init has bound to a context.
 */
#include "routing/controller.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Overrides one standard handler, as a resource controller's Get action does.
class GetOnlyController : public web::Controller {
public:
    void Get() override { context().response.write("own get"); }

    static const web::ControllerType& type() {
        // Built on the first call and shared afterwards, so the returned reference stays valid for
        // later callers.
        static const web::ControllerType type =
            web::controllerType<GetOnlyController>("tests/unit", "GetOnlyController", {});
        return type;
    }
};

struct Fixture : testing::Test {
    // The context and settings are declared before the controller and so outlive it, which matters
    // because init makes it refer to them.
    web::Context ctx;
    web::Settings settings;
    GetOnlyController controller;

    void SetUp() override { controller.init(ctx, settings); }
};

class StandardHandlers : public Fixture, public testing::WithParamInterface<const char*> {};

TEST_P(StandardHandlers, AnswerMethodNotAllowed) {
    const web::NamedAction handler = web::standardHandler(GetParam());
    EXPECT_EQ(handler.name, GetParam());
    web::runAction(controller, handler);
    EXPECT_EQ(ctx.response.status, 405);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ctx.response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ctx.response.body, "Method Not Allowed\n");
}

INSTANTIATE_TEST_SUITE_P(Table,
                         StandardHandlers,
                         testing::Values("POST", "DELETE", "PUT", "HEAD", "PATCH", "OPTIONS"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Fixture, DerivedActionIsItsStandardHandler) {
    // The handler is looked up without naming the class, so the override must be reached through
    // the controller object itself.
    web::runAction(controller, web::standardHandler("GET"));
    EXPECT_EQ(ctx.response.body, "own get");
}

TEST_F(Fixture, OnlyTheSevenUpperCaseNamesAreStandardHandlers) {
    for (const char* method : {"TRACE", "get", "Get"}) {
        const web::NamedAction handler = web::standardHandler(method);
        EXPECT_EQ(handler.name, method);
        // An unknown method still gives a handler carrying its name, but with nothing to run;
        // runAction turns that into an exception.
        EXPECT_EQ(handler.run, nullptr) << method;
        EXPECT_THROW(web::runAction(controller, handler), std::runtime_error) << method;
    }
    // Still 0, because none of the failed runs wrote a status.
    EXPECT_EQ(ctx.response.status, 0);
}

TEST_F(Fixture, OperationsIncludeTheInheritedStandardHandlers) {
    const web::ControllerType& type = GetOnlyController::type();
    EXPECT_EQ(type.key, "tests/unit:GetOnlyController");
    const web::NamedAction* put = type.findAction("Put");
    ASSERT_NE(put, nullptr);
    web::runAction(controller, *put);
    EXPECT_EQ(ctx.response.status, 405);
    // Action names are spelled like the member functions, so "PUT" finds nothing here although
    // standardHandler accepts it. Prepare is not offered as an action.
    EXPECT_EQ(type.findAction("PUT"), nullptr);
    EXPECT_EQ(type.findAction("Prepare"), nullptr);
}

TEST_F(Fixture, DataIsTheContextsOwnMap) {
    controller.data()["json"] = 1;
    EXPECT_EQ(ctx.data.at("json"), 1);
    EXPECT_EQ(&controller.context(), &ctx);
    EXPECT_EQ(&controller.settings(), &settings);
}

}  // namespace
