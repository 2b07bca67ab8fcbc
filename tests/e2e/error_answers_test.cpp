// Error pages and their access lines, as the real binary sends and logs them.
#include "support/server.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

// The page table and the access-line test both run against service_, the real binary set up by
// options(). The table checks what the client receives, and the last test reads what the service
// wrote while answering.
class ErrorPagesOverTheWire : public e2e::SharedServiceTest<ErrorPagesOverTheWire> {
public:
    static Options options() {
        Options options;
        // AccessLogs gives the last test its lines to find. MaxMemory is 64 so that the form of 65
        // bytes in the table is one byte too long and brings the 413 page.
        options.conf = "AccessLogs = true\nMaxMemory = 64\n";
        return options;
    }
};

// The title is expected twice, in the title element and in the h1. fragmentStart may occur
// anywhere in the page.
struct PageCase {
    std::string name;
    std::string request;
    int status;
    std::string title;
    std::string fragmentStart;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PageCase. A failing case is then shown by its name.
void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time, next to the one the fixture already has.
class ErrorPage : public ErrorPagesOverTheWire, public testing::WithParamInterface<PageCase> {};

TEST_P(ErrorPage, IsTheHtmlPageOfItsCode) {
    const PageCase& c = GetParam();
    Reply reply = service_->request(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // This holds for the 405 case too: its page comes without an Allow header.
    EXPECT_FALSE(reply.has("Allow"));
    const std::string& page = reply.body;
    // The page starts with a line break before its doctype. Only the first 40 bytes are printed on
    // failure.
    EXPECT_TRUE(page.starts_with("\n<!DOCTYPE html>")) << page.substr(0, 40);
    EXPECT_NE(page.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_NE(page.find(c.fragmentStart), std::string::npos);
    EXPECT_NE(page.find("href=\"/\" title=\"Home\">Go Home</a>"), std::string::npos);
}

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ErrorPage,
    testing::Values(
        PageCase{"not_found",
                 requestText("GET", "/nothing/here"),
                 404,
                 "Not Found",
                 "<br>The page you have requested has flown the coop.<br>Perhaps you are here "
                 "because:<br><br><ul><br>The page has moved<br>The page no longer exists<br>You "
                 "were looking for your puppy and got lost<br>You like 404 pages</ul>"},
        PageCase{"unknown_method",
                 requestText("FOO", "/kelvra/version/"),
                 405,
                 "Method Not Allowed",
                 "<br>The method you have requested Not Allowed.<br>"},
        PageCase{"form_over_max_memory",
                 requestText("POST",
                             "/kelvra/workflow",
                             "Content-Type: application/x-www-form-urlencoded\r\n",
                             std::string(65, 'a')),
                 413,
                 "Request Entity Too Large",
                 "<br>The page you have requested is unavailable.\n\t\t <br>Perhaps you are here "
                 "because:<br><br>\n\t\t <ul>\n\t\t\t<br>The request entity is larger than limits "
                 "defined by server.\n\t\t\t<br>Please change the request entity and try "
                 "again.\n\t\t </ul>\n\t\t"},
        PageCase{"bad_query_on_delete",
                 requestText("DELETE", "/kelvra/workflow/x?a=%zz"),
                 500,
                 "Internal Server Error",
                 "<br>The page you have requested is down right now.<br><br><ul><br>Please try "
                 "again later and report the error to the website administrator<br></ul>"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ErrorPagesOverTheWire, NotFoundWritesTheZeroTimeAccessLineThenTheNormalOne) {
    service_->get("/missing-page?x=1");
    const std::string request = "\"GET /missing-page?x=1 HTTP/1.1 404 0\"";
    ASSERT_TRUE(service_->waitForOutput(request + " 0.0"));
    const std::string out = service_->out();
    // The closing newline in the pattern makes sure that the whole line, with its duration of
    // 0.000000, is in the copy.
    const size_t zero = out.find("127.0.0.1 - - [01/Jan/0001 12:00:00] " + request + " 0.000000\n");
    ASSERT_NE(zero, std::string::npos) << out;
    // The prefix up to the quoted request is 37 characters long, so zero + 40 lies just inside the
    // first line's request and the search can only find a later one.
    const size_t normal = out.find(request, zero + 40);
    ASSERT_NE(normal, std::string::npos) << out;
    // The normal line: an emergency line of its own with the request's real time.
    const size_t lineStart = out.rfind('\n', normal) + 1;
    const std::string line = out.substr(lineStart, out.find('\n', normal) - lineStart);
    EXPECT_NE(line.find("\x1b[1;37m[M]\x1b[0m"), std::string::npos) << line;
    EXPECT_EQ(line.find("/0001 "), std::string::npos) << line;
}

}  // namespace
