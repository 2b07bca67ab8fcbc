/*
 * Feeds header fields, as HPACK would decode them, one at a time to h2::StreamHead::add() and then
 * checks the verdict of finish(). Both calls get the same http::Request, which holds the result.
 * finish() comes last and is told whether the stream ended with the head; it returns 0 for a
 * request to serve, or the status to refuse it with.
 */
#include "protocols/h2/stream_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeadCase {
    std::string name;
    Fields fields;
    bool endStream;
    int status;  // of the refusal; 0: the request is served
    // Compared only when status is 0, so the refused cases leave them out.
    std::string host, path, query;
};

// Builds a GET's fields with the pseudo-header fields first, as HTTP/2 orders them. An empty
// authority leaves :authority out altogether instead of sending it empty, which is how the cases
// that rely on `host` are made.
Fields request(std::string path, Fields more = {}, std::string authority = "example.com") {
    Fields fields = {{":method", "GET"}, {":scheme", "https"}};
    if (!authority.empty()) fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", std::move(path));
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

class StreamHeads : public testing::TestWithParam<HeadCase> {};

TEST_P(StreamHeads, BecomeTheRequestHttp11WouldMake) {
    const HeadCase& c = GetParam();
    http::Request r;
    h2::StreamHead head;
    for (const auto& [name, value] : c.fields) head.add(name, value, r);
    EXPECT_EQ(head.finish(r, c.endStream), c.status);
    if (c.status != 0) return;
    EXPECT_EQ(r.version, "HTTP/2.0");
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    StreamHeads,
    testing::Values(
        HeadCase{"origin_form", request("/a%20b?x=1"), true, 0, "example.com", "/a b", "x=1"},
        HeadCase{"authority_wins_over_host",
                 request("/", {{"host", "other.example"}}),
                 true,
                 0,
                 "example.com",
                 "/",
                 ""},
        HeadCase{"host_without_authority",
                 request("/", {{"host", "h.example:8443"}}, ""),
                 true,
                 0,
                 "h.example:8443",
                 "/",
                 ""},
        HeadCase{"neither_authority_nor_host", request("/", {}, ""), true, 400},
        HeadCase{"two_hosts", request("/", {{"host", "a"}, {"host", "b"}}, ""), true, 400},
        HeadCase{"malformed_authority", request("/", {}, "exa mple"), true, 400},
        HeadCase{"bad_escape", request("/a%zz"), true, 400},
        HeadCase{"fragment", request("/a#b"), true, 400},
        HeadCase{"absolute_form", request("http://example.com/a"), true, 400},
        HeadCase{"bad_length", request("/", {{"content-length", "1x"}}), false, 400},
        HeadCase{"options_asterisk",
                 {{":method", "OPTIONS"}, {":authority", "a"}, {":path", "*"}},
                 true,
                 0,
                 "",
                 "",
                 ""}),
    [](const auto& info) { return info.param.name; });

TEST(StreamHead, TheDeclaredLengthAndTheEndOfTheStreamSayWhetherABodyFollows) {
    struct Case {
        Fields more;
        bool endStream, hasBody;
        std::optional<uint64_t> length;
    };

    // Without a length, a stream still open means that a body follows. A declared length of 0
    // means none, though the stream has not ended yet.
    for (const Case& c : {Case{{}, true, false, std::nullopt},
                          Case{{}, false, true, std::nullopt},
                          Case{{{"content-length", "12"}}, false, true, 12},
                          Case{{{"content-length", "0"}}, false, false, 0}}) {
        http::Request r;
        h2::StreamHead head;
        for (const auto& [name, value] : request("/", c.more)) head.add(name, value, r);
        ASSERT_EQ(head.finish(r, c.endStream), 0);
        EXPECT_EQ(r.hasBody, c.hasBody);
        // No declared length and a declared 0 are different results: nullopt against 0.
        EXPECT_EQ(r.contentLength, c.length);
    }
}

TEST(StreamHead, CookieFieldsComeTogetherAsOne) {
    http::Request r;
    h2::StreamHead head;
    // HTTP/2 lets a client split its cookies over several fields to compress them better. They
    // must be joined with "; ", the separator within a Cookie field, and not with the comma used
    // for other lists.
    for (const auto& [name, value] : request("/", {{"cookie", "a=1"}, {"cookie", "b=2"}})) {
        head.add(name, value, r);
    }
    ASSERT_EQ(head.finish(r, true), 0);
    EXPECT_EQ(r.headers.get("Cookie"), "a=1; b=2");
}

// An HPACK bomb: few bytes on the wire that decode to a list past the limit keep no more than
// the limit, and the stream is answered 431.
TEST(StreamHead, AListPastTheLimitIsDroppedAndRefused) {
    http::Request r;
    h2::StreamHead head;
    for (const auto& [name, value] : request("/")) head.add(name, value, r);
    const std::string value(4000, 'v');
    // 4,000,000 bytes of values in all. The fields keep coming after the limit is passed, as they
    // do from a decoder, which must read a header block to its end to keep its table in step with
    // the client's.
    for (int i = 0; i < 1000; ++i) head.add("x-field", value, r);
    EXPECT_TRUE(head.tooLarge());
    EXPECT_EQ(head.finish(r, true), 431);
    // Counts the kept fields by the length of the long value alone.
    EXPECT_LE(r.headers.fields().size() * value.size(), h2::StreamHead::kListLimit);
}

}  // namespace
