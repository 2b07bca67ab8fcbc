// The monitoring listener of EnableAdmin: its pages, its metrics as Prometheus reads them, the
// counters moving by exactly the requests sent, and the listener's own start and failure.
#include "held_port.hpp"
#include "log_line.hpp"
#include "metric_samples.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

// The type is compared whole, charset included. The exposition type differs from plain text by its
// version parameter, which tells a Prometheus scraper the format of the page.
const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
const std::string kExposition = "text/plain; version=0.0.4; charset=utf-8";
// Its length, 22 bytes, is what the static cache row further down expects
// kelvra_static_cache_bytes to grow by.
const std::string kSmallFile = "body { color: teal; }\n";

// Switches the monitoring listener on and puts the stylesheet in the documentation directory, so
// that the plain listener serves it at /swagger/small.css. The same path on the monitoring
// listener must stay unknown.
Options withAdmin() {
    Options options;
    options.admin = true;
    options.files["swagger/small.css"] = kSmallFile;
    return options;
}

// Each call opens a connection of its own to the monitoring port. Pass `head` for a HEAD request:
// its answer states a Content-Length with no body behind it, so the reader has to be told not to
// wait for one.
Reply adminRequest(const Service& service, const std::string& raw, bool head = false) {
    Connection c(service.adminPort());
    c.send(raw);
    return c.read(head);
}

// The scrape goes through the monitoring listener, so that reading the counters adds nothing to
// the listener="http" series or to the request totals being compared.
std::string scrape(const Service& service) {
    return adminRequest(service, requestText("GET", "/metrics")).body;
}

class Admin : public e2e::SharedServiceTest<Admin> {
public:
    static Options options() { return withAdmin(); }
};

// One request to the monitoring listener and the answer it must get. `name` becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct PageCase {
    std::string name, method, target;
    int status;
    std::string type;
};

class AdminPages : public e2e::SharedServiceTest<AdminPages>,
                   public testing::WithParamInterface<PageCase> {
public:
    static Options options() { return withAdmin(); }
};

TEST_P(AdminPages, AnswerWithTheirStatusAndType) {
    const PageCase& c = GetParam();
    const Reply get = adminRequest(*service_, requestText(c.method, c.target));
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(get.header("Content-Type"), c.type);
    EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
    // Checks both directions: a 405 must say which methods are allowed, and no other status may
    // carry the header.
    EXPECT_EQ(get.has("Allow"), c.status == 405);
    if (c.status == 405) {
        EXPECT_EQ(get.header("Allow"), "GET, HEAD");
    }
    // Never the service's error pages, Server header or access lines.
    EXPECT_EQ(get.header("Content-Type").find("text/html"), std::string::npos);
    EXPECT_EQ(service_->out().find(c.target + " "), std::string::npos);
}

// The last two rows ask for a route and a file that the plain listener does serve, and expect 404:
// the monitoring listener shares neither the routes nor the static directories. The post and put
// rows name pages that exist, so their answer is 405 and not 404.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AdminPages,
    testing::Values(PageCase{"index", "GET", "/", 200, kText},
                    PageCase{"health", "GET", "/healthz", 200, kText},
                    PageCase{"ready", "GET", "/readyz", 200, kText},
                    PageCase{"metrics", "GET", "/metrics", 200, kExposition},
                    PageCase{"routes", "GET", "/routes", 200, kJson},
                    PageCase{"settings", "GET", "/settings", 200, kJson},
                    PageCase{"post", "POST", "/metrics", 405, kText},
                    PageCase{"put", "PUT", "/healthz", 405, kText},
                    PageCase{"unknown", "GET", "/kelvra/version", 404, kText},
                    PageCase{"unknown_static", "GET", "/swagger/small.css", 404, kText}),
    [](const auto& info) { return info.param.name; });

// Comparing Content-Length between two requests works only for pages whose body is the same both
// times, and /metrics is not in the list. HEAD must still state the length GET would send.
TEST_F(Admin, HeadAnswersLikeGetWithoutTheBody) {
    for (const char* page : {"/", "/healthz", "/readyz", "/routes", "/settings"}) {
        const Reply get = adminRequest(*service_, requestText("GET", page));
        const Reply head = adminRequest(*service_, requestText("HEAD", page), true);
        EXPECT_EQ(head.status, get.status) << page;
        EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << page;
        EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length")) << page;
        EXPECT_EQ(head.body, "") << page;
    }
}

