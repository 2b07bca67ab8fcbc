/*
 * Sends requests through routing::Dispatcher and checks the answer, the log lines and the metrics
 * that result. A test describes a request as an Exchange, prepare turns it into an http::Context
 * while reading the body only as far as bodyWanted allows, and serve hands that context to the
 * dispatcher. The fixture builds the route table, the static server and the dispatcher together
 * when first asked for the dispatcher, so the session manager and the counting flag have to be in
 * place by then. Tables of cases cover the order of the steps, body limits, completion lines and
 * counted labels, and single tests cover recovery, XSRF and sessions.
 */
#include "routing/dispatch.hpp"

#include "answer_field.hpp"
#include "http/compress.hpp"
#include "http/path.hpp"
#include "log_capture.hpp"
#include "metric_samples.hpp"
#include "routers/routes.hpp"
#include "routing/namespace.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kHtml = "text/html; charset=utf-8";
const std::string kIndex = "<html>index</html>";

// Failures of every kind an action can raise, and a route that shadows the static directory.
class ProbeController : public routing::Controller {
public:
    // The markup in the message lets the tests see whether the development page escapes it.
    void Boom() { throw std::runtime_error("boom <b>"); }

    // The whole message is an error code, which dispatch answers with that code's error page while
    // EnableErrorsShow is on.
    void NotFound() { throw std::runtime_error("404"); }

    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through.
    void Odd() { throw 42; }

    void Shadow() {
        // The parameter is looked up with its colon, and the value goes out as JSON. A request for
        // /swagger/missing.json is therefore answered with "missing.json" in quotes, which tells
        // this route apart from a static file.
        data()["json"] = boost::json::string(params().get(":name"));
        respondJson();
    }

    static const routing::ControllerType& type() {
        static const routing::NamedAction actions[] = {
            {"Boom", routing::action(&ProbeController::Boom)},
            {"NotFound", routing::action(&ProbeController::NotFound)},
            {"Odd", routing::action(&ProbeController::Odd)},
            {"Shadow", routing::action(&ProbeController::Shadow)},
        };
        static const routing::ControllerType type =
            routing::controllerType<ProbeController>("tests/unit", "ProbeController", actions);
        return type;
    }
};

std::string bodyOf(const http::Response& response) {
    // A response holds its bytes either in a shared buffer, of which sharedSlice is the part to
    // send, or in its own string. Reading body alone would miss the first kind.
    if (response.sharedBody) return std::string(response.sharedSlice);
    return response.body;
}

// Makes request bodies and also the expected copy of the "GZIP" case, which relies on the same
// text compressing to the same bytes each time.
std::string gzip(std::string_view text) {
    return http::compress(text, http::Encoding::gzip, 6);
}

// One request as the HTTP server would hand it over.
struct Exchange {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    std::optional<uint64_t> declaredLength{};  // none: the body's size
    http::ListenerName listener = http::ListenerName::http;
};

// The service's route table plus the probe routes, the default error pages and a static
// directory /swagger in a temporary directory. Settings are changed before the first request.
class Dispatch : public testing::Test {
protected:
    // Writes the files and names their directory in the settings, but builds no dispatcher yet, so
    // a test can still change settings afterwards.
    void SetUp() override {
        root_.write("swagger/index.html", kIndex);
        root_.write("swagger/app.js", "var app = 1;\n");
        settings.WebConfig.StaticDir["/swagger"] = root_.pathOf("swagger");
        // Lets the bare directory "/swagger/" answer with its index.html.
        settings.WebConfig.DirectoryIndex = true;
        pages_.registerDefaults();
    }

    // Builds everything on the first call and returns the same dispatcher afterwards. The order
    // matters: the route table must be complete before its patterns go to the metrics, and the
    // metrics must exist before the static server and the dispatcher are given a pointer to them.
    // Sessions or counting set after this call would not reach the dispatcher.
    routing::Dispatcher& dispatcher() {
        if (!dispatcher_) {
            routes_ = std::make_unique<routing::RouteTable>(settings.RouterCaseSensitive);
            routers::declareRoutes(*routes_, settings);
            routing::RouteRegistry rows;
            // The key ties the filed rows to the controller type that is included below. It has
            // the form "tests/unit:ProbeController".
            const std::string& key = ProbeController::type().key;
            rows.file(key, {"Boom", "/boom", {"get"}});
            rows.file(key, {"NotFound", "/notfound", {"get"}});
            rows.file(key, {"Odd", "/odd", {"get"}});
            routing::Namespace probe("/probe", rows, settings);
            probe.include(ProbeController::type());
            routing::addNamespace(*routes_, std::move(probe));
            // Both namespaces include the same controller under the same key, so a registry of its
            // own keeps "/:name" apart from the /probe rows.
            routing::RouteRegistry shadowRows;
            shadowRows.file(key, {"Shadow", "/:name", {"get", "post"}});
            routing::Namespace shadow("/swagger", shadowRows, settings);
            shadow.include(ProbeController::type());
            routing::addNamespace(*routes_, std::move(shadow));

            if (counting) {
                // Taken from the finished table, so the probe and shadow routes are among the
                // patterns handed to the metrics.
                std::vector<std::string> patterns;
                for (const auto& entry : routes_->entries()) patterns.push_back(entry->pattern());
                metrics = std::make_unique<metrics::Metrics>(patterns,
                                                             std::vector{http::ListenerName::http});
            }
            statics_ = std::make_unique<statics::StaticServer>(settings, log_, metrics.get());
            dispatcher_ = std::make_unique<routing::Dispatcher>(
                settings, log_, *routes_, *statics_, pages_, sessions.get(), metrics.get());
        }
        return *dispatcher_;
    }

