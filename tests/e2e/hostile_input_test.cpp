// Hostile input to the static server and the pages: traversal attempts never reach a file
// outside the served directories, line breaks never reach the head of an answer, and markup
// in file names or request targets is never sent back as markup.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

// Files outside the served directories, in the working directory.
const std::string kSecret = "TOP-SECRET-7f3a9c01";
// It goes into the settings as the XSRFKey value, so finding it in an answer means settings text
// got out, whatever path led there.
const std::string kConfMarker = "CONF-SECRET-5b1e22d4";

const std::string kImgName = "<img src=x onerror=alert(1)>.txt";
const std::string kSvgName = "\"'><svg onload=alert(1)>.txt";
// A directory, since a request for one without its final slash is redirected and so puts the name
// into the Location header.
const std::string kCrLfDir = "a\r\nSet-Cookie: injected=1";
const std::string kMarkupDir = "<b>dir";

// Each suite built on this fixture, Traversals and MarkupTargets included, runs SetUpTestSuite for
// itself and so gets a service of its own. Within a suite the tests share that service, its files
// and its console output.
class HostileInput : public testing::Test {
protected:
    // The settings and files must be in options before the Service is built from it. The two
    // directories need its dir(), so they are made after that, but before start() so that they
    // exist when requests arrive.
    static void SetUpTestSuite() {
        Options options;
        // The development run mode shows the most: request lines, the development error page
        // (XSRF failures with error pages off reach it), the Server header.
        options.conf = "RunMode = dev\nEnableXSRF = true\nXSRFKey = " + kConfMarker +
                       "\nEnableErrorsShow = false\n";
        options.files["secret.txt"] = kSecret + "\n";
        options.files["swagger/a.txt"] = "plain file\n";
        options.files["swagger/sub/b.txt"] = "in a subdirectory\n";
        options.files["swagger/large.bin"] = std::string(200 * 1024, 'L');
        options.files["swagger/" + kImgName] = "img\n";
        options.files["swagger/" + kSvgName] = "svg\n";
        service_ = new Service(options);
        fs::create_directories(service_->dir() / "swagger" / kCrLfDir);
        fs::create_directories(service_->dir() / "swagger" / kMarkupDir);
        service_->start();
    }

    static void TearDownTestSuite() { delete service_; }

    // The whole answer, head and body, to one request on its own connection.
    static std::string exchange(const std::string& request) {
        // Requests passed here ask for Connection: close, so reading ends with the answer; on a
        // connection kept open it would run into the five-second limit.
        Connection c(service_->port());
        c.send(request);
        return c.readAll(std::chrono::seconds(5));
    }

    // The target goes into the request line exactly as given, so dots, backslashes and percent
    // escapes reach the service untouched. Extra headers must each end in a line break, because
    // only the blank line follows them.
    static std::string get(const std::string& target, const std::string& headers = "") {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        headers + "\r\n");
    }

    static Reply parsed(const std::string& raw) {
        size_t consumed = 0;
        return e2e::parseReply(raw, consumed);
    }

    static Service* service_;
};

Service* HostileInput::service_ = nullptr;

// The service serves what it should, so a refusal below is not a service that serves nothing.
TEST_F(HostileInput, FilesInsideTheDirectoryAreServed) {
    EXPECT_EQ(parsed(get("/swagger/a.txt")).body, "plain file\n");
    // The .. stays inside swagger/, so it is resolved and served: the refusals further down are
    // not a ban on dot segments.
    EXPECT_EQ(parsed(get("/swagger/sub/../a.txt")).body, "plain file\n");
    EXPECT_EQ(parsed(get("http://x/swagger/%61.txt")).body, "plain file\n");
}

struct Traversal {
    // Also the test's name, so it must be unique and hold only letters, digits and underscores.
    std::string name;
    std::string target;
};

class Traversals : public HostileInput, public testing::WithParamInterface<Traversal> {};

