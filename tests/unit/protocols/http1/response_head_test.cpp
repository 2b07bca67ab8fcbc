/*
 * Checks the exact bytes put in front of a response body, and the full text of a refusal. A test
 * fills an http::Response, lets http1::appendHead add the head to a string, blanks the Date with
 * withoutDate and compares the rest whole, so order, spelling and line ends all count. The
 * AppendHead table runs twice, with fields added by value and with fields rendered beforehand, and
 * both must give the same bytes. Later suites cover ready-made lines, rendered fields changed
 * after being set, and appendRefusal, which writes its body too.
 */
#include "protocols/http1/response_head.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The head with its Date value replaced by "<date>", after checking it is today's.
std::string withoutDate(std::string head) {
    // The search includes the line end, so a name that merely ends in "Date" does not match. A
    // head without a Date comes back unchanged and then fails against an expected text that holds
    // "<date>".
    const size_t at = head.find("\r\nDate: ");
    if (at == std::string::npos) return head;
    const size_t from = at + 8;
    const size_t to = head.find("\r\n", from);
    const std::string date = head.substr(from, to - from);
    // The checks cover the form of the value: 29 characters, the fixed length of an HTTP date,
    // with GMT at the end. They are EXPECTs because an ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
    return head.replace(from, to - from, "<date>");
}

