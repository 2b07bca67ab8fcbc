/*
 * Checks the text that composeCgiHead makes from a response: a Status line, the handler's fields,
 * a computed Content-Length and a blank line. Each case fills a response the way a handler would
 * and compares the whole output, so field order and line ends count too. The body itself is not
 * part of that output.
 */
#include "protocols/fcgi/cgi_head.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct HeadCase {
    std::string name;
    // 0 skips writeHeader, and the head then says 200 OK.
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class ComposeCgiHead : public testing::TestWithParam<HeadCase> {};

// The head in the CGI form a FastCGI responder writes: no Date, no Connection.
TEST_P(ComposeCgiHead, WritesTheStatusLineAndTheFields) {
    const HeadCase& c = GetParam();
    http::Response response;
    if (c.status) response.writeHeader(c.status);
    for (const auto& [name, value] : c.headers) response.headers.add(name, value);
    if (!c.body.empty()) response.write(c.body);
    // The old text must be gone afterwards: the function replaces the string and does not append
    // to it.
    std::string out = "left over from the last answer";
    fcgi::composeCgiHead(out, response);
    EXPECT_EQ(out, c.want);
}

// Content-Length comes from the body ("{}" gives 2, no body gives 0), and a 304 carries none even
// though the handler set 42. CR and LF each become a space, so a value cannot start a field of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ComposeCgiHead,
    testing::Values(
        HeadCase{"ok",
                 0,
                 {{"Content-Type", "application/json; charset=utf-8"}},
                 "{}",
                 "Status: 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                 "Content-Length: 2\r\n\r\n"},
        HeadCase{"no_length_without_body",
                 304,
                 {{"Content-Length", "42"}, {"ETag", "\"e\""}},
                 "",
                 "Status: 304 Not Modified\r\nETag: \"e\"\r\n\r\n"},
        HeadCase{"framing_is_the_web_servers",
                 404,
                 {{"Connection", "close"}, {"Date", "then"}, {"Transfer-Encoding", "chunked"}},
                 "",
                 "Status: 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"line_breaks_blanked",
                 302,
                 {{"Location", "/a\r\nStatus: 200"}},
                 "",
                 "Status: 302 Found\r\nLocation: /a  Status: 200\r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