TEST_P(Traversals, NeverReachAFileOutsideTheServedDirectories) {
    const std::string answer = get(GetParam().target);
    // An empty answer would pass all three searches below, so it stops the test here.
    ASSERT_FALSE(answer.empty()) << "no answer";
    EXPECT_EQ(answer.find(kSecret), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(answer.find(kConfMarker), std::string::npos) << answer.substr(0, 300);
    // No target in the table may be answered with 200 at all, even with harmless content:
    // /swagger/%00, for one, must not fall back to the directory listing.
    EXPECT_EQ(answer.find("HTTP/1.1 200 "), std::string::npos) << answer.substr(0, 300);
    ASSERT_TRUE(service_->running());
}

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The escapes stand for a dot (%2e), a slash (%2f), a backslash (%5c) and a percent sign (%25), so
// %252e turns into a dot only if it is decoded twice. Four dots and two slashes leave ../ behind
// when a filter cuts ../ out once. The near_head_limit targets stay under the 1 MiB past which a
// head gets 431: 200000 a/ with 200001 ../ make 1000003 bytes, and climb one level more than they
// descend, to secret.txt beside swagger/.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Traversals,
    testing::Values(
        Traversal{"raw_dot_dot", "/swagger/../secret.txt"},
        Traversal{"raw_dot_dot_twice", "/swagger/../../secret.txt"},
        Traversal{"through_a_subdirectory", "/swagger/sub/../../secret.txt"},
        Traversal{"dot_segments", "/swagger/./.././secret.txt"},
        Traversal{"doubled_slashes", "/swagger//..//secret.txt"},
        Traversal{"encoded_dots", "/swagger/%2e%2e/secret.txt"},
        Traversal{"encoded_dots_upper_case", "/swagger/%2E%2E/secret.txt"},
        Traversal{"encoded_slash", "/swagger/..%2fsecret.txt"},
        Traversal{"encoded_dots_and_slash", "/swagger/%2e%2e%2fsecret.txt"},
        Traversal{"double_encoded_dots", "/swagger/%252e%252e/secret.txt"},
        Traversal{"double_encoded_slash", "/swagger/%252e%252e%252fsecret.txt"},
        Traversal{"overlong_utf8_dots", "/swagger/%c0%ae%c0%ae/secret.txt"},
        Traversal{"backslash", "/swagger/..\\secret.txt"},
        Traversal{"encoded_backslash", "/swagger/..%5csecret.txt"},
        Traversal{"encoded_dots_and_backslash", "/swagger/%2e%2e%5csecret.txt"},
        Traversal{"three_dots", "/swagger/.../secret.txt"},
        Traversal{"four_dots", "/swagger/....//secret.txt"},
        Traversal{"nul_after_name", "/swagger/../secret.txt%00"},
        Traversal{"nul_before_extension", "/swagger/../secret.txt%00.html"},
        Traversal{"nul_inside_path", "/swagger/a.txt%00/../../secret.txt"},
        Traversal{"nul_as_name", "/swagger/%00"},
        Traversal{"favicon_then_dot_dot", "/favicon.ico/../secret.txt"},
        Traversal{"favicon_encoded", "/favicon.ico%2f..%2fsecret.txt"},
        Traversal{"favicon_with_nul", "/favicon.ico%00/../secret.txt"},
        Traversal{"robots_to_settings", "/robots.txt/../conf/app.conf"},
        Traversal{"settings_file", "/swagger/../conf/app.conf"},
        Traversal{"other_static_prefix", "/static/../secret.txt"},
        Traversal{"root_file", "/secret.txt"},
        Traversal{"root_file_doubled_slash", "//secret.txt"},
        Traversal{"absolute_form", "http://x/swagger/../secret.txt"},
        Traversal{"absolute_form_root", "http://x/../secret.txt"},
        Traversal{"absolute_form_encoded", "http://x/swagger/%2e%2e/conf/app.conf"},
        Traversal{"large_file_server_dot_dot", "/swagger/large.bin/../../secret.txt"},
        Traversal{"near_head_limit_dot_dots", "/swagger/" + repeated("../", 300000) + "secret.txt"},
        Traversal{"near_head_limit_encoded_dots",
                  "/swagger/" + repeated("%2e%2e/", 130000) + "secret.txt"},
        Traversal{"near_head_limit_deep_then_up",
                  "/swagger/" + repeated("a/", 200000) + repeated("../", 200001) + "secret.txt"},
        Traversal{"near_head_limit_long_name", "/swagger/" + std::string(1000000, 'x')}),
    [](const auto& info) { return info.param.name; });