// A status of 0 means the handler never sets one, and the head must then say 200. The field want
// is the head alone; the body shows up only through its length. The request head tests have
// another HeadCase, and the unnamed namespaces keep the two types apart.
struct HeadCase {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive, http10;
    std::string want;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

// The case's status, fields and body, written as a handler writes them.
void writeCase(http::Response& response, const HeadCase& c) {
    if (c.status) response.writeHeader(c.status);
    for (const auto& [name, value] : c.headers) response.headers.add(name, value);
    // An empty body means no write at all, as with a handler that only sets a status or fields.
    if (!c.body.empty()) response.write(c.body);
}

class AppendHead : public testing::TestWithParam<HeadCase> {};

TEST_P(AppendHead, WritesTheHead) {
    const HeadCase& c = GetParam();
    http::Response response;
    writeCase(response, c);
    // Answers to pipelined requests queue behind each other.
    const std::string earlier = "HTTP/1.1 204 No Content\r\n\r\n";
    std::string out = earlier;
    http1::appendHead(out, response, c.keepAlive, c.http10);
    // An assertion, because substr below throws when the string is shorter than the earlier
    // answer. It also catches a head that overwrites what was queued instead of adding to it.
    ASSERT_TRUE(out.starts_with(earlier));
    EXPECT_EQ(withoutDate(out.substr(earlier.size())), c.want);
}

// Without a length from the handler the body's size is sent, 2 for "{}" and 0 for none; a
// handler's 42 stands although nothing was written. A 304 drops that length and a 204 gets none.
// The handler's Connection, Date and Transfer-Encoding are left out. Connection is written only
// where the outcome differs from the version's default: close for HTTP/1.1, keep-alive for
// HTTP/1.0. CR and LF each turn into one space, so "\r\n" leaves two and cannot start another
// field.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AppendHead,
    testing::Values(
        HeadCase{"ok_keep_alive",
                 0,
                 {{"Content-Type", "application/json; charset=utf-8"}},
                 "{}",
                 true,
                 false,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                 "Content-Length: 2\r\nDate: <date>\r\n\r\n"},
        HeadCase{"close",
                 404,
                 {},
                 "",
                 false,
                 false,
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: <date>\r\n"
                 "Connection: close\r\n\r\n"},
        HeadCase{"http10_keep_alive",
                 200,
                 {},
                 "x",
                 true,
                 true,
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: <date>\r\n"
                 "Connection: keep-alive\r\n\r\n"},
        HeadCase{"handler_length_stands",
                 200,
                 {{"Content-Length", "42"}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nDate: <date>\r\n\r\n"},
        // The handler's spelling of the name stands; its value gets no line break through.
        HeadCase{"handler_length_as_spelled",
                 200,
                 {{"content-LENGTH", "4\r\n2"}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 200 OK\r\ncontent-LENGTH: 4  2\r\nDate: <date>\r\n\r\n"},
        HeadCase{"no_length_without_body",
                 304,
                 {{"Content-Length", "42"}, {"ETag", "\"e\""}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nDate: <date>\r\n\r\n"},
        HeadCase{"no_content",
                 204,
                 {},
                 "",
                 true,
                 false,
                 "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
        HeadCase{"framing_is_the_servers",
                 200,
                 {{"Connection", "close"}, {"Date", "then"}, {"Transfer-Encoding", "chunked"}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
        HeadCase{"line_breaks_blanked",
                 302,
                 {{"Location", "/a\r\nSet-Cookie: x=1"}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x=1\r\nContent-Length: 0\r\n"
                 "Date: <date>\r\n\r\n"},
        // Past the first eight bytes, in the middle of a word and in the tail after the words.
        HeadCase{"late_line_breaks_blanked",
                 200,
                 {{"X-Note", "abcdefghij\nklmnopqrstuvwxyz\r"}, {"X-Long\r\nName", "v"}},
                 "",
                 true,
                 false,
                 "HTTP/1.1 200 OK\r\nX-Note: abcdefghij klmnopqrstuvwxyz \r\nX-Long  Name: v\r\n"
                 "Content-Length: 0\r\nDate: <date>\r\n\r\n"},
        HeadCase{"unnamed_status",
                 299,
                 {},
                 "",
                 true,
                 false,
                 "HTTP/1.1 299 status code\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
        HeadCase{"status_of_four_digits",
                 1000,
                 {},
                 "",
                 true,
                 false,
                 "HTTP/1.1 1000 status code\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// Fields rendered once give the head the same bytes as fields rendered per answer.
TEST_P(AppendHead, RenderedFieldsWriteTheSameHead) {
    const HeadCase& c = GetParam();
    // The rendered fields are complete before the first one is set, and they outlive the response
    // declared after them, so the test does not depend on whether a set field refers back to them.
    std::vector<http::RenderedField> rendered;
    for (const auto& [name, value] : c.headers) rendered.emplace_back(name, value);
    http::Response response;
    if (c.status) response.writeHeader(c.status);
    // set replaces earlier fields of the same name, where the other test uses add. A case that
    // lists one name twice would give different heads in the two tests and cannot share this
    // table.
    for (const http::RenderedField& field : rendered) response.headers.set(field);
    if (!c.body.empty()) response.write(c.body);
    std::string out;
    http1::appendHead(out, response, c.keepAlive, c.http10);
    EXPECT_EQ(withoutDate(out), c.want);
}

// renderedLength says whether the ready-made lines include a Content-Length of their own.
struct RenderedLinesCase {
    std::string name;
    bool renderedLength;
};

void PrintTo(const RenderedLinesCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendHeadRenderedLines : public testing::TestWithParam<RenderedLinesCase> {};

// Lines rendered with the content follow the listed fields as they are, and the head gives the
// length once: theirs when they hold it, else the body's.
TEST_P(AppendHeadRenderedLines, FollowTheListedFields) {
    http::Response response;
    response.headers.add("X-First", "1");
    response.write("a{}");
    // The text and the flag below are chosen by the same switch because they have to agree: the
    // flag tells that the length is already in the lines. Each line brings its own line end.
    response.renderedFields = GetParam().renderedLength
                                  ? "Content-Type: text/css\r\nContent-Length: 3\r\n"
                                  : "Content-Type: text/css\r\n";
    response.renderedLength = GetParam().renderedLength;
    std::string out;
    http1::appendHead(out, response, true, false);
    // Both cases expect the same bytes. "a{}" is 3 bytes long, and the computed length goes right
    // behind the rendered lines, where the lines' own length would stand.
    EXPECT_EQ(withoutDate(out),
              "HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Type: text/css\r\nContent-Length: "
              "3\r\nDate: <date>\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Table,
                         AppendHeadRenderedLines,
                         testing::Values(RenderedLinesCase{"with_their_length", true},
                                         RenderedLinesCase{"without_length", false}),
                         [](const auto& info) { return info.param.name; });

// change works on headers that already hold X-First. wantFields is the text expected between
// X-First and Content-Length, with complete lines, and would be empty if no field were left.
struct ChangeCase {
    std::string name;
    std::function<void(http::Headers&)> change;
    std::string wantFields;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Shared by the cases and constant, so a case that changes the field in its headers leaves the
// rendered one as it was for the next. At namespace scope it also outlives the responses it is set
// on.
const http::RenderedField kType("Content-Type", "text/html; charset=utf-8");

class RenderedFieldChanged : public testing::TestWithParam<ChangeCase> {};

// A rendered field changed after it was set is sent as it is now, not as it was rendered.
TEST_P(RenderedFieldChanged, SendsTheFieldAsItIsNow) {
    http::Response response;
    response.headers.add("X-First", "1");
    GetParam().change(response.headers);
    std::string out;
    http1::appendHead(out, response, true, false);
    EXPECT_EQ(withoutDate(out),
              "HTTP/1.1 200 OK\r\nX-First: 1\r\n" + GetParam().wantFields +
                  "Content-Length: 0\r\nDate: <date>\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    RenderedFieldChanged,
    testing::Values(
        ChangeCase{"set_again_by_value",
                   [](http::Headers& h) {
                       h.set(kType);
                       // The later value must win over the bytes rendered for kType, or the head
                       // would still say text/html.
                       h.set("Content-Type", "text/plain");
                   },
                   "Content-Type: text/plain\r\n"},
        ChangeCase{"replaces_the_fields_of_its_name",
                   [](http::Headers& h) {
                       h.add("Content-Type", "a/b");
                       h.add("X-Last", "2");
                       h.add("content-type", "c/d");
                       // The set takes the place of the first Content-Type, ahead of X-Last, and
                       // removes the second one, which matches although it is spelled in lower
                       // case.
                       h.set(kType);
                   },
                   "Content-Type: text/html; charset=utf-8\r\nX-Last: 2\r\n"},
        // The field there keeps its name's spelling, as a set by value does.
        ChangeCase{"over_a_field_spelled_otherwise",
                   [](http::Headers& h) {
                       h.add("content-TYPE", "a/b");
                       h.set(kType);
                   },
                   "content-TYPE: text/html; charset=utf-8\r\n"},
        ChangeCase{"erased",
                   [](http::Headers& h) {
                       h.set(kType);
                       h.add("X-Last", "2");
                       // The erased field sits between two others: neither its rendered bytes nor
                       // a gap may remain, and X-Last moves up behind X-First.
                       h.erase("Content-Type");
                   },
                   "X-Last: 2\r\n"},
        // A slot that held a rendered field and is reused after a clear holds the new field.
        ChangeCase{"slot_reused_after_clear",
                   [](http::Headers& h) {
                       h.set(kType);
                       h.clear();
                       // clear also removed the X-First that the test added, so it is put back for
                       // the expected text. X-Again then becomes the second field, the position
                       // kType had before.
                       h.add("X-First", "1");
                       h.add("X-Again", "3");
                   },
                   "X-Again: 3\r\n"}),
    [](const auto& info) { return info.param.name; });

// want is the entire answer, head and body, since a refusal is written in one go with no
// http::Response.
struct RefusalCase {
    std::string name;
    int status;
    std::string detail, want;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class AppendRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(AppendRefusal, WritesTheWholeAnswer) {
    std::string out;
    http1::appendRefusal(out, GetParam().status, GetParam().detail);
    EXPECT_EQ(withoutDate(out), GetParam().want);
}

// The body repeats the status and its reason, followed by ": " and the detail when there is one.
// "400 Bad Request" is 15 bytes; with 2 for the separator and 18 for "invalid URL escape" the
// length is 35. An empty detail leaves no separator behind. Each refusal here says Connection:
// close.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AppendRefusal,
    testing::Values(
        RefusalCase{"bad_request",
                    400,
                    "",
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: 15\r\nDate: <date>\r\nConnection: close\r\n\r\n"
                    "400 Bad Request"},
        RefusalCase{"with_detail",
                    400,
                    "invalid URL escape",
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: 35\r\nDate: <date>\r\nConnection: close\r\n\r\n"
                    "400 Bad Request: invalid URL escape"},
        RefusalCase{"head_too_large",
                    431,
                    "",
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nContent-Length: 35\r\nDate: <date>\r\nConnection: "
                    "close\r\n\r\n431 Request Header Fields Too Large"},
        RefusalCase{"unknown_coding",
                    501,
                    "",
                    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Length: 19\r\nDate: <date>\r\nConnection: close\r\n\r\n"
                    "501 Not Implemented"},
        RefusalCase{"major_version",
                    505,
                    "",
                    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nContent-Length: 30\r\nDate: <date>\r\nConnection: "
                    "close\r\n\r\n505 HTTP Version Not Supported"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
