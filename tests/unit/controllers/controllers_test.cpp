/*
 * Runs controller actions through the service's own route table, without a server, and checks both
 * the response and what is printed. The fixture looks up the route, resolves the action, builds
 * and initialises a controller and then runs the action while standard output leads into a pipe.
 * The request's method and the effective method are passed separately, which lets the tests play
 * through a method override.
 */
#include "controllers/version_controller.hpp"
#include "controllers/workflow_controller.hpp"
#include "routers/routes.hpp"
#include "routing/route_tree.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

// Runs what the service's table reaches for a request, the way dispatch does, and keeps what the
// action wrote to standard output.
struct Fixture : testing::Test {
    settings::Settings settings;
    routing::RouteTable routes{true};
    http::Context ctx;
    std::string echoed;

    void SetUp() override { routers::declareRoutes(routes, settings); }

    void serve(std::string_view method, std::string_view path, std::string_view effectiveMethod) {
        // The lookup also fills ctx.params, from which the action gets the identifier in the path,
        // so it has to work on the same context that init receives below.
        const routing::RouteEntry* entry = routes.find(method, path, ctx.params);
        ASSERT_NE(entry, nullptr);
        const routing::NamedAction action = entry->resolve(effectiveMethod);
        auto controller = entry->makeController();
        controller->init(ctx, settings);
        echoed = captureStdout([&] { routing::runAction(*controller, action); });
    }

    template <class F>
    static std::string captureStdout(F run) {
        int pipeFds[2];
        // The pipe is not read until run has returned, so a blocking write larger than its
        // capacity would hang the test; with O_NONBLOCK such a write fails instead.
        EXPECT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
        // Text still buffered from earlier output must go to the real descriptor now, or a later
        // flush could put it into the pipe.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        // Only bytes that reach the descriptor before run returns are captured, as standard output
        // is put back right after.
        run();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(pipeFds[1]);
        std::string out;
        char buffer[256];
        // Both write ends are closed by now, the pipe's own and its copy on standard output, so
        // read returns 0 once the pipe is empty and the loop ends.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        ::close(pipeFds[0]);
        return out;
    }
};

struct ActionCase {
    std::string name;
    std::string method;
    std::string path;
    // This picks the action within the route that method and path have found. It differs from
    // method only in the "override_delete" case.
    std::string effectiveMethod;
    std::string echoed;
    std::string body;
};

void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.name;
}

// The answer's Content-Type, set as a field or among the lines rendered beforehand.
std::string contentType(const http::Response& res) {
    // If both sources carry the type, the rendered line wins, because it is looked at last.
    std::string type(res.headers.get("Content-Type"));
    res.forEachRenderedField([&](std::string_view name, std::string_view value) {
        if (name == "Content-Type") type = value;
    });
    return type;
}

class Actions : public Fixture, public testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, EchoAndAnswer) {
    const ActionCase& c = GetParam();
    serve(c.method, c.path, c.effectiveMethod);
    EXPECT_EQ(echoed, c.echoed);
    EXPECT_EQ(ctx.response.statusOrOk(), 200);
    EXPECT_EQ(contentType(ctx.response), "application/json; charset=utf-8");
    EXPECT_EQ(ctx.response.body, c.body);
}

// In the escaped case ESC becomes the four characters \x1B, and CR and LF become \x0D\x0A, so "[E]
// x" cannot start a line of its own. Tab, backslash and the two bytes of an accented letter pass
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Actions,
    testing::Values(
        ActionCase{"version", "GET", "/kelvra/version", "GET", "", R"({"version":"1"})"},
        ActionCase{"create", "POST", "/kelvra/workflow", "POST", "", R"({"Id":"?"})"},
        ActionCase{"get", "GET", "/kelvra/workflow/abc", "GET", "abc\n", "null"},
        ActionCase{"delete", "DELETE", "/kelvra/workflow/abc", "DELETE", "abc\n", "null"},
        ActionCase{"find", "GET", "/kelvra/workflow/find/a b", "GET", "a b\n", "null"},
        // An echo is one line whatever the id holds, and no terminal sequence.
        ActionCase{"control_bytes_escaped",
                   "GET",
                   "/kelvra/workflow/find/q\x1b]0;PWNED\x07\x1b[2J\r\n[E] x",
                   "GET",
                   "q\\x1B]0;PWNED\\x07\\x1B[2J\\x0D\\x0A[E] x\n",
                   "null"},
        ActionCase{"tab_backslash_utf8_as_they_are",
                   "GET",
                   "/kelvra/workflow/a\t\\\xc3\xa9",
                   "GET",
                   "a\t\\\xc3\xa9\n",
                   "null"},
        // POST overridden to DELETE reaches Delete without an identifier: an empty line.
        ActionCase{"override_delete", "POST", "/kelvra/workflow", "DELETE", "\n", "null"}),
    [](const auto& info) { return info.param.name; });

// The route is found by POST, so the lookup succeeds; it is resolving PUT within that entry that
// leads to the 405 answer.
TEST_F(Fixture, OverrideToPutAnswersMethodNotAllowed) {
    serve("POST", "/kelvra/workflow", "PUT");
    EXPECT_EQ(echoed, "");
    EXPECT_EQ(ctx.response.status, 405);
    EXPECT_EQ(ctx.response.body, "Method Not Allowed\n");
}

TEST_F(Fixture, PayloadsAreStoredUnderJson) {
    serve("GET", "/kelvra/version", "GET");
    EXPECT_EQ(ctx.data.at("json"), (boost::json::object{{"version", "1"}}));
}

TEST_F(Fixture, FailedEchoStillAnswers) {
    const routing::RouteEntry* entry = routes.find("GET", "/kelvra/workflow/abc", ctx.params);
    ASSERT_NE(entry, nullptr);
    auto controller = entry->makeController();
    controller->init(ctx, settings);
    // Flushing before the descriptor is closed keeps earlier buffered output from being lost.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    // The steps of serve are repeated by hand because its capture would give the action a working
    // pipe. With the descriptor closed, a write to it fails, and the action must still fill in the
    // body.
    routing::runAction(*controller, entry->resolve("GET"));
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(ctx.response.body, "null");
}

}  // namespace
