/*
 * Sends requests to a running service and compares status, headers, body and the lines it prints
 * with exact expectations. Most tests use the service_ of their fixture, one with the default
 * configuration and one in dev mode; the last two start a service of their own because each needs
 * different settings. Printed output is checked through waitForOutput, since a line may turn up
 * after the answer has been read. That output builds up over the life of a service, so a test that
 * searches it can also see what earlier requests to the same service printed.
 */
#include "support/server.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

// Sorting makes the comparison independent of the order in which the service writes its headers.
// Names are not merged, so a header listed twice would show up twice.
std::vector<std::string> headerNames(const Reply& reply) {
    std::vector<std::string> names;
    for (const auto& h : reply.headers) names.push_back(h.first);
    std::sort(names.begin(), names.end());
    return names;
}

// Defines no options, so these tests run against the default configuration. ProdExchanges derives
// from it and uses the same service_.
class ProdRoutes : public e2e::SharedServiceTest<ProdRoutes> {};

TEST_F(ProdRoutes, VersionIsTheExactCompactObject) {
    Reply reply = service_->get("/kelvra/version");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"version\":\"1\"}");
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    // {"version":"1"} is 15 bytes: two braces, nine for the quoted name, the colon and three for
    // the quoted 1.
    EXPECT_EQ(reply.header("Content-Length"), "15");
    // The full list is compared, so an additional header, such as the Server header of dev mode,
    // fails here.
    EXPECT_EQ(headerNames(reply),
              (std::vector<std::string>{"Content-Length", "Content-Type", "Date"}));
}

struct Exchange {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string body;  // empty: not checked
    std::string echo;  // the line expected on standard output, empty: none checked
};

class ProdExchanges : public ProdRoutes, public testing::WithParamInterface<Exchange> {};

TEST_P(ProdExchanges, Answer) {
    const Exchange& x = GetParam();
    // The last argument marks the answer to a HEAD request, which has no body even if its headers
    // give a length; the reader must not wait for one.
    Reply reply = service_->request(requestText(x.method, x.target), x.method == "HEAD");
    EXPECT_EQ(reply.status, x.status);
    if (!x.body.empty()) {
        EXPECT_EQ(reply.body, x.body);
    }
    // Error answers are HTML pages unless the row gives a body of its own. The override_put row
    // does, and its plain text type is checked in PutOverrideIsThePlainText405.
    if (x.status == 404 || x.status == 405) {
        if (x.body.empty()) {
            EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
        }
        EXPECT_FALSE(reply.has("Allow"));
    }
    if (!x.echo.empty()) {
        // The line ends on both sides demand a complete line, so abc1 inside a longer line does
        // not count. It also means that something must have been printed before it.
        EXPECT_TRUE(service_->waitForOutput("\n" + x.echo + "\n")) << service_->out();
    }
}

