/*
 * Checks how rows filed in a RouteRegistry become routes: a Namespace includes a controller, picks
 * up the rows filed under that controller's key, and is then added to the application's
 * RouteTable, where lookups are made. The order matters: rows are filed first, then included, then
 * the namespace is moved into the table. The tests cover rejected mappings, prefixes of nested
 * namespaces, rows that replace each other, letter case, the "*" method and backtracking. Fixture
 * holds the settings, registry and table that these steps share.
 */
#include "routing/namespace.hpp"

#include "http/methods.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Its actions do nothing, because the tests compare the name of the action that a route resolves
// to and do not run it.
class ProbeController : public routing::Controller {
public:
    void Run() {}

    void Other() {}

    // The function-local statics are built on the first call, and later calls return the same
    // object. Rows can name just the actions listed here; a member function left out of the list
    // counts as nonexistent.
    static const routing::ControllerType& type() {
        static const routing::NamedAction actions[] = {
            {"Run", routing::action(&ProbeController::Run)},
            {"Other", routing::action(&ProbeController::Other)},
        };
        static const routing::ControllerType type =
            routing::controllerType<ProbeController>("tests/unit", "ProbeController", actions);
        return type;
    }
};

// A controller with no actions, and for which no rows are filed.
class SilentController : public routing::Controller {
public:
    static const routing::ControllerType& type() {
        static const routing::ControllerType type =
            routing::controllerType<SilentController>("tests/unit", "SilentController", {});
        return type;
    }
};

// The action a request reaches in the table, or "" when none.
std::string reached(const routing::RouteTable& table,
                    std::string_view method,
                    std::string_view path,
                    http::RouteParams* params = nullptr) {
    // Receives the route parameters when the caller does not ask for them.
    http::RouteParams scratch;
    const routing::RouteEntry* entry = table.find(method, path, params ? *params : scratch);
    return entry ? std::string(entry->resolve(method).name) : std::string();
}

struct Fixture : testing::Test {
    settings::Settings settings;
    routing::RouteRegistry rows;
    // True makes matching case-sensitive; the case-insensitive test replaces this table before
    // adding routes.
    routing::RouteTable app{true};

    void file(routing::RouteRow row) { rows.file(ProbeController::type().key, std::move(row)); }

    // Reads the rows filed so far, so call file() first.
    void addProbeUnder(std::string prefix) {
        routing::Namespace ns(std::move(prefix), rows, settings);
        ns.include(ProbeController::type());
        routing::addNamespace(app, std::move(ns));
    }
};

// The methods and the action of a row are checked as one mapping text, such as "get,fetch:Run",
// which is why the messages quote it in that form.
struct MappingErrorCase {
    std::string name;
    std::vector<std::string> methods;
    std::string action;
    std::string message;
};

