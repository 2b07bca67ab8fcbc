/*
 * Checks how the text of a request head becomes a filled http::Request, a set of connection facts
 * or a refusal, and that Beast's parser and the server's own agree on the result. eachParser
 * crosses a table of cases with the parsers, so one expected result serves them all; the plain
 * tests loop over kBothParsers instead. Text goes through head_outcome::read, whose status is 0
 * for an accepted head, an HTTP status for a refusal, and empty while more bytes are needed.
 * Request and facts are read only once a status of 0 is asserted. The last test drives both
 * parsers directly, to watch when each takes its context.
 */
#include "protocols/http1/request_head.hpp"

#include "head_outcome.hpp"
#include "http/target.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/http1/head_parser.hpp"
#include "protocols/http1/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

namespace {

using head_outcome::Outcome;
using head_outcome::Parser;

// Beast's parser, and ours with the bytes at once and a few at a time.
constexpr Parser kBothParsers[] = {Parser::beast, Parser::own, Parser::ownInPieces};

// The text ends up in test names, so it may hold only letters, digits and underscores, and must
// differ for each parser. A new enumerator needs its own case here: falling through to the empty
// string would give names such as "plain_get_", and two such parsers would clash on one name.
std::string parserName(Parser parser) {
    switch (parser) {
        case Parser::beast:
            return "beast";
        case Parser::own:
            return "own";
        case Parser::ownInPieces:
            return "own_in_pieces";
    }
    return "";
}

// A case of a table, run with each parser.
template <class Case>
using WithParser = testing::TestWithParam<std::tuple<Case, Parser>>;

// Combine builds the tuples in the order of its arguments, the case first and the parser second,
// which WithParser and caseName rely on. The parser varies fastest, so a case runs with beast, own
// and ownInPieces before the next case begins. Callers spell out the Case type and pass a braced
// list.
template <class Case>
auto eachParser(std::initializer_list<Case> cases) {
    return testing::Combine(testing::ValuesIn(std::vector<Case>(cases)),
                            testing::ValuesIn(kBothParsers));
}

// Works for any table whose case type has a name member. Names must be unique within a table,
// since googletest refuses duplicates: "plain_get" with Parser::own gives
// "Table/FillRequest.FromTheHead/plain_get_own". Two tables may share a name, as cr_alone does,
// because their suites differ.
template <class Info>
std::string caseName(const Info& info) {
    return std::get<0>(info.param).name + "_" + parserName(std::get<1>(info.param));
}

// The head text and what each parser must make of it. An empty host or path means the request
// leaves that member empty. contentLength tells a missing length from a length of zero:
// std::nullopt for no Content-Length, 0 for one that says 0. hasBody is separate because a chunked
// request has a body but no length.
struct HeadCase {
    std::string name, head;
    std::string method, path, query, host, version;
    bool hasBody;
    std::optional<uint64_t> contentLength;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failure would print the raw bytes of the struct; with it the message carries
// the case's name, not a long head full of line breaks.
void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture adds nothing to its base and exists to give TEST_P a parameter type. The plain TESTs
// named FillRequest do not use it: they register under "FillRequest", the table under
// "Table/FillRequest", so a filter meant for both needs a leading wildcard.
class FillRequest : public WithParser<HeadCase> {};

TEST_P(FillRequest, FromTheHead) {
    const auto& [c, parser] = GetParam();
    const Outcome parsed = head_outcome::read(parser, c.head);
    // Stops the test here when the head was refused or is still incomplete, since the checks below
    // need a finished request. The status is an optional, and an empty one does not equal 0, so a
    // parser that goes on waiting after a whole head fails as well.
    ASSERT_EQ(parsed.status, 0);
    const http::Request& r = parsed.request();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.hasBody, c.hasBody);
    EXPECT_EQ(r.contentLength, c.contentLength);
}

// The target is split at its first "?" before the path is decoded: "/a?b?c" gives path "/a" and
// query "b?c", and "%23" becomes a "#" inside the path. The query stays raw, so "%zz" passes
// there. An absolute-form target supplies the host, "a.example:81", over the Host field. "OPTIONS
// *" leaves path and host empty even though a Host was sent. A length of 0 means no body, while
// chunked means a body of unknown length. The method is not changed to upper case.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FillRequest,
    eachParser<HeadCase>({HeadCase{"plain_get",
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
                          // The parser notes the "?", the escapes and the fragments of a
                          // target as it reads it: past its first sixteen bytes too.
                          HeadCase{"long_target_split_and_decoded",
                                   "GET /aaaaaaaaaaaaaaaaaaaaaa/b%41c?x=1&y=%zz HTTP/1.1\r\n"
                                   "Host: x\r\n\r\n",
                                   "GET",
                                   "/aaaaaaaaaaaaaaaaaaaaaa/bAc",
                                   "x=1&y=%zz",
                                   "x",
                                   "HTTP/1.1",
                                   false,
                                   std::nullopt},
                          HeadCase{"first_question_mark_splits",
                                   "GET /a?b?c HTTP/1.1\r\nHost: x\r\n\r\n",
                                   "GET",
                                   "/a",
                                   "b?c",
                                   "x",
                                   "HTTP/1.1",
                                   false,
                                   std::nullopt},
                          HeadCase{"escape_only_in_the_query",
                                   "GET /plain?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                                   "GET",
                                   "/plain",
                                   "q=%zz",
                                   "x",
                                   "HTTP/1.1",
                                   false,
                                   std::nullopt},
                          HeadCase{"host_after_other_fields",
                                   "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nHost: h\r\nC: 3\r\n\r\n",
                                   "GET",
                                   "/",
                                   "",
                                   "h",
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
                          HeadCase{
                              "chunked_has_no_length",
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
                                   std::nullopt}}),
    [](const auto& info) { return caseName(info); });

// X-A and x-a are one name to HTTP but must come out as two fields, each spelled as it was sent. A
// parser that merged them, or lowered their case, would fail here.
TEST(FillRequest, KeepsEveryFieldInOrderWithItsCase) {
    for (const Parser parser : kBothParsers) {
        SCOPED_TRACE(parserName(parser));
        const Outcome parsed = head_outcome::read(
            parser, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nx-a: 2\r\nCookie:  c=d \r\n\r\n");
        ASSERT_EQ(parsed.status, 0);
        const auto fields = parsed.request().headers.fields();
        // An assertion, because the lines below index up to fields[3]. The four include Host at
        // index 0: it stays in the list although the request also has a host member.
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[1].name, "X-A");
        EXPECT_EQ(fields[1].value, "1");
        EXPECT_EQ(fields[2].name, "x-a");
        EXPECT_EQ(fields[2].value, "2");
        // The value was sent with two spaces before it and one after; the blanks around a value
        // are not part of it.
        EXPECT_EQ(fields[3].value, "c=d");
    }
}

// An obsolete line folding is one space between the parts of the value that hold text.
TEST(FillRequest, JoinsAFoldedValueWithSpaces) {
    for (const Parser parser : kBothParsers) {
        SCOPED_TRACE(parserName(parser));
        // X-A arrives as four pieces, "b", " c ", " " and a tab with "d". Trimmed, they are "b",
        // "c", nothing and "d"; the blank piece adds no second space, so the result is "b c d".
        // X-B starts with an empty piece, and the value "e" must not begin with a joining space.
        const Outcome parsed = head_outcome::read(
            parser, "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c \r\n \r\n\td\r\nX-B:\r\n e\r\n\r\n");
        ASSERT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.request().headers.get("X-A"), "b c d");
        EXPECT_EQ(parsed.request().headers.get("X-B"), "e");
    }
}

// The escape is in the path, which gets decoded; the same "%zz" in a query is accepted by the
// table above. The detail is checked too, so that a 400 given for some other reason does not pass.
TEST(FillRequest, RefusesAPathWithAnInvalidEscape) {
    for (const Parser parser : kBothParsers) {
        SCOPED_TRACE(parserName(parser));
        const Outcome parsed = head_outcome::read(parser, "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parsed.status, 400);
        EXPECT_EQ(parsed.detail, "invalid URL escape");
    }
}

// A status of 0 stands for "no refusal", and its exact meaning depends on the suite: RefuseHead
// takes it as an accepted head, RefuseEarly as a parser that still waits for bytes.
struct RefuseCase {
    std::string name, head;
    int status;
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.name;
}

// The accepted cases, with status 0, matter as much as the refused ones: they mark where a rule
// ends, such as the longest length allowed or an HTTP/1.0 head without a Host. Tightening a rule
// too far fails there.
class RefuseHead : public WithParser<RefuseCase> {};

// Heads HTTP/1.1 forbids for their framing or their Host, refused by the parser (which the
// connection answers 400) or after it.
TEST_P(RefuseHead, WithItsStatus) {
    const auto& [c, parser] = GetParam();
    // Only the status is compared, so a case does not tell which of two rules gave a 400. A head
    // should therefore break one rule at a time, unless the order of the rules is what it tests.
    EXPECT_EQ(head_outcome::read(parser, c.head).status, c.status);
}

// Ends after a complete Host line, so a case appends whole field lines and then the empty line.
// The valid Host keeps the Host rules from being the ones that refuse a case about framing.
const std::string kPost = "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\n";

// Codings in good order that go beyond a single chunked give 501, as "gzip, chunked" does. Chunked
// twice, chunked before another coding, or a coding next to a Content-Length gives 400. Lengths
// stop at 2^63 - 1, so 2^64 - 1 is refused although it fits a uint64_t. Repeated lengths pass when
// their numbers agree: "5" and "5, 05" are all 5. An empty list element is fine in
// Transfer-Encoding but not in Content-Length. A major version of 2 gives 505 even when its line
// ends in a bare LF, which alone would give 400.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RefuseHead,
    eachParser<RefuseCase>(
        {RefuseCase{"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n", 0},
         RefuseCase{"chunked_any_case", kPost + "Transfer-Encoding: ChUnKeD\r\n\r\n", 0},
         RefuseCase{
             "chunked_with_empty_elements", kPost + "Transfer-Encoding: , chunked ,\r\n\r\n", 0},
         RefuseCase{"xchunked", kPost + "Transfer-Encoding: xchunked\r\n\r\n", 501},
         RefuseCase{"gzip", kPost + "Transfer-Encoding: gzip\r\n\r\n", 501},
         RefuseCase{"identity", kPost + "Transfer-Encoding: identity\r\n\r\n", 501},
         RefuseCase{"gzip_then_chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
         RefuseCase{
             "chunked_not_last", kPost + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
         RefuseCase{"chunked_twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
         RefuseCase{"chunked_in_two_fields",
                    kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                    501},
         RefuseCase{"quoted_chunked", kPost + "Transfer-Encoding: \"chunked\"\r\n\r\n", 400},
         RefuseCase{
             "chunked_with_parameter", kPost + "Transfer-Encoding: chunked;x=1\r\n\r\n", 400},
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
         RefuseCase{
             "length_of_2_to_63", kPost + "Content-Length: 9223372036854775808\r\n\r\n", 400},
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
         RefuseCase{
             "empty_fragment", "DELETE /kelvra/workflow/6# HTTP/1.1\r\nHost: x\r\n\r\n", 400},
         RefuseCase{"fragment_after_query", "GET /a?q=1#f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
         RefuseCase{"fragment_past_sixteen_bytes",
                    "GET /aaaaaaaaaaaaaaaaaaaaaaaa#f HTTP/1.1\r\nHost: x\r\n\r\n",
                    400},
         RefuseCase{"bad_escape_past_sixteen_bytes",
                    "GET /aaaaaaaaaaaaaaaaaaaa%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                    400},
         RefuseCase{
             "fragment_in_absolute_form", "GET http://x/a#/../b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
         RefuseCase{
             "same_length_twice", kPost + "Content-Length: 5\r\nContent-Length: 5, 05\r\n\r\n", 0},
         RefuseCase{"two_lengths", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
         RefuseCase{"length_list_with_empty_element", kPost + "Content-Length: 5,,5\r\n\r\n", 400},
         RefuseCase{"signed_length", kPost + "Content-Length: +5\r\n\r\n", 400},
         RefuseCase{"coding_after_chunked",
                    kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
                    400},
         RefuseCase{"chunked_then_length",
                    kPost + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                    400},
         RefuseCase{
             "connection_not_a_list", "GET / HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n", 400},
         RefuseCase{"quoted_connection",
                    "GET / HTTP/1.1\r\nHost: x\r\nConnection: \"close\"\r\n\r\n",
                    400},
         RefuseCase{"control_in_value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n", 400},
         RefuseCase{"delete_in_value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n\r\n", 400},
         RefuseCase{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
         RefuseCase{"fold_without_a_field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
         RefuseCase{"lf_alone", "GET / HTTP/1.1\nHost: x\n\n", 400},
         RefuseCase{"lf_alone_after_a_field", "GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
         RefuseCase{"cr_alone", "GET / HTTP/1.1\r\nHost: x\rX-A: 1\r\n\r\n", 400},
         RefuseCase{"delete_in_target", "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
         RefuseCase{"bytes_past_ascii_in_target_and_value",
                    "GET /\x80 HTTP/1.1\r\nHost: x\r\nX-A: \x80\xff\r\n\r\n",
                    0},
         RefuseCase{"method_not_a_token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
         RefuseCase{"minor_version_2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0},
         RefuseCase{"major_version_2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
         RefuseCase{"major_version_2_lf_alone", "GET / HTTP/2.1\nHost: x\n\n", 505},
         RefuseCase{"text_after_version", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 400}}),
    [](const auto& info) { return caseName(info); });

// Refusals that come before the head is whole, where Beast's parser gives them; none while
// nothing is wrong yet.
class RefuseEarly : public WithParser<RefuseCase> {};

// The table holds plain integers and cannot say "empty", so 0 is translated to std::nullopt here.
// A parser that reported 0, an accepted head, for one of these texts would fail, because none of
// them may count as complete.
TEST_P(RefuseEarly, OrWaits) {
    const auto& [c, parser] = GetParam();
    const std::optional<int> status = head_outcome::read(parser, c.head).status;
    if (c.status == 0) {
        EXPECT_EQ(status, std::nullopt);
    } else {
        EXPECT_EQ(status, c.status);
    }
}

// A bad byte in a method, target, field name or value is refused on the spot, while whatever is
// wrong in or after the version waits for the end of the line. The "X" after a line end shows that
// the field before it is not folded, since a folded line would begin with a space or tab; that
// completes the field, and a second length or coding can be judged. A lone first byte of a line is
// not judged yet: "\x01" waits where "A\x01" is refused.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RefuseEarly,
    eachParser<RefuseCase>(
        {RefuseCase{"method", "G\x80", 400},
         RefuseCase{"target", "GET /\x01", 400},
         RefuseCase{"version", "GET / HTTP/2.0", 0},  // the line must end for the 505
         RefuseCase{"version_then_text", "GET / HTTP/1.1\x01\x01", 0},
         RefuseCase{"field_name", "GET / HTTP/1.1\r\nA\x01", 400},
         RefuseCase{"field_value", "GET / HTTP/1.1\r\nA: b\x01", 400},
         RefuseCase{"cr_alone", "GET / HTTP/1.1\r\nA: b\rX", 400},
         RefuseCase{
             "two_lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\nX", 400},
         RefuseCase{
             "coding_after_chunked",
             "GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nTransfer-Encoding: x\r\nX",
             400},
         // Only a chunked that is the last coding, and the only chunked, of its field counts.
         RefuseCase{"coding_after_chunked_twice",
                    "GET / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\nTransfer-Encoding: "
                    "x\r\nX",
                    0},
         RefuseCase{"coding_after_chunked_with_parameters",
                    "GET / HTTP/1.1\r\nTransfer-Encoding: chunked;a=1, x\r\nTransfer-Encoding: "
                    "x\r\nX",
                    400},
         RefuseCase{"field_still_coming", "GET / HTTP/1.1\r\nA: b\r\n", 0},
         RefuseCase{"one_byte_of_a_line", "GET / HTTP/1.1\r\n\x01", 0},
         RefuseCase{"short_version", "O * 0\r\n\r\n", 0}}),
    [](const auto& info) { return caseName(info); });

// keepAlive is what the request asks of the connection after the answer, and expectsContinue
// whether the client wants a 100 before it sends its body.
struct KeepAliveCase {
    std::string name, head;
    bool keepAlive, expectsContinue;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadConnection : public WithParser<KeepAliveCase> {};

TEST_P(ReadConnection, FromVersionAndFields) {
    const auto& [c, parser] = GetParam();
    const Outcome parsed = head_outcome::read(parser, c.head);
    // The facts are compared only for an accepted head. Each head in the table is complete and
    // valid, so a refusal here is a failure of its own and not a connection that closes.
    ASSERT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.facts.keepAlive, c.keepAlive);
    EXPECT_EQ(parsed.facts.expectsContinue, c.expectsContinue);
}

// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open. Options are
// list elements compared without regard to case: ",, Close ," closes, and "x,Keep-Alive" keeps an
// HTTP/1.0 connection. Lists of several Connection fields count together, and Proxy-Connection is
// heeded too. Expect differs: a second field with 100-continue has no effect once the first said
// something else.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ReadConnection,
    eachParser<KeepAliveCase>(
        {KeepAliveCase{"http11", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
         KeepAliveCase{"http11_close_in_a_list",
                       "GET / HTTP/1.1\r\nHost: x\r\nConnection: ,, Close ,\r\n\r\n",
                       false,
                       false},
         KeepAliveCase{"http11_close_in_a_second_field",
                       "GET / HTTP/1.1\r\nHost: x\r\nConnection: a\r\nConnection: close\r\n\r\n",
                       false,
                       false},
         KeepAliveCase{"proxy_connection_close",
                       "GET / HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n",
                       false,
                       false},
         KeepAliveCase{"http10", "GET / HTTP/1.0\r\n\r\n", false, false},
         KeepAliveCase{"http10_keep_alive",
                       "GET / HTTP/1.0\r\nConnection: x,Keep-Alive\r\n\r\n",
                       true,
                       false},
         KeepAliveCase{"expect_continue",
                       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n",
                       true,
                       true},
         KeepAliveCase{"only_the_first_expect_counts",
                       "GET / HTTP/1.1\r\nHost: x\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n",
                       true,
                       false}}),
    [](const auto& info) { return caseName(info); });

// The head limit holds the request line, and then the fields with the empty line, each on its
// own, as Beast's parser counts them.
TEST(RefuseHead, PastTheHeadLimit) {
    const size_t limit = http1::HeadParser::kHeadLimit;
    // This line takes 1016 bytes: 5 for "GET /", 1000 for the target and 11 for the version with
    // its line end. If it counted towards the same limit as the fields, the largest accepted head
    // below would be refused.
    const std::string line = "GET /" + std::string(1000, 'b') + " HTTP/1.1\r\n";
    const std::string fields = "Host: x\r\nX-A: ";
    const std::string end = "\r\n\r\n";
    // Makes the fields, from "Host" through the empty line, exactly limit bytes long: 14 for the
    // text before the value, 4 for the end, and limit - 18 for the value.
    const std::string longestValue(limit - fields.size() - end.size(), 'a');
    // "GET /" is 5 bytes and " HTTP/1.1" with its line end 11, so with this target the request
    // line is exactly limit bytes.
    const std::string longestTarget(limit - 16, 'a');
    for (const Parser parser : kBothParsers) {
        SCOPED_TRACE(parserName(parser));
        EXPECT_EQ(head_outcome::read(parser, line + fields + longestValue + end).status, 0);
        // One byte over: the fields with their empty line are limit + 1 bytes long.
        EXPECT_EQ(head_outcome::read(parser, line + fields + longestValue + "a" + end).status, 431);
        // The four extra bytes stand where the end would be, so the fields fill the limit with no
        // empty line in sight. Nothing that follows could make the head fit, and it is refused
        // without waiting for more.
        EXPECT_EQ(head_outcome::read(parser, line + fields + longestValue + "aaaa").status, 431);
        // One byte short of the limit the parser still asks for more instead of refusing.
        EXPECT_EQ(head_outcome::read(parser, line + fields + longestValue + "aaa").status,
                  std::nullopt);
        const std::string longestLine = "GET /" + longestTarget + " HTTP/1.1\r\n";
        // The longest line is accepted together with fields of its own, so the line's bytes do not
        // reduce the room left for them.
        EXPECT_EQ(head_outcome::read(parser, longestLine + "Host: x\r\n\r\n").status, 0);
        // A request line of limit + 1 bytes. The head has no Host either, which would be a 400;
        // the 431 shows that the size is judged first.
        EXPECT_EQ(head_outcome::read(parser, "GET /a" + longestTarget + " HTTP/1.1\r\n\r\n").status,
                  431);
        // Five bytes and limit - 5 more make exactly limit bytes with no line end, so the request
        // line can no longer fit and is refused while incomplete.
        EXPECT_EQ(head_outcome::read(parser, "GET /" + std::string(limit - 5, 'a')).status, 431);
    }
}

TEST(FillRequest, AFieldPast64KiBFitsWhileTheHeadDoes) {
    // 204800 bytes, more than a 16-bit size can count. The fields with their empty line come to
    // 204829 bytes, so a head limit below that would turn the expected 0 into a 431.
    const std::string value(200 * 1024, 'a');
    for (const Parser parser : kBothParsers) {
        SCOPED_TRACE(parserName(parser));
        const Outcome parsed = head_outcome::read(
            parser, "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + value + "\r\nX-B: 1\r\n\r\n");
        ASSERT_EQ(parsed.status, 0);
        EXPECT_EQ(parsed.request().headers.get("Cookie"), value);
        // A field after the long one shows that reading goes on at the right place once the long
        // value ends.
        EXPECT_EQ(parsed.request().headers.get("X-B"), "1");
    }
}

// A connection waiting for its request holds no context until a request line is in.
TEST(FillRequest, TakesAContextOnlyOnceARequestLineIsIn) {
    // The parts are a connection with no bytes yet, a request line whose line end is missing, and
    // a finished line with the start of a field. Only the last, the one that ends with "Ho", may
    // have taken a context.
    for (const std::string part : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHo"}) {
        {
            // Each parser gets a lease of its own, empty at first, so a context taken by one
            // cannot be mistaken for the other's. The lease is declared before its parser and
            // therefore outlives it; the inner block ends both before the second pair is made.
            exchange::ContextPool::Lease context;
            http1::RequestParser parser(context);
            boost::beast::error_code ec;
            parser.put(boost::asio::buffer(part), ec);
            // need_more is how Beast says that the bytes so far are fine but not enough. The
            // parser stops there for each part, so the check on the lease sees a request that is
            // still coming in.
            EXPECT_EQ(ec, boost::beast::http::error::need_more) << part;
            EXPECT_EQ(bool(context), part.ends_with("Ho")) << part;
        }
        exchange::ContextPool::Lease context;
        http1::HeadParser parser(context);
        EXPECT_EQ(parser.parse(part), http1::HeadParse::needMore) << part;
        EXPECT_EQ(bool(context), part.ends_with("Ho")) << part;
    }
}

}  // namespace