TEST_F(Admin, LivenessAndReadinessOnceServing) {
    EXPECT_EQ(adminRequest(*service_, requestText("GET", "/healthz")).body, "ok");
    EXPECT_EQ(adminRequest(*service_, requestText("GET", "/readyz")).body, "ok");
}

// The texts are matched as printed, with a space after each colon, so a change in the JSON layout
// fails this test even when the data is the same. The version route is listed with a trailing
// slash, while its counter label further down has none.
TEST_F(Admin, RoutesListTheRouteTable) {
    const std::string body = adminRequest(*service_, requestText("GET", "/routes")).body;
    for (const char* text : {"\"pattern\": \"/kelvra/workflow/:workflowId\"",
                             "\"controller\": \"WorkflowController\"",
                             "\"action\": \"Delete\"",
                             "\"method\": \"DELETE\"",
                             "\"pattern\": \"/kelvra/version/\""}) {
        EXPECT_NE(body.find(text), std::string::npos) << text << " in " << body;
    }
}

TEST_F(Admin, StartLinesAnnounceBothListenersBeforeTheyOpen) {
    const auto lines = parseLogLines(service_->out());
    ASSERT_EQ(lines.size(), 3u) << service_->out();
    EXPECT_EQ(lines[1].message,
              "http server Running on http://127.0.0.1:" + std::to_string(service_->port()));
    EXPECT_EQ(lines[2].message,
              "admin server Running on http://127.0.0.1:" + std::to_string(service_->adminPort()));
    EXPECT_EQ(service_->listeningSockets(), 2u);
}

// Prometheus's own checker reads the page: syntax, HELP and TYPE, and its naming rules.
TEST_F(Admin, MetricsPassPromtool) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool not found: Debian's prometheus package has it (scripts/setup "
                        "installs it)";
    }
    // Every family with samples in it.
    service_->get("/kelvra/version");
    service_->get("/swagger/small.css");
    service_->get("/nothing");
    service_->request("BAD\r\n\r\n");
    const TempDirectory dir;
    const std::string page = dir.write("metrics.txt", scrape(*service_));
    const std::string command = "promtool check metrics < " + page + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, n);
    // pclose returns a wait status, not an exit code, so it has to pass WIFEXITED before
    // WEXITSTATUS means anything.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    // Even a remark that leaves the exit status at 0 fails the test.
    EXPECT_EQ(report, "");
}

// ---- counters move by exactly the requests sent -----------------------------------------------

struct CountCase {
    std::string name;
    std::vector<std::string> requests;    // each on a connection of its own
    std::map<std::string, double> moves;  // series -> by how much
    // Kept apart from `moves` to catch a request counted under labels the row did not expect, such
    // as a second series moving beside the right one. It is 0 where the head is rejected before it
    // counts as a request.
    double requestsCounted;               // the sum over kelvra_http_requests_total moves
};

class AdminCounts : public e2e::SharedServiceTest<AdminCounts>,
                    public testing::WithParamInterface<CountCase> {
public:
    static Options options() { return withAdmin(); }
};

// A series absent before counts as 0.
double valueOf(const std::string& page, const std::string& series) {
    // A negative number stands for a series that is not on the page. Used as it is, say -1 before
    // and 1 after, it would make a single request look like 2.
    const double value = sampleValue(page, series);
    return value < 0 ? 0 : value;
}

TEST_P(AdminCounts, MoveByWhatWasSent) {
    const CountCase& c = GetParam();
    const std::string before = scrape(*service_);
    for (const std::string& request : c.requests) {
        Connection connection(service_->port());
        connection.send(request);
        // Waits for the answer so that the request is finished before the second scrape. Any
        // status will do here, since several rows expect to be refused.
        EXPECT_NE(connection.read().status, 0);
    }
    const std::string after = scrape(*service_);
    for (const auto& [series, by] : c.moves) {
        EXPECT_EQ(valueOf(after, series) - valueOf(before, series), by) << series << "\n" << after;
    }
    EXPECT_EQ(familySum(after, "kelvra_http_requests_total") -
                  familySum(before, "kelvra_http_requests_total"),
              c.requestsCounted);
    // Each request came on its own connection, so this grows by the number of requests even in the
    // rows whose heads are rejected and count as 0 requests.
    const std::string accepted = "kelvra_http_connections_accepted_total{listener=\"http\"}";
    EXPECT_EQ(valueOf(after, accepted) - valueOf(before, accepted), double(c.requests.size()));
}