void PrintTo(const MappingErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// Fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MappingErrors : public Fixture, public testing::WithParamInterface<MappingErrorCase> {};

TEST_P(MappingErrors, StopRegistration) {
    const MappingErrorCase& c = GetParam();
    // Outside the try block: filing a bad row must succeed, and the error is expected from
    // include().
    file({c.action, "/x", c.methods});
    routing::Namespace ns("/probe", rows, settings);
    try {
        ns.include(ProbeController::type());
        FAIL() << "registered";
    } catch (const routing::RegistrationError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Extra separators spoil the mapping: "get:x" with "Run" reads "get:x:Run", and "Run;post" leaves
// a second entry, "post", without an action. With several methods, the message quotes the whole
// mapping and then the unknown one.
INSTANTIATE_TEST_SUITE_P(
    Table,
    MappingErrors,
    testing::Values(
        MappingErrorCase{"colon_in_method", {"get:x"}, "Run", "method mapping format is invalid"},
        MappingErrorCase{
            "entry_without_action", {"get"}, "Run;post", "method mapping format is invalid"},
        MappingErrorCase{"unknown_method",
                         {"fetch"},
                         "Run",
                         "fetch:Run is an invalid method mapping. Method doesn't exist fetch"},
        MappingErrorCase{"second_method_unknown",
                         {"get", "fetch"},
                         "Run",
                         "get,fetch:Run is an invalid method mapping. Method doesn't exist fetch"},
        MappingErrorCase{"missing_action",
                         {"get"},
                         "Missing",
                         "'Missing' method doesn't exist in the controller ProbeController"},
        MappingErrorCase{"method_name_is_no_operation",
                         {"get"},
                         "GET",
                         "'GET' method doesn't exist in the controller ProbeController"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Fixture, NestedPatternsGetEveryPrefixOnce) {
    file({"Run", "/", {"get"}});
    file({"Other", "/:id", {"get"}});
    file({"Run", "/inner/x", {"post"}});  // already begins with its namespace's prefix
    routing::Namespace inner("/inner", rows, settings);
    inner.include(ProbeController::type());
    routing::Namespace outer("/outer", rows, settings);
    outer.nest(std::move(inner));
    routing::addNamespace(app, std::move(outer));

    http::RouteParams params;
    // The row "/" is reached without a trailing slash, though its pattern keeps one.
    const routing::RouteEntry* root = app.find("GET", "/outer/inner", params);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->pattern(), "/outer/inner/");
    const routing::RouteEntry* byId = app.find("GET", "/outer/inner/7", params);
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(byId->pattern(), "/outer/inner/:id");
    EXPECT_EQ(params.get(":id"), "7");
    // For this row the path that matches and the pattern reported differ: the path contains /inner
    // twice, while the pattern has it once. A request for the reported pattern therefore does not
    // reach the action, as the last check shows.
    const routing::RouteEntry* kept = app.find("POST", "/outer/inner/inner/x", params);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->pattern(), "/outer/inner/x");
    EXPECT_EQ(reached(app, "POST", "/outer/inner/x"), "");
}

// Replacement works per method: the second GET row displaces the first, while the POST row on the
// same pattern stands beside it.
TEST_F(Fixture, LaterRowForTheSameMethodAndPatternWins) {
    file({"Run", "/x", {"get"}});
    file({"Other", "/x", {"get"}});
    file({"Run", "/x", {"post"}});
    addProbeUnder("/p");
    EXPECT_EQ(reached(app, "GET", "/p/x"), "Other");
    EXPECT_EQ(reached(app, "POST", "/p/x"), "Run");
}

TEST_F(Fixture, CaseInsensitiveRowsDifferingInCaseShareOneNode) {
    // The setting and the table's own flag are switched together, before any route is added.
    settings.RouterCaseSensitive = false;
    app = routing::RouteTable(false);
    file({"Run", "/Items/:Id", {"get"}});
    file({"Other", "/items/:Id", {"get"}});
    addProbeUnder("/p");
    http::RouteParams params;
    EXPECT_EQ(reached(app, "GET", "/P/ITEMS/Ab", &params), "Other");
    // Only matching ignores case; the captured value keeps the spelling of the request, and the
    // parameter name that of the row.
    EXPECT_EQ(params.get(":Id"), "Ab");
}

TEST_F(Fixture, StarReachesEveryRecognisedMethod) {
    file({"Run", "/any", {"*"}});
    addProbeUnder("/p");
    for (std::string_view method : http::kRecognisedMethods) {
        EXPECT_EQ(reached(app, method, "/p/any"), "Run") << method;
    }
    // Rows may name methods in lower case, but a lookup needs the exact upper-case name, and "*"
    // does not extend to unknown methods.
    EXPECT_EQ(reached(app, "get", "/p/any"), "");
    EXPECT_EQ(reached(app, "FOO", "/p/any"), "");
}

TEST_F(Fixture, ControllerWithoutRowsAddsNothing) {
    // This row belongs to the other controller, so it must not appear when SilentController is
    // included.
    file({"Run", "/x", {"get"}});
    routing::Namespace ns("/p", rows, settings);
    ns.include(SilentController::type());
    EXPECT_TRUE(ns.table().empty());
    routing::addNamespace(app, std::move(ns));
    EXPECT_TRUE(app.empty());
}

// Two namespaces under the same prefix become two static children; lookup backtracks from the
// first into the second.
TEST_F(Fixture, LookupBacktracksAcrossNamespacesWithTheSamePrefix) {
    file({"Run", "/x", {"get"}});
    addProbeUnder("/p");
    // A fresh registry keeps "/x" out of the second namespace; the routes already added to app
    // stay.
    rows = routing::RouteRegistry();
    file({"Other", "/y", {"get"}});
    addProbeUnder("/p");
    EXPECT_EQ(reached(app, "GET", "/p/x"), "Run");
    EXPECT_EQ(reached(app, "GET", "/p/y"), "Other");
}

}  // namespace
