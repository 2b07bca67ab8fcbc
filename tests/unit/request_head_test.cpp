/*
 * Follows a request head from raw bytes to a filled Request. splitTarget is first tested alone on
 * the forms a target can take; whole heads then go through parse, which feeds a RequestParser and,
 * once the header is complete, lets finishHead fill the request. The Request lives in a pooled
 * context that the parser leases only when it needs one, so a failed parse may leave no request to
 * look at. The last test feeds partial heads to fix the moment at which that lease is taken.
 */
#include "http/wire/request_head.hpp"

#include "http/wire/context_pool.hpp"
#include "http/wire/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct SplitCase {
    std::string name, target, path, query, authority;
};

// Makes a failing row print its name instead of the bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitTarget : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTarget, GivesPathQueryAndAuthority) {
    const web::TargetParts parts = web::splitTarget(GetParam().target);
    EXPECT_EQ(parts.path, GetParam().path);
    EXPECT_EQ(parts.query, GetParam().query);
    EXPECT_EQ(parts.authority, GetParam().authority);
}

// The first "?" ends the path, so "/a?x=?" gives the query "x=?", and "/a?" can't be told from
// "/a" by its query. In absolute form the authority runs from "//" to the next "/" or "?", and a
// missing path stays empty instead of becoming "/". "h:443" and "*" yield three empty parts.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SplitTarget,
    testing::Values(SplitCase{"origin", "/a/b", "/a/b", "", ""},
                    SplitCase{"origin_with_query", "/a?x=1&y=2", "/a", "x=1&y=2", ""},
                    SplitCase{"empty_query", "/a?", "/a", "", ""},
                    SplitCase{"question_mark_in_query", "/a?x=?", "/a", "x=?", ""},
                    SplitCase{"absolute", "http://h:8080/a?q", "/a", "q", "h:8080"},
                    SplitCase{"absolute_without_path", "http://h", "", "", "h"},
                    SplitCase{"absolute_query_without_path", "http://h?q", "", "q", "h"},
                    SplitCase{"authority_form", "h:443", "", "", ""},
                    SplitCase{"asterisk", "*", "", "", ""}),
    [](const auto& info) { return info.param.name; });

// A head parsed as the connection parses it, then finished.
struct Parsed {
    // Owning the lease keeps the Request alive for as long as the Parsed is.
    web::ContextPool::Lease context;
    boost::beast::error_code error;  // from the parser
    web::Refusal refusal;            // from finishHead

    // Valid only after a parse without error, because otherwise the lease may be empty; the tests
    // assert on the error first.
    const web::Request& request() const { return context->request; }
};

Parsed parse(const std::string& head) {
    Parsed out;
    // The parser works on the lease inside the result, so the context it takes is still held after
    // the parser is gone.
    web::RequestParser parser(out.context);
    parser.put(boost::asio::buffer(head), out.error);
    // Input can run out without the parser having seen the end of the header. Turning that into
    // need_more keeps finishHead from running on half a head.
    if (!out.error && !parser.is_header_done()) out.error = boost::beast::http::error::need_more;
    if (!out.error) out.refusal = web::finishHead(parser, out.context->request);
    return out;
}

struct HeadCase {
    std::string name, head;
    std::string method, path, query, host, version;
    bool hasBody;
    // No value and 0 are different results: "Content-Length: 0" gives 0 and no body, whereas a
    // chunked request has a body but no length.
    std::optional<uint64_t> contentLength;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class FillRequest : public testing::TestWithParam<HeadCase> {};

TEST_P(FillRequest, FromTheHead) {
    const HeadCase& c = GetParam();
    const Parsed parsed = parse(c.head);
    // Has to be fatal, since the lines below read the request through the lease.
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    // Status 0 means that finishHead refused nothing.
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

// The path is percent-decoded while the query stays as sent: "/a%20b/c?q=%20" becomes "/a b/c" and
// "q=%20". An authority in the target beats the Host field, an HTTP/1.0 head needs no Host, and
// the method keeps its case. For "OPTIONS *" both path and host are expected empty even though the
// head carries "Host: x".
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
    // Host is entry 0, so the four entries are indexed 0 to 3; a shorter list must stop the test
    // before it is indexed.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].name, "X-A");
    EXPECT_EQ(fields[1].value, "1");
    EXPECT_EQ(fields[2].name, "x-a");
    EXPECT_EQ(fields[2].value, "2");
    EXPECT_EQ(fields[3].value, "c=d");
}

TEST(FillRequest, RefusesAPathWithAnInvalidEscape) {
    const Parsed parsed = parse("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    // The parser itself accepts "%zz". It is finishHead, decoding the path, that refuses the
    // request with 400.
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.refusal.status, 400);
    EXPECT_EQ(parsed.refusal.detail, "invalid URL escape");
}

// A connection waiting for its request holds no context until a request line is in.
TEST(FillRequest, TakesAContextOnlyOnceARequestLineIsIn) {
    // The inputs are nothing at all, a request line without its line end, and a finished request
    // line followed by the start of a field.
    for (const std::string part : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHo"}) {
        web::ContextPool::Lease context;
        web::RequestParser parser(context);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(part), ec);
        EXPECT_EQ(ec, boost::beast::http::error::need_more) << part;
        // Only the last input ends in "Ho", so the suffix doubles as the expected result: a
        // request line lacking its CRLF does not yet take a context.
        EXPECT_EQ(bool(context), part.ends_with("Ho")) << part;
    }
}

}  // namespace