const std::string kVersion = requestText("GET", "/kelvra/version");
const std::string kSmall = requestText("GET", "/swagger/small.css");

// Unrouted requests share the label route="notfound", and the method PURGE is counted as "other",
// so neither text from the client becomes a label value. In the static row the first request
// misses and loads the file and the second hits: one miss, one hit, one entry. That holds only if
// nothing asked this service for the file earlier. The oversized head has one header value of
// 1,048,592 bytes, 16 more than 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AdminCounts,
    testing::Values(
        CountCase{
            "route",
            {kVersion},
            {{"kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/kelvra/"
              "version\","
              "code=\"200\"}",
              1},
             {"kelvra_http_request_duration_seconds_count{route=\"/kelvra/version\"}", 1},
             {"kelvra_http_received_bytes_total{listener=\"http\"}", double(kVersion.size())}},
            1},
        CountCase{"route_with_parameter",
                  {requestText("DELETE", "/kelvra/workflow/some-id")},
                  {{"kelvra_http_requests_total{listener=\"http\",method=\"DELETE\",route=\"/"
                    "kelvra/workflow/"
                    ":workflowId\",code=\"200\"}",
                    1}},
                  1},
        CountCase{"not_found",
                  {requestText("GET", "/kelvra/nothing")},
                  {{"kelvra_http_requests_total{listener=\"http\",method=\"GET\",route="
                    "\"notfound\",code=\"404\"}",
                    1}},
                  1},
        CountCase{"method_not_allowed",
                  {requestText("PURGE", "/kelvra/version")},
                  {{"kelvra_http_requests_total{listener=\"http\",method=\"other\",route="
                    "\"notfound\",code="
                    "\"405\"}",
                    1}},
                  1},
        CountCase{"static_then_cache_hit",
                  {kSmall, kSmall},
                  {{"kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"static\","
                    "code=\"200\"}",
                    2},
                   {"kelvra_static_cache_misses_total", 1},
                   {"kelvra_static_cache_hits_total", 1},
                   {"kelvra_static_cache_entries", 1},
                   {"kelvra_static_cache_bytes", double(kSmallFile.size())}},
                  2},
        CountCase{"rejected_head",
                  {requestText("GET", "/kelvra/a%zz")},
                  {{"kelvra_http_rejected_requests_total{listener=\"http\",code=\"400\"}", 1}},
                  0},
        CountCase{"unsupported_version",
                  {"GET /kelvra/version HTTP/2.0\r\nHost: x\r\n\r\n"},
                  {{"kelvra_http_rejected_requests_total{listener=\"http\",code=\"505\"}", 1}},
                  0},
        CountCase{"oversized_head",
                  {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 16, 'a') +
                   "\r\n\r\n"},
                  {{"kelvra_http_rejected_requests_total{listener=\"http\",code=\"431\"}", 1}},
                  0}),
    [](const auto& info) { return info.param.name; });

// ---- the listener itself ---------------------------------------------------------------------

TEST(AdminListener, OffOpensNoSecondSocket) {
    Service service;
    service.start();
    ASSERT_TRUE(service.running()) << service.err();
    EXPECT_EQ(service.listeningSockets(), 1u);
    EXPECT_EQ(service.out().find("admin server"), std::string::npos);
}

// A port another process holds: the line, then the critical line, then exit status 1, as for
// the plain listener.
TEST(AdminListener, AnAddressInUseEndsTheProcess) {
    HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    const std::string taken = holder.address();

    Options options;
    options.conf =
        "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " + std::to_string(holder.port()) +
        "\n";
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 1);
    // Released only after the process has ended, so that the port is in use for the whole of its
    // start-up.
    holder.release();
    const auto lines = parseLogLines(service.out());
    // One line more than a good start: the monitoring listener's start line is at index 2 as
    // before, and the critical line follows it at index 3.
    ASSERT_EQ(lines.size(), 4u) << service.out();
    EXPECT_EQ(lines[2].message, "admin server Running on http://" + taken);
    // The tag is compared with its colour codes: the escape sequence for bold magenta, then [C],
    // then the reset.
    EXPECT_EQ(lines[3].tag, "\x1b[1;35m[C]\x1b[0m");
    EXPECT_EQ(
        lines[3].message,
        "admin server ListenAndServe:  listen tcp " + taken + ": bind: address already in use");
}

}  // namespace