// Rows that look alike differ on purpose. A known method without a route, HEAD included, gets 404,
// while an unknown or lower-case method gets 405. An encoded slash gets 404, as a path with one
// more segment would, and find with nothing after it is taken as a workflow id. The _method
// override works in upper case only: delete is ignored and the normal POST answer comes back. A
// query that cannot be parsed gives 500 on DELETE but does not disturb GET.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ProdExchanges,
    testing::Values(
        Exchange{"version_slash", "GET", "/kelvra/version/", 200, "{\"version\":\"1\"}", ""},
        Exchange{"version_double_slash", "GET", "/kelvra//version", 200, "{\"version\":\"1\"}", ""},
        Exchange{"version_dot", "GET", "/kelvra/./version", 200, "{\"version\":\"1\"}", ""},
        Exchange{
            "version_dotdot", "GET", "/kelvra/workflow/../version", 200, "{\"version\":\"1\"}", ""},
        Exchange{"version_json", "GET", "/kelvra/version.json", 200, "{\"version\":\"1\"}", ""},
        Exchange{"version_txt", "GET", "/kelvra/version.txt", 404, "", ""},
        Exchange{"version_extra", "GET", "/kelvra/version/x", 404, "", ""},
        Exchange{"upper_case", "GET", "/KELVRA/version", 404, "", ""},
        Exchange{"post", "POST", "/kelvra/workflow", 200, "{\"Id\":\"?\"}", ""},
        Exchange{"post_slash", "POST", "/kelvra/workflow/", 200, "{\"Id\":\"?\"}", ""},
        Exchange{"post_extra", "POST", "/kelvra/workflow/x", 404, "", ""},
        Exchange{"get_collection", "GET", "/kelvra/workflow", 404, "", ""},
        Exchange{"delete_collection", "DELETE", "/kelvra/workflow", 404, "", ""},
        Exchange{"get_one", "GET", "/kelvra/workflow/abc1?x=1", 200, "null", "abc1"},
        Exchange{"get_decoded", "GET", "/kelvra/workflow/a%20b", 200, "null", "a b"},
        Exchange{"get_encoded_slash", "GET", "/kelvra/workflow/a%2Fb", 404, "", ""},
        Exchange{"delete_one", "DELETE", "/kelvra/workflow/del7", 200, "null", "del7"},
        Exchange{"find_falls_back", "GET", "/kelvra/workflow/find", 200, "null", "find"},
        Exchange{"find", "GET", "/kelvra/workflow/find/q%C3%A9", 200, "null", "q\xC3\xA9"},
        Exchange{"find_too_deep", "GET", "/kelvra/workflow/find/x/y", 404, "", ""},
        Exchange{"head_version", "HEAD", "/kelvra/version", 404, "", ""},
        Exchange{"options_version", "OPTIONS", "/kelvra/version", 404, "", ""},
        Exchange{"put_one", "PUT", "/kelvra/workflow/x", 404, "", ""},
        Exchange{"patch_one", "PATCH", "/kelvra/workflow/x", 404, "", ""},
        Exchange{"unknown_method", "FOO", "/kelvra/version", 405, "", ""},
        Exchange{"lower_case_method", "get", "/kelvra/version", 405, "", ""},
        Exchange{"unknown_method_static", "FOO", "/swagger/", 405, "", ""},
        Exchange{"override_delete", "POST", "/kelvra/workflow?_method=DELETE", 200, "null", ""},
        Exchange{"override_lower_case",
                 "POST",
                 "/kelvra/workflow?_method=delete",
                 200,
                 "{\"Id\":\"?\"}",
                 ""},
        Exchange{"override_put",
                 "POST",
                 "/kelvra/workflow?_method=PUT",
                 405,
                 "Method Not Allowed\n",
                 ""},
        Exchange{"bad_escape_on_delete", "DELETE", "/kelvra/workflow/x?a=%zz", 500, "", ""},
        Exchange{"semicolon_on_delete", "DELETE", "/kelvra/workflow/x?a=1;b=2", 500, "", ""},
        Exchange{"bad_escape_on_get", "GET", "/kelvra/workflow/x?a=%zz", 200, "null", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProdRoutes, OverrideFromAFormBody) {
    Reply reply =
        service_->request(requestText("POST",
                                      "/kelvra/workflow",
                                      "Content-Type: application/x-www-form-urlencoded\r\n",
                                      "_method=DELETE"));
    // null is what the DELETE route answers; without the override the body would be {"Id":"?"}.
    EXPECT_EQ(reply.body, "null");
}

TEST_F(ProdRoutes, PutOverrideIsThePlainText405) {
    Reply reply = service_->request(requestText("POST", "/kelvra/workflow?_method=PUT"));
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ProdRoutes, BadQueryOnDeleteWritesTheErrorLine) {
    service_->request(requestText("DELETE", "/kelvra/workflow/x?a=%zz"));
    EXPECT_TRUE(service_->waitForOutput("Error parsing request body:"));
}

// Announces 100000000 bytes and sends one, then expects the normal answer. A service that waited
// for the rest of the body would never get to it, because the client sends nothing more.
TEST_F(ProdRoutes, JsonBodyIsNeverReadWhateverItsSize) {
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000000\r\n\r\n{");
    EXPECT_EQ(c.read().body, "{\"Id\":\"?\"}");
}

TEST_F(ProdRoutes, NoServerHeaderAndNoRequestLineInProd) {
    Reply reply = service_->get("/nothing-here");
    EXPECT_EQ(reply.status, 404);
    EXPECT_FALSE(reply.has("Server"));
    // nomatch is the word that dev mode prints for a request without a route, as
    // RequestLinesNameTheMatchAndThePattern shows; the 404 just received would have caused it.
    EXPECT_EQ(service_->out().find("nomatch"), std::string::npos);
}

class DevRoutes : public e2e::SharedServiceTest<DevRoutes> {
public:
    // Dev mode brings the indented bodies, the Server header and the request lines; EnableGzip is
    // there for the compression test.
    static Options options() {
        Options options;
        options.conf = "RunMode = dev\nEnableGzip = true\n";
        return options;
    }
};

TEST_F(DevRoutes, BodiesAreIndented) {
    Reply version = service_->get("/kelvra/version");
    EXPECT_EQ(version.body, "{\n  \"version\": \"1\"\n}");
    // Five bytes more than the compact form: two line ends, two spaces of indentation and one
    // space after the colon.
    EXPECT_EQ(version.header("Content-Length"), "20");
    EXPECT_EQ(version.header("Server"), "kelvra-web/1.0.0");
    Reply post = service_->request(requestText("POST", "/kelvra/workflow"));
    EXPECT_EQ(post.body, "{\n  \"Id\": \"?\"\n}");
}

TEST_F(DevRoutes, ErrorAnswersCarryTheServerHeader) {
    EXPECT_EQ(service_->get("/nothing").header("Server"), "kelvra-web/1.0.0");
}

TEST_F(DevRoutes, RequestLinesNameTheMatchAndThePattern) {
    service_->get("/");
    // %25 decodes to a percent sign, so the logged path must read w%x. Text like that would be
    // altered if the line were ever used as a format string.
    service_->get("/kelvra/workflow/w%25x");
    // This request is sent after the one for "/", so waiting for its pattern gives the output of
    // both time to arrive before it is copied.
    ASSERT_TRUE(service_->waitForOutput("/kelvra/workflow/:workflowId"));
    const std::string out = service_->out();
    // The columns have fixed widths: the address is padded to 15 characters, and match and nomatch
    // both fill eight. The escape sequences set the colours, a yellow background for 404 and a
    // blue one for GET, and then reset them.
    EXPECT_NE(out.find("|      127.0.0.1|\x1b[97;43m 404 \x1b[0m|"), std::string::npos) << out;
    EXPECT_NE(out.find("| nomatch|\x1b[97;44m GET     \x1b[0m /  \n"), std::string::npos) << out;
    EXPECT_NE(out.find("|   match|\x1b[97;44m GET     \x1b[0m /kelvra/workflow/w%x   r:"
                       "/kelvra/workflow/:workflowId\n"),
              std::string::npos)
        << out;
}

TEST_F(DevRoutes, IndentedVersionIsCompressedOnRequest) {
    for (std::string encoding : {"gzip", "deflate"}) {
        Reply reply = service_->request(
            requestText("GET", "/kelvra/version", "Accept-Encoding: " + encoding + "\r\n"));
        EXPECT_EQ(reply.header("Content-Encoding"), encoding);
        // The length must count the compressed bytes, because reply.body has not been decoded yet.
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_EQ(e2e::decode(reply.body, encoding), "{\n  \"version\": \"1\"\n}");
    }
    // The four-byte body null goes out uncompressed although the client accepts gzip.
    Reply null =
        service_->request(requestText("GET", "/kelvra/workflow/x", "Accept-Encoding: gzip\r\n"));
    EXPECT_FALSE(null.has("Content-Encoding"));
    // Without weights the order decides: identity comes first, so the answer is not compressed
    // even though gzip is acceptable too.
    Reply identity = service_->request(
        requestText("GET", "/kelvra/version", "Accept-Encoding: identity, gzip\r\n"));
    EXPECT_FALSE(identity.has("Content-Encoding"));
}

// One byte over the limit is refused from the declared length alone, as no byte of the body is
// ever sent. The second request carries exactly 100 bytes and passes, so the limit itself is still
// allowed.
TEST(CopyRequestBody, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
    Options options;
    options.conf = "CopyRequestBody = true\nMaxMemory = 100\n";
    Service service(options);
    service.start();
    Connection over(service.port());
    over.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 101\r\n\r\n");
    EXPECT_EQ(over.read().status, 413);
    EXPECT_TRUE(service.waitForOutput("payload too large"));

    Reply exact = service.request(requestText(
        "POST", "/kelvra/workflow", "Content-Type: application/json\r\n", std::string(100, 'x')));
    EXPECT_EQ(exact.status, 200);
}

// Only the matching ignores case. The same upper-case prefix gets 404 under the default
// configuration, and the id must be printed as AbC, not in lower case.
TEST(CaseInsensitiveRouting, ReachesTheRoutesAndKeepsParameterCase) {
    Options options;
    options.conf = "RouterCaseSensitive = false\n";
    Service service(options);
    service.start();
    EXPECT_EQ(service.get("/KELVRA/Version").body, "{\"version\":\"1\"}");
    EXPECT_EQ(service.get("/KELVRA/workflow/AbC").body, "null");
    EXPECT_TRUE(service.waitForOutput("AbC\n"));
}

}  // namespace