    // Fills the context the way the HTTP server does, body read as far as dispatch asks.
    void prepare(http::Context& ctx, const Exchange& x) {
        http::Request& request = ctx.request;
        request.method = x.method;
        request.target = x.target;
        // Without a '?' the position is npos, and substr(0, npos) then takes the whole target as
        // the path.
        const size_t q = x.target.find('?');
        // Only the path is decoded. The query is kept as sent and goes into rawQuery.
        request.path = http::percentDecodePath(x.target.substr(0, q)).value();
        if (q != std::string::npos) request.rawQuery = x.target.substr(q + 1);
        request.version = "HTTP/1.1";
        request.host = "example.test";
        request.remoteAddr = "127.0.0.1:5000";
        request.listener = x.listener;
        for (const auto& [name, value] : x.headers) request.headers.add(name, value);
        // A declared length can differ from the bytes supplied, so a test can announce a megabyte
        // without building it.
        const uint64_t length = x.declaredLength.value_or(x.body.size());
        request.hasBody = length > 0;
        if (request.hasBody) request.contentLength = length;
        // Asked only after the method, headers and length are set, because the answer depends on
        // them. Zero means that dispatch does not want the body, which then stays empty.
        const uint64_t wanted = dispatcher().bodyWanted(request);
        if (wanted == 0) return;
        // An oversized body is flagged and not stored. With a limit of 16, a form of 17 bytes
        // arrives as an empty body with bodyOverLimit set.
        if (length > wanted) {
            request.bodyOverLimit = true;
            return;
        }
        request.body = x.body;
    }

    http::Context serve(const Exchange& x) {
        http::Context ctx;
        prepare(ctx, x);
        dispatcher().serve(ctx);
        return ctx;
    }

    http::Context get(std::string target) { return serve({.target = std::move(target)}); }

    // Returns the plain messages of one level in the order they were captured. The tests tell
    // kinds of line apart by level: debug for request lines, emergency for access lines, critical
    // for crashes and error for refused bodies.
    std::vector<std::string> linesAt(logging::Level level) const {
        std::vector<std::string> out;
        for (const auto& line : captured.lines()) {
            if (line.level == level) out.push_back(line.plain.message);
        }
        return out;
    }

    settings::Settings settings;
    std::unique_ptr<guards::SessionManager> sessions;  // set before the first request
    TempDirectory root_;
    logging::Logger log_;
    // Bound to log_, which therefore has to be declared before it, since members are initialised
    // in the order of declaration.
    LogCapture& captured = LogCapture::into(log_);
    bool counting = false;                      // set before the first request
    std::unique_ptr<metrics::Metrics> metrics;  // made by the first request when counting

private:
    errors::ErrorPages pages_;
    std::unique_ptr<routing::RouteTable> routes_;
    std::unique_ptr<statics::StaticServer> statics_;
    // Declared last and so destroyed first, while the log, routes, static server, sessions and
    // metrics it was given still exist.
    std::unique_ptr<routing::Dispatcher> dispatcher_;
};

// ---- the order of the steps -------------------------------------------------------------

struct OrderCase {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string body;  // "page: <title>" for an error page
};

// googletest finds this overload through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatchOrder : public Dispatch, public testing::WithParamInterface<OrderCase> {};

TEST_P(DispatchOrder, StaticAnswersBeforeRoutesAndTheMethodCheckBeforeBoth) {
    const OrderCase& c = GetParam();
    // The cases send no Content-Type, so a form check alone would pass them by. Copying makes
    // dispatch look at the body whatever its type.
    settings.CopyRequestBody = true;
    settings.MaxMemory = 8;
    // A body far over MaxMemory: only methods that get past the method check look at it.
    http::Context ctx = serve({.method = c.method, .target = c.target, .declaredLength = 1 << 20});
    EXPECT_EQ(ctx.response.status, c.status);
    if (c.body.starts_with("page: ")) {
        // The prefix "page: " is six characters long, so substr(6) leaves the title.
        EXPECT_EQ(answerField(ctx.response, "Content-Type"), kHtml);
        EXPECT_NE(bodyOf(ctx.response).find("<title>" + c.body.substr(6) + "</title>"),
                  std::string::npos);
    } else if (c.method != "HEAD") {
        EXPECT_EQ(bodyOf(ctx.response), c.body);
    }
    // A body check leaves exactly one error line, since the declared 1048576 bytes exceed the 8
    // allowed. GET and HEAD skip the check, and a 405 is answered before it.
    const bool bodyChecked = c.method != "GET" && c.method != "HEAD" && c.status != 405;
    EXPECT_EQ(linesAt(logging::Level::error).size(), bodyChecked ? 1u : 0u);
}

