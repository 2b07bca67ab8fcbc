/*
 * Checks how controller actions are found and run. standardHandler turns an HTTP method name into
 * a named action, and runAction runs that on a controller which init has bound to a context and
 * settings. The controller used here overrides Get alone, so its other standard handlers show the
 * inherited 405 answer.
 */
#include "routing/controller.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Overrides one standard handler, as a resource controller's Get action does.
class GetOnlyController : public routing::Controller {
public:
    void Get() override { context().response.write("own get"); }

    static const routing::ControllerType& type() {
        // A function-local static is built once, on the first call, so the returned reference
        // stays valid for later callers.
        static const routing::ControllerType type =
            routing::controllerType<GetOnlyController>("tests/unit", "GetOnlyController", {});
        return type;
    }
};

struct Fixture : testing::Test {
    http::Context ctx;
    settings::Settings settings;
    GetOnlyController controller;

    // The controller works on the fixture's own context, so tests read the answer straight from
    // ctx.
    void SetUp() override { controller.init(ctx, settings); }
};

class StandardHandlers : public Fixture, public testing::WithParamInterface<const char*> {};

TEST_P(StandardHandlers, AnswerMethodNotAllowed) {
    const routing::NamedAction handler = routing::standardHandler(GetParam());
    EXPECT_EQ(handler.name, GetParam());
    routing::runAction(controller, handler);
    EXPECT_EQ(ctx.response.status, 405);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ctx.response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ctx.response.body, "Method Not Allowed\n");
}

// GET is left out because GetOnlyController overrides it and does not answer 405.
INSTANTIATE_TEST_SUITE_P(Table,
                         StandardHandlers,
                         testing::Values("POST", "DELETE", "PUT", "HEAD", "PATCH", "OPTIONS"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Fixture, DerivedActionIsItsStandardHandler) {
    routing::runAction(controller, routing::standardHandler("GET"));
    EXPECT_EQ(ctx.response.body, "own get");
}

TEST_F(Fixture, OnlyTheSevenUpperCaseNamesAreStandardHandlers) {
    for (const char* method : {"TRACE", "get", "Get"}) {
        const routing::NamedAction handler = routing::standardHandler(method);
        EXPECT_EQ(handler.name, method);
        // The lookup itself does not fail for an unknown name. It returns an action with nothing
        // to run, and runAction is what throws.
        EXPECT_EQ(handler.run, nullptr) << method;
        EXPECT_THROW(routing::runAction(controller, handler), std::runtime_error) << method;
    }
    // The status is still at its initial 0, so the refused handlers wrote no answer.
    EXPECT_EQ(ctx.response.status, 0);
}

TEST_F(Fixture, OperationsIncludeTheInheritedStandardHandlers) {
    const routing::ControllerType& type = GetOnlyController::type();
    EXPECT_EQ(type.key, "tests/unit:GetOnlyController");
    const routing::NamedAction* put = type.findAction("Put");
    ASSERT_NE(put, nullptr);
    routing::runAction(controller, *put);
    EXPECT_EQ(ctx.response.status, 405);
    // Actions are filed under the method's own spelling, "Put", while standardHandler takes the
    // HTTP name "PUT".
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