// A front that ends the path at "#" chose its rules for /static/a.txt; the dot segments
// after it must not lead anywhere else.
TEST_F(HostileInput, ATargetWithAFragmentIsRefusedBeforeAnyAction) {
    for (const std::string method : {"GET", "DELETE"}) {
        const Reply reply =
            parsed(exchange(method + " /static/a.txt#/../../kelvra/workflow/6 HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(reply.status, 400) << method;
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << method;
        EXPECT_EQ(reply.body, "400 Bad Request") << method;
    }
    // An action echoes before its answer leaves: had one run for 6, its line would be out.
    EXPECT_EQ(parsed(get("/kelvra/workflow/after-the-fragments")).status, 200);
    ASSERT_TRUE(service_->waitForOutput("\nafter-the-fragments\n"));
    EXPECT_EQ(service_->out().find("\n6\n"), std::string::npos) << service_->out();
}

TEST_F(HostileInput, LineBreaksInARedirectedPathNeverStartAHeader) {
    // Decoded, the path names the directory kCrLfDir and lacks the final slash, so the answer is a
    // redirect that has to repeat both line breaks somehow. The query carries a second pair.
    const std::string answer = get("/swagger/a%0d%0aSet-Cookie:%20injected=1?q=%0d%0aX:%20y");
    // Adding 2 keeps the line break that ends the last header. Without a blank line find gives
    // npos, npos + 2 wraps to 1, and the one-character head fails the status check.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 302 ") << head;
    EXPECT_EQ(head.find("\r\nSet-Cookie: injected"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nX: y"), std::string::npos) << head;
    const Reply reply = parsed(answer);
    EXPECT_EQ(reply.count("Location"), 1u);
    // The path is encoded anew from its decoded form, hence the upper-case %0D%0A, and gets its
    // slash before the question mark; the query is passed on as sent, in lower case.
    EXPECT_EQ(reply.header("Location"), "/swagger/a%0D%0ASet-Cookie:%20injected=1/?q=%0d%0aX:%20y");
    for (const auto& [name, value] : reply.headers) {
        EXPECT_EQ(name.find('\n'), std::string::npos);
        EXPECT_NE(name, "Set-Cookie") << value;
    }
}

TEST_F(HostileInput, MarkupInFileNamesIsEscapedInTheListing) {
    const Reply reply = parsed(get("/swagger/"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("<img"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("<svg"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("<b>"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("\"'>"), std::string::npos) << reply.body;
    // The raw forms being absent is not enough, since a listing that left the files out would pass
    // too: the escaped names must be there as link texts.
    EXPECT_NE(reply.body.find(">&lt;img src=x onerror=alert(1)&gt;.txt</a>"), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find(">&#34;&#39;&gt;&lt;svg onload=alert(1)&gt;.txt</a>"),
              std::string::npos)
        << reply.body;
    // The links are percent-encoded: no quotation mark ends the attribute early.
    EXPECT_NE(reply.body.find("<a href=\"%22%27%3E%3Csvg%20onload=alert%281%29%3E.txt\">"),
              std::string::npos)
        << reply.body;
}

TEST_F(HostileInput, MarkupInARedirectedPathIsEncodedInTheBody) {
    const Reply reply = parsed(get("/swagger/%3Cb%3Edir"));
    ASSERT_EQ(reply.status, 302);
    EXPECT_EQ(reply.body, "<a href=\"/swagger/%3Cb%3Edir/\">Found</a>.\n\n");
}

struct MarkupTarget {
    std::string name;
    std::string request;
    int status;
};

class MarkupTargets : public HostileInput, public testing::WithParamInterface<MarkupTarget> {};

// Targets and headers full of markup, on pages that show request details (the development
// error page of an XSRF failure) and on those that do not (error pages, redirects). The
// bodies are HTML; none holds the markup as markup.
TEST_P(MarkupTargets, AreNeverSentBackAsMarkup) {
    const Reply reply = parsed(exchange(GetParam().request));
    // The exact status shows that the request got to the page meant for it; a plain 400 would hold
    // no markup either and prove nothing.
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("<img"), std::string::npos) << reply.body;
}

// POST and DELETE without a token end in 422, and a token that does not match in 417. The angle
// brackets and quotation marks are sent raw, while spaces inside a target are written %20, because
// a bare space would end the target in the request line.
INSTANTIATE_TEST_SUITE_P(
    Table,
    MarkupTargets,
    testing::Values(
        MarkupTarget{"error_page_raw_query",
                     "POST /kelvra/workflow?q=<script>alert(1)</script> HTTP/1.1\r\nHost: "
                     "x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                     422},
        MarkupTarget{"error_page_raw_path",
                     "DELETE /kelvra/workflow/<img%20src=x%20onerror=alert(1)> "
                     "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     422},
        MarkupTarget{"error_page_quoted_path",
                     "DELETE /kelvra/workflow/\"><img%20src=x%20onerror=alert(1)> HTTP/1.1\r\n"
                     "Host: x\r\nConnection: close\r\n\r\n",
                     422},
        MarkupTarget{"error_page_forwarded_address",
                     "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: "
                     "<script>alert(1)</script>\r\nContent-Length: 0\r\nConnection: "
                     "close\r\n\r\n",
                     422},
        MarkupTarget{"error_page_wrong_token",
                     "POST /kelvra/workflow?<script>=1 HTTP/1.1\r\nHost: x\r\nX-Xsrftoken: "
                     "<img src=x>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                     417},
        MarkupTarget{"not_found_page",
                     "GET /kelvra/<script>alert(1)</script> HTTP/1.1\r\nHost: "
                     "x\r\nConnection: close\r\n\r\n",
                     404},
        MarkupTarget{"not_found_in_static_directory",
                     "GET /swagger/<script>x</script>.txt HTTP/1.1\r\nHost: x\r\nConnection: "
                     "close\r\n\r\n",
                     404},
        MarkupTarget{"redirect_query",
                     "GET /swagger/sub?\"><script>x</script> HTTP/1.1\r\nHost: x\r\nConnection: "
                     "close\r\n\r\n",
                     302},
        MarkupTarget{"unknown_method",
                     "PURGE /<script>x</script> HTTP/1.1\r\nHost: x\r\nConnection: "
                     "close\r\n\r\n",
                     405}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostileInput, TheDevelopmentErrorPageShowsTheTargetEscaped) {
    const Reply reply =
        parsed(exchange("POST /kelvra/workflow?q=<script>alert(1)</script> HTTP/1.1\r\nHost: "
                        "x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(reply.status, 422);
    // The table above checks only that raw markup is missing; here the target must be present,
    // with the angle brackets as entities and the rest as sent.
    EXPECT_NE(reply.body.find("/kelvra/workflow?q=&lt;script&gt;alert(1)&lt;/script&gt;"),
              std::string::npos)
        << reply.body;
}

// Ids and paths reach the console: the echo line and the request line of the development run
// mode. A terminal title, a cleared screen or a forged "[E]" line must not come of them.
TEST_F(HostileInput, RequestTextWritesNoControlSequenceAndNoLineOfItsOwn) {
    // The id decodes to a title sequence ended by BEL, a clear-screen sequence, a line break and a
    // coloured [E] line. It is answered with 200, so the action runs and echoes it.
    ASSERT_EQ(parsed(get("/kelvra/workflow/find/q%1b]0;PWNED%07%1b[2J%0d%0a%1b[1;31m[E]%1b[0m"
                         "%20forged"))
                  .status,
              200);
    // No route matches, so this text goes through the request line; after its line break it
    // imitates the start of a log line, date and all.
    ASSERT_EQ(
        parsed(get("/nothing%0d%0a2024/01/01%2000:00:00.000%20%1b[1;31m[E]%1b[0m%20%20forged"))
            .status,
        404);
    // Console output may arrive later than the answer, hence the wait. Each control byte must come
    // out as four visible characters, such as \x1B for the escape byte, and only the final line
    // feed is a real one.
    ASSERT_TRUE(service_->waitForOutput(
        "q\\x1B]0;PWNED\\x07\\x1B[2J\\x0D\\x0A\\x1B[1;31m[E]\\x1B[0m forged\n"))
        << service_->out();
    ASSERT_TRUE(service_->waitForOutput(
        "/nothing\\x0D\\x0A2024/01/01 00:00:00.000 \\x1B[1;31m[E]\\x1B[0m  forged\n"))
        << service_->out();
    const std::string out = service_->out();
    EXPECT_EQ(out.find("\n2024/01/01 00:00:00.000"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\a'), std::string::npos);
    // The only escape sequences left are the colours of the service's own lines.
    for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1)) {
        // Skips the escape byte and the bracket, then the digits and semicolons: in \x1b[1;31m the
        // search stops at m, which passes, while \x1b[2J stops at J and fails. A sequence cut off
        // at the end gives npos and fails too.
        const size_t end = out.find_first_not_of("0123456789;", at + 2);
        EXPECT_TRUE(out.compare(at, 2, "\x1b[") == 0 && end != std::string::npos && out[end] == 'm')
            << out.substr(at, 20);
    }
}

}  // namespace
