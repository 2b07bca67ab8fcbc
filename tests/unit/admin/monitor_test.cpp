/*
 * Drives the monitoring handler with hand-built contexts, with no listener or socket in between.
 * The fixture holds the metrics, the readiness state and the handler made from them; tests change
 * the first two and then ask for a page to see the effect. The table checks status, type, body and
 * Allow header for single requests, and the tests after it follow the state across several.
 */
#include "admin/monitor.hpp"

#include "metric_samples.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
const std::string kExposition = "text/plain; version=0.0.4; charset=utf-8";

class Monitor : public testing::Test {
protected:
    http::Context serve(const std::string& method, const std::string& path) {
        http::Context ctx;
        ctx.request.method = method;
        ctx.request.target = path;
        // The target keeps the query while the path loses it: "/metrics?x=1" gives "/metrics".
        // Without a "?", find returns npos and substr keeps the whole text.
        ctx.request.path = path.substr(0, path.find('?'));
        handler_.serve(ctx);
        return ctx;
    }

    // Members are built in the order of their declaration, so the metrics and the readiness must
    // stand ahead of the handler that receives them. The handler has to work on these very
    // objects, since the tests change them after it is built and expect its answers to follow.
    metrics::Metrics metrics_{std::vector<std::string>{"/kelvra/version/"},
                              {http::ListenerName::http, http::ListenerName::admin}};
    admin::Readiness readiness_;
    // The two strings are the finished bodies of /routes and /settings, in that order.
    admin::MonitorHandler handler_{metrics_, readiness_, {"[\"routes\"]", "{\"settings\":1}"}};
};

struct PageCase {
    // GoogleTest makes the name part of the test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    std::string name, method, path;
    int status;
    std::string type;
    std::string body;  // "" when only its start matters (checked elsewhere)
};

class Pages : public Monitor, public testing::WithParamInterface<PageCase> {};

TEST_P(Pages, AnswerWithTheirStatusAndType) {
    // Readiness begins as "starting", so without this call the "ready" case would get 503.
    readiness_.serving();
    const PageCase& c = GetParam();
    const http::Context ctx = serve(c.method, c.path);
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), c.type);
    if (!c.body.empty()) {
        EXPECT_EQ(ctx.response.body, c.body);
    }
    EXPECT_EQ(ctx.response.headers.has("Allow"), c.status == 405);
    if (c.status == 405) {
        EXPECT_EQ(ctx.response.headers.get("Allow"), "GET, HEAD");
    }
}

// The path is judged before the method: POST to "/nothing" gives 404, while POST to the known
// "/metrics" gives 405. Methods are case-sensitive, so "get" is refused on a page that GET may
// read.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Pages,
    testing::Values(PageCase{"index", "GET", "/", 200, kText, ""},
                    PageCase{"health", "GET", "/healthz", 200, kText, "ok"},
                    // HEAD gets the same answer; the wire leaves the body out.
                    PageCase{"health_head", "HEAD", "/healthz", 200, kText, "ok"},
                    PageCase{"ready", "GET", "/readyz", 200, kText, "ok"},
                    PageCase{"metrics", "GET", "/metrics", 200, kExposition, ""},
                    PageCase{"metrics_with_query", "GET", "/metrics?x=1", 200, kExposition, ""},
                    PageCase{"routes", "GET", "/routes", 200, kJson, "[\"routes\"]"},
                    PageCase{"settings", "HEAD", "/settings", 200, kJson, "{\"settings\":1}"},
                    PageCase{"post", "POST", "/metrics", 405, kText, "405 method not allowed\n"},
                    PageCase{"delete", "DELETE", "/", 405, kText, "405 method not allowed\n"},
                    PageCase{"lower_case_get", "get", "/healthz", 405, kText, ""},
                    PageCase{
                        "unknown", "GET", "/kelvra/version", 404, kText, "404 page not found\n"},
                    // Paths are matched as they are: no cleaning, no trailing slash.
                    PageCase{"trailing_slash", "GET", "/metrics/", 404, kText, ""},
                    PageCase{"unknown_with_post", "POST", "/nothing", 404, kText, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Monitor, TheIndexListsEveryPage) {
    const std::string body = serve("GET", "/").response.body;
    for (const char* page : {"/healthz", "/readyz", "/metrics", "/routes", "/settings"}) {
        // The newline before and the blank after tie the match to a whole path at the start of a
        // line, so a mention inside a description does not count.
        EXPECT_NE(body.find(std::string("\n") + page + " "), std::string::npos) << page;
    }
}

TEST_F(Monitor, ReadinessFollowsTheListenersAndTheDrain) {
    const http::Context starting = serve("GET", "/readyz");
    EXPECT_EQ(starting.response.status, 503);
    EXPECT_EQ(starting.response.body, "starting");
    readiness_.serving();
    EXPECT_EQ(serve("GET", "/readyz").response.status, 200);
    readiness_.draining();
    const http::Context draining = serve("GET", "/readyz");
    EXPECT_EQ(draining.response.status, 503);
    EXPECT_EQ(draining.response.body, "draining");
    // Liveness does not depend on it.
    EXPECT_EQ(serve("GET", "/healthz").response.status, 200);
}

TEST_F(Monitor, MetricsPageIsRenderedAtEachRead) {
    metrics_.local().cacheHits.add();
    EXPECT_EQ(sampleValue(serve("GET", "/metrics").response.body, "kelvra_static_cache_hits_total"),
              1);
    // The second read is the point of the test: a page kept from the first one would still show 1.
    metrics_.local().cacheHits.add();
    EXPECT_EQ(sampleValue(serve("GET", "/metrics").response.body, "kelvra_static_cache_hits_total"),
              2);
}

// The monitoring pages count nothing as a request of the service.
TEST_F(Monitor, ItsOwnRequestsAreNotServiceRequests) {
    serve("GET", "/healthz");
    serve("GET", "/nothing");
    // The counters are rendered directly here and not fetched through the handler, so the check
    // itself sends no request.
    EXPECT_EQ(familySum(metrics_.render(), "kelvra_http_requests_total"), 0);
}

}  // namespace