// The requests are chosen so that more than one step could answer them. /swagger/index.html is a
// file and also matches the shadow route "/swagger/:name", so the body returned shows who answered
// first. The POST matches that route as well, yet the body check comes before it and gives 413.
INSTANTIATE_TEST_SUITE_P(
    Table,
    DispatchOrder,
    testing::Values(OrderCase{"static_file", "GET", "/swagger/index.html", 200, kIndex},
                    OrderCase{"static_head", "HEAD", "/swagger/index.html", 200, ""},
                    OrderCase{"static_index", "GET", "/swagger/", 200, kIndex},
                    OrderCase{"missing_file_reaches_the_route",
                              "GET",
                              "/swagger/missing.json",
                              200,
                              "\"missing.json\""},
                    OrderCase{"post_skips_static_and_checks_the_body",
                              "POST",
                              "/swagger/index.html",
                              413,
                              "page: Request Entity Too Large"},
                    OrderCase{"unknown_method_before_static",
                              "FOO",
                              "/swagger/index.html",
                              405,
                              "page: Method Not Allowed"},
                    OrderCase{"lower_case_method_before_body",
                              "post",
                              "/kelvra/workflow",
                              405,
                              "page: Method Not Allowed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, BodiesAreReadOnlyWhereDispatchLooksAtThem) {
    settings.MaxMemory = 100;
    settings.MaxUploadSize = 1000;
    routing::Dispatcher& d = dispatcher();
    // Asks bodyWanted directly, without serving, so just the method, the content type and the
    // length decide the result.
    auto wanted = [&](std::string method, std::string type, std::optional<uint64_t> length) {
        http::Request request;
        request.method = std::move(method);
        if (!type.empty()) request.headers.add("Content-Type", type);
        request.contentLength = length;
        request.hasBody = true;
        return d.bodyWanted(request);
    };
    EXPECT_EQ(wanted("GET", "application/x-www-form-urlencoded", 10), 0u);
    EXPECT_EQ(wanted("FOO", "application/x-www-form-urlencoded", 10), 0u);
    EXPECT_EQ(wanted("POST", "application/json", 10), 0u);
    // The result is the limit that applies and not the length of this body: 10 bytes are declared
    // and 100 are allowed. Parameters after the media type do not matter.
    EXPECT_EQ(wanted("POST", "application/x-www-form-urlencoded; charset=utf-8", 10), 100u);
    // A form body is read for POST and PUT here, but not for DELETE.
    EXPECT_EQ(wanted("DELETE", "application/x-www-form-urlencoded", 10), 0u);
    // Multipart forms are bounded by MaxUploadSize instead of MaxMemory.
    EXPECT_EQ(wanted("PUT", "multipart/form-data; boundary=x", 10), 1000u);
    // The dispatcher already exists at this point and still follows the change, so it reads this
    // setting at each call instead of keeping a copy.
    settings.CopyRequestBody = true;
    // The limit is inclusive: a declared 100 is read and 101 is not.
    EXPECT_EQ(wanted("POST", "application/json", 100), 100u);
    EXPECT_EQ(wanted("POST", "application/json", 101), 0u);  // refused unread
    // Without a declared length there is nothing to refuse up front, so the body may be read up to
    // the limit.
    EXPECT_EQ(wanted("POST", "application/json", std::nullopt), 100u);
}

// ---- body and form -----------------------------------------------------------------------

struct BodyCase {
    std::string name;
    std::string type;
    std::string body;
    int status;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << c.name;
}

class BodyChecks : public Dispatch, public testing::WithParamInterface<BodyCase> {};

TEST_P(BodyChecks, AnswerWithTheErrorPageAndAnErrorLine) {
    const BodyCase& c = GetParam();
    // The two limits differ so that the cases show which one applied: 17 bytes break the form
    // limit of 16, and 33 bytes break the multipart limit of 32.
    settings.MaxMemory = 16;
    settings.MaxUploadSize = 32;
    http::Context ctx = serve({.method = "POST",
                               .target = "/kelvra/workflow",
                               .headers = {{"Content-Type", c.type}},
                               .body = c.body});
    EXPECT_EQ(ctx.response.status, c.status);
    EXPECT_EQ(answerField(ctx.response, "Content-Type"), kHtml);
    const auto errors = linesAt(logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error parsing request body:")) << errors[0];
    // Together with the line before, this pins the exact prefix: the detail follows the colon
    // without a space.
    EXPECT_FALSE(errors[0].starts_with("Error parsing request body: ")) << errors[0];
}

// Bodies over a limit get 413. Bodies or content types that cannot be parsed get 500, such as
// "a=%zz" with its invalid escape.
INSTANTIATE_TEST_SUITE_P(
    Table,
    BodyChecks,
    testing::Values(
        BodyCase{"urlencoded_over_max_memory",
                 "application/x-www-form-urlencoded",
                 std::string(17, 'a'),
                 413},
        BodyCase{"malformed_urlencoded", "application/x-www-form-urlencoded", "a=%zz", 500},
        BodyCase{"multipart_without_boundary", "multipart/form-data", "--x\r\n", 500},
        BodyCase{"multipart_over_upload_size",
                 "multipart/form-data; boundary=x",
                 std::string(33, 'm'),
                 413},
        BodyCase{"unparsable_content_type", "application/x-www-form-urlencoded; =", "a=1", 500}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, AFormOfMoreFieldsThanMaxFormFieldsIsTooLarge) {
    // Query fields count as well: c from the target plus a and b from the body make three, one
    // more than allowed.
    settings.MaxFormFields = 2;
    http::Context ctx = serve({.method = "POST",
                               .target = "/kelvra/workflow?c=3",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = "a=1&b=2"});
    EXPECT_EQ(ctx.response.status, 413);
    EXPECT_EQ(linesAt(logging::Level::error),
              std::vector<std::string>{"Error parsing request body:form has more than 2 fields"});
}

// One body as sent and what dispatch should make of it. For a refused body rawBody stays empty and
// is not compared.
struct CopyCase {
    std::string name;
    std::string encoding;  // Content-Encoding
    std::string body;      // as sent
    int status;
    std::string rawBody;    // the copy dispatch keeps, when status is 200
    std::string errorLine;  // empty: none
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyRequestBody : public Dispatch, public testing::WithParamInterface<CopyCase> {};

TEST_P(CopyRequestBody, CopiesDecompressesAndLimits) {
    const CopyCase& c = GetParam();
    settings.CopyRequestBody = true;
    // The limit holds twice, for the bytes as sent and for the bytes after inflating.
    settings.MaxMemory = 4096;
    Exchange x{.method = "POST", .target = "/kelvra/workflow", .body = c.body};
    x.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // An empty encoding means that no Content-Encoding header is sent at all, not one with an
    // empty value.
    if (!c.encoding.empty()) x.headers.emplace_back("Content-Encoding", c.encoding);
    http::Context ctx = serve(x);
    EXPECT_EQ(ctx.response.status, c.status);
    if (c.status == 200) {
        EXPECT_EQ(ctx.rawBody, c.rawBody);
    }
    const auto errors = linesAt(logging::Level::error);
    if (c.errorLine.empty()) {
        EXPECT_TRUE(errors.empty());
    } else {
        // The whole list is compared, so a second error line for the same refusal would fail too.
        EXPECT_EQ(errors, std::vector<std::string>{c.errorLine});
    }
}

// The bomb is a megabyte of zero bytes that compresses to roughly a kilobyte. Its declared length
// passes the limit of 4096, so only the check while inflating can refuse it. "GZIP" in capitals is
// not taken as gzip, and its body is kept compressed. The broken body starts with the two gzip
// magic bytes and fails in what follows them.
INSTANTIATE_TEST_SUITE_P(
    Table,
    CopyRequestBody,
    testing::Values(
        CopyCase{"exactly_max_memory", "", std::string(4096, 'x'), 200, std::string(4096, 'x'), ""},
        CopyCase{
            "declared_over_max_memory", "", std::string(4097, 'x'), 413, "", "payload too large"},
        CopyCase{"gzip_is_inflated", "gzip", gzip("x=1&y=2"), 200, "x=1&y=2", ""},
        CopyCase{"gzip_inflating_to_exactly_max_memory",
                 "gzip",
                 gzip(std::string(4096, 'z')),
                 200,
                 std::string(4096, 'z'),
                 ""},
        CopyCase{
            "gzip_bomb", "gzip", gzip(std::string(1 << 20, '\0')), 413, "", "payload too large"},
        CopyCase{"other_encodings_are_kept", "GZIP", gzip("x=1"), 200, gzip("x=1"), ""},
        CopyCase{"broken_gzip",
                 "gzip",
                 "\x1f\x8b not really",
                 500,
                 "",
                 "Error parsing request body:gzip: invalid compressed body"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, TheInflatedCopyIsTheBodyTheFormIsParsedFrom) {
    settings.CopyRequestBody = true;
    // The field _method is readable only in the inflated bytes, and it turns the POST into a
    // DELETE. Post would answer with an Id object, so the "null" proves that the form was parsed
    // after inflating.
    http::Context ctx = serve({.method = "POST",
                               .target = "/kelvra/workflow",
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                           {"Content-Encoding", "gzip"}},
                               .body = gzip("_method=DELETE")});
    EXPECT_EQ(ctx.response.status, 200);
    EXPECT_EQ(bodyOf(ctx.response), "null");  // Delete, not Post
}

// ---- recovery ----------------------------------------------------------------------------

TEST_F(Dispatch, FailedActionInProdLogsCriticalLinesAndAnswersAnEmpty500) {
    // Switched on so that the missing access lines at the end are a result of recovery and not of
    // the default settings.
    settings.Log.AccessLogs = true;
    http::Context ctx = get("/probe/boom?x=1");
    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_EQ(bodyOf(ctx.response), "");
    // Recovery does not add the Server header that ordinary answers and the development page
    // carry.
    EXPECT_FALSE(ctx.response.headers.has("Server"));
    const auto critical = linesAt(logging::Level::critical);
    // Two lines of text and at least one stack frame. The assertion is fatal because the lines are
    // indexed next.
    ASSERT_GE(critical.size(), 3u);
    // The text has two spaces before the path, and the query "x=1" is left out.
    EXPECT_EQ(critical[0], "the request url is  /probe/boom");
    EXPECT_EQ(critical[1], "Handler crashed with error boom <b>");
    // Frames from the throw site outwards, each naming a source position or a binary offset.
    const std::string& throwSite = critical[2];
    // Which form a frame takes depends on how far it can be resolved, so either the source file or
    // the function name is accepted.
    EXPECT_TRUE(throwSite.find("dispatch_test.cpp:") != std::string::npos ||
                throwSite.find("ProbeController::Boom") != std::string::npos)
        << throwSite;
    for (size_t i = 2; i < critical.size(); ++i) {
        EXPECT_NE(critical[i].find(':'), std::string::npos) << critical[i];
    }
    // Recovery ends the request: no access line of completion.
    EXPECT_TRUE(linesAt(logging::Level::emergency).empty());
}

TEST_F(Dispatch, FailureThatIsNoStandardExceptionIsRecoveredToo) {
    http::Context ctx = get("/probe/odd");
    EXPECT_EQ(ctx.response.status, 500);
    const auto critical = linesAt(logging::Level::critical);
    ASSERT_GE(critical.size(), 2u);
    // A thrown int has no message to quote, so a fixed text stands in its place.
    EXPECT_EQ(critical[1], "Handler crashed with error unknown failure");
}

TEST_F(Dispatch, FailedActionInDevRendersTheDevelopmentPage) {
    settings.RunMode = "dev";
    // The markup in the query joins the one in the exception's message, so the page has two
    // untrusted texts to escape.
    http::Context ctx = get("/probe/boom?q=<i>");
    EXPECT_EQ(ctx.response.status, 500);
    EXPECT_EQ(answerField(ctx.response, "Content-Type"), kHtml);
    EXPECT_EQ(ctx.response.headers.get("Server"), settings.ServerName);
    const std::string page = bodyOf(ctx.response);
    // The message "boom <b>" has to appear with its angle brackets as entities.
    EXPECT_NE(page.find("kelvra:boom &lt;b&gt;</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("/probe/boom?q=&lt;i&gt;"), std::string::npos);
    // The escaped query was found above. This line makes sure that the raw form does not appear
    // anywhere else on the page.
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("127.0.0.1"), std::string::npos);
    // The stack block holds the frames logged.
    const auto critical = linesAt(logging::Level::critical);
    // Fatal, because the first frame is read at index 2 on the next line.
    ASSERT_GE(critical.size(), 3u);
    EXPECT_NE(page.find(critical[2]), std::string::npos);
    // No request line for an answer of recovery.
    EXPECT_TRUE(linesAt(logging::Level::debug).empty());
}

// The exception type is the same as for an ordinary crash. Only its message "404" makes dispatch
// render that page instead of logging a failure.
TEST_F(Dispatch, FailureNamingACodeGetsItsErrorPageAndNoCriticalLines) {
    settings.Log.AccessLogs = true;
    settings.Log.AccessLogsFormat = "JSON_FORMAT";
    http::Context ctx = get("/probe/notfound");
    EXPECT_EQ(ctx.response.status, 404);
    EXPECT_NE(bodyOf(ctx.response).find("<title>Not Found</title>"), std::string::npos);
    EXPECT_TRUE(linesAt(logging::Level::critical).empty());
    // Only the error answer's own access line.
    const auto access = linesAt(logging::Level::emergency);
    // A path without a route gets two access lines, one from the error answer and one on
    // completion. Here recovery ends the request, so the second is not written.
    ASSERT_EQ(access.size(), 1u);
    // The error answer's line has no start time to report, which shows as the zero time of year 1.
    EXPECT_NE(access[0].find(R"("request_time":"0001-01-01T00:00:00Z")"), std::string::npos);
    EXPECT_NE(access[0].find(R"("status":404)"), std::string::npos);
}

TEST_F(Dispatch, WithErrorsShowOffACodeIsAnOrdinaryFailure) {
    // With this off, the message "404" is no longer read as a code and the failure takes the crash
    // path with status 500.
    settings.EnableErrorsShow = false;
    http::Context ctx = get("/probe/notfound");
    EXPECT_EQ(ctx.response.status, 500);
    // Indexing with at throws when the line is missing, so the test fails cleanly instead of
    // reading past the end.
    EXPECT_EQ(linesAt(logging::Level::critical).at(1), "Handler crashed with error 404");
}

TEST_F(Dispatch, WithRecoverPanicOffTheFailureLeavesServe) {
    settings.RecoverPanic = false;
    settings.Log.AccessLogs = true;
    http::Context ctx;
    // Prepared separately, so that the expectation below surrounds nothing but the dispatcher's
    // own call and ctx outlives the exception.
    prepare(ctx, {.target = "/probe/boom"});
    EXPECT_THROW(dispatcher().serve(ctx), std::runtime_error);
    // The exception passes through before a line is written, even with access logs on.
    EXPECT_TRUE(captured.lines().empty());
    // Everything else is answered as usual.
    EXPECT_EQ(get("/kelvra/version").response.status, 200);
}

// ---- completion lines --------------------------------------------------------------------

struct CompletionCase {
    std::string name;
    std::string runMode;
    bool accessLogs;
    // Request lines are written at debug level and access lines at emergency level, so the two
    // counts cannot mix.
    size_t requestLines;
    size_t accessLines;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionLines : public Dispatch, public testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionLines, FollowTheRunModeAndAccessLogs) {
    const CompletionCase& c = GetParam();
    settings.RunMode = c.runMode;
    settings.Log.AccessLogs = c.accessLogs;
    // This path has no route. With access logs on, the 404 therefore gives two lines, one from the
    // error answer and one on completion.
    EXPECT_EQ(get("/nothing").response.status, 404);
    EXPECT_EQ(linesAt(logging::Level::debug).size(), c.requestLines);
    EXPECT_EQ(linesAt(logging::Level::emergency).size(), c.accessLines);
}

// Request lines appear in dev mode only, and any other mode name behaves like prod here. Access
// logs take the place of the request line, so dev with access logs has none.
INSTANTIATE_TEST_SUITE_P(
    Table,
    CompletionLines,
    testing::Values(CompletionCase{"prod", "prod", false, 0, 0},
                    CompletionCase{"dev", "dev", false, 1, 0},
                    CompletionCase{"other_mode", "test", false, 0, 0},
                    CompletionCase{"prod_access", "prod", true, 0, 2},
                    CompletionCase{"dev_access_replaces_request_line", "dev", true, 0, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, ErrorAnswerWritesTheZeroTimeAccessLineBeforeTheNormalOne) {
    settings.Log.AccessLogs = true;
    get("/nothing?x=1");
    const auto access = linesAt(logging::Level::emergency);
    ASSERT_EQ(access.size(), 2u);
    // The zero time is midnight on the first of January of year 1, which a twelve-hour clock shows
    // as 12:00:00. The elapsed time is zero as well.
    EXPECT_EQ(access[0],
              "127.0.0.1 - - [01/Jan/0001 12:00:00] \"GET /nothing?x=1 HTTP/1.1 404 0\" 0.000000");
    EXPECT_EQ(access[1].find("01/Jan/0001"), std::string::npos) << access[1];
    // The real duration differs from run to run, so only its leading digits are matched.
    EXPECT_NE(access[1].find("] \"GET /nothing?x=1 HTTP/1.1 404 0\" 0.0"), std::string::npos)
        << access[1];
}

TEST_F(Dispatch, JsonAccessLinesCarryTheRequest) {
    settings.Log.AccessLogs = true;
    settings.Log.AccessLogsFormat = "JSON_FORMAT";
    serve({.method = "POST",
           .target = "/kelvra/workflow",
           .headers = {{"Content-Type", "application/json"},
                       {"User-Agent", "probe/1"},
                       {"X-Forwarded-For", "203.0.113.9:77, 10.0.0.1"}},
           .body = "{}"});
    const auto access = linesAt(logging::Level::emergency);
    // A successful answer gives just the completion line, without the extra one that an error page
    // adds.
    ASSERT_EQ(access.size(), 1u);
    const std::string& line = access[0];
    EXPECT_TRUE(line.starts_with(R"({"remote_addr":"203.0.113.9","request_time":")")) << line;
    // The adjacent raw strings join into one run of fields, which fixes their order as well as
    // their values. The count of 2 matches the two bytes of the request body "{}". The times on
    // either side vary and are left out of the match.
    EXPECT_NE(line.find(R"("request_method":"POST","request":"POST /kelvra/workflow HTTP/1.1",)"
                        R"("server_protocol":"HTTP/1.1","host":"example.test","status":200,)"
                        R"("body_bytes_sent":2,"elapsed_time":)"),
              std::string::npos)
        << line;
    EXPECT_TRUE(
        line.ends_with(R"("http_referrer":"","http_user_agent":"probe/1","remote_user":""})"))
        << line;
}

TEST_F(Dispatch, StaticPathsWriteNoAccessLinesUnlessEnableStaticLogs) {
    // The icon is looked for at the site root but served from the static directory, so the request
    // below is one that a file can answer.
    root_.write("swagger/favicon.ico", "icon");
    settings.Log.AccessLogs = true;
    get("/swagger/index.html");
    get("/swagger//missing.json/");  // the shadow route, still a static path
    get("/favicon.ico");
    get("/robots.txt");
    // /favicon.ico and /robots.txt count as static although they lie outside /swagger, and that
    // holds for the 404 too. The version request afterwards shows that access logging was on all
    // along.
    EXPECT_TRUE(linesAt(logging::Level::emergency).empty());
    get("/kelvra/version");
    EXPECT_EQ(linesAt(logging::Level::emergency).size(), 1u);
}

TEST_F(Dispatch, EnableStaticLogsWritesThemToo) {
    settings.Log.AccessLogs = true;
    settings.Log.EnableStaticLogs = true;
    get("/swagger/index.html");
    get("/robots.txt");  // nothing serves it: the 404 gives two lines
    // One line for the file and two for the 404 make three.
    EXPECT_EQ(linesAt(logging::Level::emergency).size(), 3u);
}

TEST_F(Dispatch, RequestLinesMarkStaticAndRouteMatches) {
    // Request lines are written in dev mode, and access logs must stay off because they would
    // replace them.
    settings.RunMode = "dev";
    // Static answers carry the headers dispatch adds to every answer.
    EXPECT_EQ(get("/swagger/index.html").response.headers.get("Server"), settings.ServerName);
    get("/kelvra/version.json");
    get("/nothing");
    const auto lines = linesAt(logging::Level::debug);
    ASSERT_EQ(lines.size(), 3u);
    // The mark is padded on the left to eight characters, so "match" has three spaces in front and
    // "nomatch" has one.
    EXPECT_NE(lines[0].find("|   match|"), std::string::npos) << lines[0];
    // A static answer ends its line with the path, since there is no route to name.
    EXPECT_TRUE(lines[0].ends_with(" /swagger/index.html")) << lines[0];
    EXPECT_NE(lines[1].find("|   match|"), std::string::npos) << lines[1];
    // The line shows the path as requested, suffix included, and then the pattern it reached with
    // the trailing slash of a namespace root.
    EXPECT_TRUE(lines[1].ends_with(" /kelvra/version.json   r:/kelvra/version/")) << lines[1];
    EXPECT_NE(lines[2].find("| nomatch|"), std::string::npos) << lines[2];
}

// ---- XSRF --------------------------------------------------------------------------------

class Xsrf : public Dispatch {
protected:
    void SetUp() override {
        // googletest calls only the override, so the base has to be run by hand for the static
        // directory and the error pages to be there.
        Dispatch::SetUp();
        // The dispatcher is not built yet, so the first request already meets these settings.
        settings.WebConfig.EnableXSRF = true;
        settings.WebConfig.XSRFKey = "a key of this test";
    }

    // The cookie the first GET issues: its value, and the token in front of its "|".
    void issue() {
        http::Context ctx = get("/kelvra/version");
        ASSERT_EQ(ctx.response.status, 200);
        const std::string setCookie(ctx.response.headers.get("Set-Cookie"));
        ASSERT_TRUE(setCookie.starts_with("_xsrf=")) << setCookie;
        EXPECT_NE(setCookie.find("; Path=/"), std::string::npos) << setCookie;
        EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
        EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
        // A client sends back only the name and value, so everything from the first ';' on is cut
        // off.
        cookie = setCookie.substr(0, setCookie.find(';'));
        // "_xsrf=" takes the first six characters, and the token runs from there to the '|'. With
        // the '|' at index 38 the count is 38 - 6 = 32.
        token = cookie.substr(6, cookie.find('|') - 6);
        ASSERT_EQ(token.size(), 32u);
    }

    // An empty cookie string sends no Cookie header. A token, when a test wants one, goes in
    // through the query of the target.
    http::Context post(std::string cookieHeader, std::string target = "/kelvra/workflow") {
        Exchange x{.method = "POST", .target = std::move(target)};
        if (!cookieHeader.empty()) x.headers.emplace_back("Cookie", std::move(cookieHeader));
        return serve(x);
    }

    std::string cookie;
    std::string token;
};

TEST_F(Xsrf, GetIssuesTheCookieAndAValidCookieIsKept) {
    issue();
    Exchange again{.target = "/kelvra/version", .headers = {{"Cookie", cookie}}};
    // No new cookie means that the one sent was accepted. Replacing it would make tokens already
    // handed to a page useless.
    EXPECT_FALSE(serve(again).response.headers.has("Set-Cookie"));
}

TEST_F(Xsrf, PostWithoutTokenGetsThe422Page) {
    issue();
    http::Context ctx = post(cookie);
    // A missing token gives 422 and a wrong one 417, so the two refusals can be told apart by
    // status.
    EXPECT_EQ(ctx.response.status, 422);
    EXPECT_NE(bodyOf(ctx.response).find("'_xsrf' argument missing from POST"), std::string::npos);
    // A refusal is an ordinary answer and must not be logged like a crashed action.
    EXPECT_TRUE(linesAt(logging::Level::critical).empty());
}

TEST_F(Xsrf, WrongTokenGetsThe417Page) {
    issue();
    // The wrong token is as long as a real one, so its content is what gets it refused and not its
    // length.
    http::Context ctx = post(cookie, "/kelvra/workflow?_xsrf=" + std::string(32, 'x'));
    EXPECT_EQ(ctx.response.status, 417);
    EXPECT_NE(bodyOf(ctx.response).find("expected XSRF not found"), std::string::npos);
}

TEST_F(Xsrf, RightTokenReachesThePostAction) {
    issue();
    // The token may come in the X-Xsrftoken header or as the _xsrf parameter, and both ways have
    // to reach the Post action.
    Exchange x{.method = "POST",
               .target = "/kelvra/workflow",
               .headers = {{"Cookie", cookie}, {"X-Xsrftoken", token}}};
    http::Context ctx = serve(x);
    EXPECT_EQ(ctx.response.status, 200);
    EXPECT_EQ(bodyOf(ctx.response), "{\"Id\":\"?\"}");
    http::Context viaForm = post(cookie, "/kelvra/workflow?_xsrf=" + token);
    EXPECT_EQ(bodyOf(viaForm.response), "{\"Id\":\"?\"}");
}

TEST_F(Xsrf, TamperedCookieIsRefusedAndReplaced) {
    issue();
    std::string tampered = cookie;
    // Changes the last character to one that is certain to differ. The token in front of the '|'
    // stays intact and still equals the one in the query, so the refusal comes from the check of
    // the cookie itself.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    http::Context ctx = post(tampered, "/kelvra/workflow?_xsrf=" + token);
    EXPECT_EQ(ctx.response.status, 417);
    const std::string fresh(ctx.response.headers.get("Set-Cookie"));
    EXPECT_TRUE(fresh.starts_with("_xsrf=")) << fresh;
    // The replacement must carry a new token, not the old one wrapped in a valid cookie.
    EXPECT_EQ(fresh.find(token), std::string::npos);
}

// ---- sessions ----------------------------------------------------------------------------

TEST_F(Dispatch, SessionsAreIssuedAndReused) {
    settings.WebConfig.Session.SessionOn = true;
    // Created before the first request, because the dispatcher takes its pointer when it is built,
    // and after SessionOn is set, because the configuration is read from the settings.
    sessions = std::make_unique<guards::SessionManager>(guards::sessionConfigFrom(settings));
    http::Context first = get("/kelvra/version");
    ASSERT_TRUE(first.session);
    const std::string setCookie(first.response.headers.get("Set-Cookie"));
    ASSERT_TRUE(setCookie.starts_with("kelvrasessionID=" + first.session->id())) << setCookie;

    // Sends back just the name and value of the cookie, as a client would. The same session then
    // has to come out, with no second cookie issued.
    http::Context second =
        serve({.target = "/kelvra/version",
               .headers = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}}});
    EXPECT_EQ(second.session, first.session);
    EXPECT_FALSE(second.response.headers.has("Set-Cookie"));
    EXPECT_EQ(bodyOf(second.response), "{\"version\":\"1\"}");
}

// A full store evicts sessions nobody came back with; one of returning clients refuses.
TEST_F(Dispatch, ExhaustedSessionStoreAnswers503WithAnErrorLine) {
    settings.WebConfig.Session.SessionOn = true;
    guards::SessionConfig config = guards::sessionConfigFrom(settings);
    // With room for one session, the second client already finds the store full.
    config.maxSessions = 1;
    sessions = std::make_unique<guards::SessionManager>(config);
    http::Context first = get("/kelvra/version");
    EXPECT_EQ(first.response.status, 200);
    const std::string setCookie(first.response.headers.get("Set-Cookie"));
    // This return visit is what makes the test work. A session that nobody came back with would be
    // evicted to make room, and the next client would be served instead of refused.
    http::Context back = serve({.target = "/kelvra/version",
                                .headers = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}}});
    EXPECT_EQ(back.session, first.session);
    http::Context refused = get("/kelvra/version");
    EXPECT_EQ(refused.response.status, 503);
    EXPECT_NE(bodyOf(refused.response).find("<title>Service Unavailable</title>"),
              std::string::npos);
    EXPECT_EQ(linesAt(logging::Level::error).size(), 1u);
    // The refused request must not be left with a session that the store does not hold.
    EXPECT_FALSE(refused.session);
}

// ---- counting -----------------------------------------------------------------------------

struct CountCase {
    std::string name;
    Exchange request;
    // Written in the order of the rendered page: listener, method, route, code.
    std::string series;  // the labels of the one request counted
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class Counting : public Dispatch, public testing::WithParamInterface<CountCase> {};

TEST_P(Counting, EachAnswerIsCountedOnceUnderItsRoutePattern) {
    // Has to come before the first request, since the metrics are made together with the
    // dispatcher.
    counting = true;
    const CountCase& c = GetParam();
    serve(c.request);
    const std::string page = metrics->render();
    EXPECT_EQ(sampleValue(page, "kelvra_http_requests_total{" + c.series + "}"), 1) << page;
    // The sum runs over all series of the family, so a second count under other labels would show
    // up here.
    EXPECT_EQ(familySum(page, "kelvra_http_requests_total"), 1);
    EXPECT_EQ(familySum(page, "kelvra_http_request_duration_seconds_count"), 1);
    // The duration series is labelled by route alone, so that label is cut out of the full list,
    // from "route=" up to the next comma. The first case leaves route="/kelvra/version".
    const std::string route = c.series.substr(c.series.find("route="));
    EXPECT_EQ(sampleValue(page,
                          "kelvra_http_request_duration_seconds_count{" +
                              route.substr(0, route.find(',')) + "}"),
              1);
    // Paths never become labels.
    EXPECT_EQ(page.find("secret-id"), std::string::npos);
}

// Requests that reach a route are counted under its pattern, so different ids share one series.
// Files are counted as "static". Requests that end before a route is found, such as a refused body
// or an unknown method, are counted as "notfound", and the unknown method itself becomes "other".
// A client can therefore not create new series by inventing paths or methods.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Counting,
    testing::Values(
        CountCase{"route",
                  {.target = "/kelvra/version"},
                  "listener=\"http\",method=\"GET\",route=\"/kelvra/version\",code=\"200\""},
        CountCase{"over_https",
                  {.target = "/kelvra/version", .listener = http::ListenerName::https},
                  "listener=\"https\",method=\"GET\",route=\"/kelvra/version\",code=\"200\""},
        CountCase{
            "route_with_parameter",
            {.target = "/kelvra/workflow/secret-id"},
            "listener=\"http\",method=\"GET\",route=\"/kelvra/workflow/:workflowId\",code=\"200\""},
        CountCase{"delete",
                  {.method = "DELETE", .target = "/kelvra/workflow/secret-id"},
                  "listener=\"http\",method=\"DELETE\",route=\"/kelvra/workflow/"
                  ":workflowId\",code=\"200\""},
        CountCase{"static_file",
                  {.target = "/swagger/index.html"},
                  "listener=\"http\",method=\"GET\",route=\"static\",code=\"200\""},
        CountCase{"not_found",
                  {.target = "/secret-id"},
                  "listener=\"http\",method=\"GET\",route=\"notfound\",code=\"404\""},
        CountCase{"unknown_method",
                  {.method = "PURGE", .target = "/kelvra/version"},
                  "listener=\"http\",method=\"other\",route=\"notfound\",code=\"405\""},
        CountCase{"failed_action",
                  {.target = "/probe/boom"},
                  "listener=\"http\",method=\"GET\",route=\"/probe/boom\",code=\"500\""},
        CountCase{"failure_naming_a_code",
                  {.target = "/probe/notfound"},
                  "listener=\"http\",method=\"GET\",route=\"/probe/notfound\",code=\"404\""},
        CountCase{"body_refused_before_routing",
                  {.method = "POST",
                   .target = "/kelvra/workflow",
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = "a=%zz"},
                  "listener=\"http\",method=\"POST\",route=\"notfound\",code=\"500\""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dispatch, StaticCacheHitsFollowTheFirstRead) {
    counting = true;
    get("/swagger/app.js");
    get("/swagger/app.js");
    get("/swagger/app.js");
    const std::string page = metrics->render();
    // Of the three requests, the first reads the file and counts as a miss. The other two are
    // answered from the cache.
    EXPECT_EQ(sampleValue(page, "kelvra_static_cache_misses_total"), 1);
    EXPECT_EQ(sampleValue(page, "kelvra_static_cache_hits_total"), 2);
}

}  // namespace
