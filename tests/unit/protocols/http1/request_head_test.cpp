#include "protocols/http1/request_head.hpp"

#include "http/target.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/http1/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

// A head parsed as the connection parses it, then finished.
struct Parsed {
    web::ContextPool::Lease context;
    boost::beast::error_code error;  // from the parser
    web::Refusal refusal;            // from finishHead

    const web::Request& request() const { return context->request; }
};

Parsed parse(const std::string& head) {
    Parsed out;
    web::RequestParser parser(out.context);
    parser.put(boost::asio::buffer(head), out.error);
    if (!out.error && !parser.is_header_done()) out.error = boost::beast::http::error::need_more;
    if (!out.error) out.refusal = web::finishHead(parser, out.context->request);
    return out;
}

struct HeadCase {
    std::string name, head;
    std::string method, path, query, host, version;
    bool hasBody;
    std::optional<uint64_t> contentLength;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class FillRequest : public testing::TestWithParam<HeadCase> {};

TEST_P(FillRequest, FromTheHead) {
    const HeadCase& c = GetParam();
    const Parsed parsed = parse(c.head);
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    ASSERT_EQ(parsed.refusal.status, 0);
    const web::Request& r = parsed.request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.hasBody, c.hasBody);
    EXPECT_EQ(r.contentLength, c.contentLength);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    FillRequest,
    testing::Values(HeadCase{"plain_get",
                             "GET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n",
                             "GET",
                             "/kelvra/version",
                             "",
                             "x",
                             "HTTP/1.1",
                             false,
                             std::nullopt},
                    HeadCase{"decoded_path_raw_query",
                             "GET /a%20b/c?q=%20 HTTP/1.1\r\nHost: x\r\n\r\n",
                             "GET",
                             "/a b/c",
                             "q=%20",
                             "x",
                             "HTTP/1.1",
                             false,
                             std::nullopt},
                    HeadCase{"escaped_hash_is_part_of_the_path",
                             "GET /a%23b HTTP/1.1\r\nHost: x\r\n\r\n",
                             "GET",
                             "/a#b",
                             "",
                             "x",
                             "HTTP/1.1",
                             false,
                             std::nullopt},
                    HeadCase{"absolute_form_authority_wins",
                             "GET http://a.example:81/p HTTP/1.1\r\nHost: b.example\r\n\r\n",
                             "GET",
                             "/p",
                             "",
                             "a.example:81",
                             "HTTP/1.1",
                             false,
                             std::nullopt},
                    HeadCase{"http10",
                             "GET / HTTP/1.0\r\n\r\n",
                             "GET",
                             "/",
                             "",
                             "",
                             "HTTP/1.0",
                             false,
                             std::nullopt},
                    HeadCase{"length",
                             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
                             "POST",
                             "/",
                             "",
                             "x",
                             "HTTP/1.1",
                             true,
                             5},
                    HeadCase{"zero_length",
                             "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                             "POST",
                             "/",
                             "",
                             "x",
                             "HTTP/1.1",
                             false,
                             0},
                    HeadCase{"chunked_has_no_length",
                             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "POST",
                             "/",
                             "",
                             "x",
                             "HTTP/1.1",
                             true,
                             std::nullopt},
                    HeadCase{"method_as_received",
                             "get / HTTP/1.1\r\nHost: x\r\n\r\n",
                             "get",
                             "/",
                             "",
                             "x",
                             "HTTP/1.1",
                             false,
                             std::nullopt},
                    HeadCase{"options_asterisk_has_no_path",
                             "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                             "OPTIONS",
                             "",
                             "",
                             "",
                             "HTTP/1.1",
                             false,
                             std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(FillRequest, KeepsEveryFieldInOrderWithItsCase) {
    const Parsed parsed =
        parse("GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nx-a: 2\r\nCookie:  c=d \r\n\r\n");
    ASSERT_FALSE(parsed.error);
    const auto fields = parsed.request().headers.fields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].name, "X-A");
    EXPECT_EQ(fields[1].value, "1");
    EXPECT_EQ(fields[2].name, "x-a");
    EXPECT_EQ(fields[2].value, "2");
    EXPECT_EQ(fields[3].value, "c=d");
}

TEST(FillRequest, RefusesAPathWithAnInvalidEscape) {
    const Parsed parsed = parse("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.refusal.status, 400);
    EXPECT_EQ(parsed.refusal.detail, "invalid URL escape");
}

struct RefuseCase {
    std::string name, head;
    int status;
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.name;
}

class RefuseHead : public testing::TestWithParam<RefuseCase> {};

// Heads HTTP/1.1 forbids for their framing or their Host, refused by the parser (which the
// connection answers 400) or after it.
TEST_P(RefuseHead, WithItsStatus) {
    const Parsed parsed = parse(GetParam().head);
    EXPECT_EQ(parsed.error ? 400 : parsed.refusal.status, GetParam().status)
        << parsed.error.message();
}

const std::string kPost = "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table,
    RefuseHead,
    testing::Values(
        RefuseCase{"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n", 0},
        RefuseCase{"chunked_any_case", kPost + "Transfer-Encoding: ChUnKeD\r\n\r\n", 0},
        RefuseCase{
            "chunked_with_empty_elements", kPost + "Transfer-Encoding: , chunked ,\r\n\r\n", 0},
        RefuseCase{"xchunked", kPost + "Transfer-Encoding: xchunked\r\n\r\n", 501},
        RefuseCase{"gzip", kPost + "Transfer-Encoding: gzip\r\n\r\n", 501},
        RefuseCase{"identity", kPost + "Transfer-Encoding: identity\r\n\r\n", 501},
        RefuseCase{"gzip_then_chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        RefuseCase{"chunked_not_last", kPost + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
        RefuseCase{"chunked_twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
        RefuseCase{"chunked_in_two_fields",
                   kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                   501},
        RefuseCase{"quoted_chunked", kPost + "Transfer-Encoding: \"chunked\"\r\n\r\n", 400},
        RefuseCase{"chunked_with_parameter", kPost + "Transfer-Encoding: chunked;x=1\r\n\r\n", 400},
        RefuseCase{"empty_coding", kPost + "Transfer-Encoding: \r\n\r\n", 400},
        RefuseCase{"identity_and_length",
                   kPost + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
                   400},
        RefuseCase{"length_then_coding",
                   kPost + "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
                   400},
        RefuseCase{
            "chunked_in_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        RefuseCase{"longest_length", kPost + "Content-Length: 9223372036854775807\r\n\r\n", 0},
        RefuseCase{"length_of_2_to_63", kPost + "Content-Length: 9223372036854775808\r\n\r\n", 400},
        RefuseCase{"length_of_2_to_64_less_1",
                   kPost + "Content-Length: 18446744073709551615\r\n\r\n",
                   400},
        RefuseCase{"no_host", "GET / HTTP/1.1\r\n\r\n", 400},
        RefuseCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        RefuseCase{"host_with_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        RefuseCase{"host_with_slash_and_at", "GET / HTTP/1.1\r\nHost: a/b@c\r\n\r\n", 400},
        RefuseCase{"host_with_bad_port", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400},
        RefuseCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", 0},
        RefuseCase{"http10_with_bad_host", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
        RefuseCase{"absolute_form_with_host",
                   "GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
                   0},
        RefuseCase{"absolute_form_with_userinfo",
                   "GET http://u@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n",
                   400},
        RefuseCase{"absolute_form_without_host", "GET http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefuseCase{"fragment_hiding_dot_segments",
                   "GET /static/a.txt#/../../kelvra/workflow/6 HTTP/1.1\r\nHost: x\r\n\r\n",
                   400},
        RefuseCase{"empty_fragment", "DELETE /kelvra/workflow/6# HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefuseCase{"fragment_after_query", "GET /a?q=1#f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        RefuseCase{
            "fragment_in_absolute_form", "GET http://x/a#/../b HTTP/1.1\r\nHost: x\r\n\r\n", 400}),
    [](const auto& info) { return info.param.name; });

struct HostCase {
    std::string name, host;
    bool valid;
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidHost : public testing::TestWithParam<HostCase> {};

TEST_P(ValidHost, IsHostAndPort) {
    EXPECT_EQ(web::validHost(GetParam().host), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ValidHost,
    testing::Values(HostCase{"name", "kelvra.example", true},
                    HostCase{"name_and_port", "kelvra.example:8080", true},
                    HostCase{"empty_port", "kelvra.example:", true},
                    HostCase{"ipv4", "127.0.0.1:80", true},
                    HostCase{"ipv6", "[::1]", true},
                    HostCase{"ipv6_and_port", "[2001:db8::1]:8080", true},
                    HostCase{"sub_delims_and_escape", "a-b_c~d!$&'()*+,;=%41", true},
                    HostCase{"empty", "", true},
                    HostCase{"space", "a b", false},
                    HostCase{"slash", "a/b", false},
                    HostCase{"userinfo", "u@a", false},
                    HostCase{"two_colons", "a:1:2", false},
                    HostCase{"letters_in_port", "a:8o", false},
                    HostCase{"bad_escape", "a%4", false},
                    HostCase{"ipv6_unbracketed", "::1", false},
                    HostCase{"ipv6_unclosed", "[::1", false},
                    HostCase{"ipv6_not_an_address", "[a.b]", false},
                    HostCase{"after_brackets", "[::1]x", false},
                    HostCase{"nul", std::string("a\0b", 3), false}),
    [](const auto& info) { return info.param.name; });

struct VersionCase {
    std::string name, line;
    std::optional<int> status;
    std::string revised;  // the line after, when it was rewritten
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class ReviseVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ReviseVersion, ServesMinorVersionsAsHttp11) {
    std::string line = GetParam().line;
    EXPECT_EQ(web::reviseVersion(line), GetParam().status);
    if (!GetParam().revised.empty()) {
        EXPECT_EQ(line, GetParam().revised);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ReviseVersion,
    testing::Values(
        VersionCase{"minor_2", "GET / HTTP/1.2\r\nHost: x\r\n", 0, "GET / HTTP/1.1\r\nHost: x\r\n"},
        VersionCase{"minor_9", "GET / HTTP/1.9\r\n", 0, "GET / HTTP/1.1\r\n"},
        VersionCase{"major_2", "GET / HTTP/2.0\r\n", 505, ""},
        VersionCase{"major_9", "GET / HTTP/9.1\r\n", 505, ""},
        VersionCase{"major_0", "GET / HTTP/0.9\r\n", 505, ""},
        VersionCase{"two_digit_minor", "GET / HTTP/1.10\r\n", 400, ""},
        VersionCase{"lower_case", "GET / http/1.2\r\n", 400, ""},
        VersionCase{"trailing_space", "GET / HTTP/1.2 \r\n", 400, ""},
        VersionCase{"line_still_coming", "GET / HTTP/1.2", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

struct EmptyLinesCase {
    std::string name, bytes;
    std::optional<size_t> skipped;
};

void PrintTo(const EmptyLinesCase& c, std::ostream* os) {
    *os << c.name;
}

class EmptyLines : public testing::TestWithParam<EmptyLinesCase> {};

TEST_P(EmptyLines, BeforeARequestLineAreSkipped) {
    EXPECT_EQ(web::emptyLinesAt(GetParam().bytes), GetParam().skipped);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         EmptyLines,
                         testing::Values(EmptyLinesCase{"none", "GET / HTTP/1.1\r\n", 0},
                                         EmptyLinesCase{"one", "\r\nGET", 2},
                                         EmptyLinesCase{"several", "\r\n\n\r\nGET", 5},
                                         EmptyLinesCase{"only_empty_lines", "\r\n\r\n", 4},
                                         EmptyLinesCase{"lone_cr_waits", "\r\n\r", std::nullopt},
                                         EmptyLinesCase{"cr_then_other", "\rGET", 0}),
                         [](const auto& info) { return info.param.name; });

TEST(FillRequest, AFieldPast64KiBFitsWhileTheHeadDoes) {
    const std::string value(200 * 1024, 'a');
    const Parsed parsed =
        parse("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + value + "\r\nX-B: 1\r\n\r\n");
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    EXPECT_EQ(parsed.request().headers.get("Cookie"), value);
    EXPECT_EQ(parsed.request().headers.get("X-B"), "1");
}

// A connection waiting for its request holds no context until a request line is in.
TEST(FillRequest, TakesAContextOnlyOnceARequestLineIsIn) {
    for (const std::string part : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHo"}) {
        web::ContextPool::Lease context;
        web::RequestParser parser(context);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(part), ec);
        EXPECT_EQ(ec, boost::beast::http::error::need_more) << part;
        EXPECT_EQ(bool(context), part.ends_with("Ho")) << part;
    }
}

}  // namespace
