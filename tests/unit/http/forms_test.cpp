/*
 * Tests the parsing of query strings, urlencoded bodies and multipart bodies into ordered name and
 * value pairs. Most tests are tables: a row is turned into a request by makeRequest, parsed into a
 * Form, and compared with the expected pairs, error text and bodyTooLarge flag. Pairs are compared
 * on failing rows too, because what was parsed well is kept beside a fault. Later tests cover the
 * limits on fields, bytes and multipart memory, and large bodies built to be slow to scan.
 */
#include "http/forms.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using http::FormValues;

// Only maxBytes is set; maxFields keeps its default, which the limit table below shows to be
// 10000.
const http::FormLimits kOneMiB{.maxBytes = 1 << 20};

// Lines joined by CRLF, the line break of multipart bodies.
std::string crlf(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view line : lines) {
        // The separator depends on what has been written so far, not on the position, so empty
        // lines at the very start would leave no line break. Lists passed in must begin with a
        // line that has text; empty lines after it work as expected.
        if (!out.empty()) out += "\r\n";
        out += line;
    }
    return out;
}

// Builds a request as the parsers see it after reading. overLimit just sets the flag, so a row can
// stand for an oversized body with a few bytes of text.
http::Request makeRequest(std::string method,
                          std::string rawQuery,
                          std::string contentType,
                          std::string body,
                          bool overLimit = false) {
    http::Request r;
    r.method = std::move(method);
    r.rawQuery = std::move(rawQuery);
    // Without a type the header is left out altogether, which is a different case from a header
    // with an empty value.
    if (!contentType.empty()) r.headers.add("Content-Type", contentType);
    // Must come before the move on the next line, which leaves body with unspecified content.
    r.hasBody = !body.empty();
    r.body = std::move(body);
    r.bodyOverLimit = overLimit;
    return r;
}

// want holds the pairs kept even when error is set, so a failing row can still expect pairs.
struct QueryCase {
    std::string name, text;
    FormValues want;
    std::string error;  // empty: parses
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, Parses) {
    const auto& c = GetParam();
    FormValues got;
    http::FormResult r = http::parseQuery(c.text, got);
    // Compared before the error and on failing rows too: for "a=1&b=2;c&d=4" the pairs a and d
    // survive, and only the one with the semicolon is dropped.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.bodyTooLarge);
}

// Pairs are split at '&' and then at the first '=', and only then decoded. So "k%3Dy=..." gives
// the key "k=y", and "a=b=c" gives the value "b=c". A '+' becomes a space while "%2B" becomes a
// plus, so "a+b%20c%2B" reads "a b c+". Parsing goes on after a fault, but the first one is
// reported: "a=%zz&b;c" names the escape, not the semicolon. Unprintable bytes of a bad escape
// appear in the message as \xff or \x0a.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseQuery,
    testing::Values(
        QueryCase{"pairs_in_order", "b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, ""},
        QueryCase{"plus_and_escapes",
                  "q=a+b%20c%2B&k%3Dy=%E2%82%ac",
                  {{"q", "a b c+"}, {"k=y", "€"}},
                  ""},
        QueryCase{"no_equals_is_empty_value", "flag&x=", {{"flag", ""}, {"x", ""}}, ""},
        QueryCase{"empty_pairs_skipped", "&&a=1&", {{"a", "1"}}, ""},
        QueryCase{"empty_key", "=v", {{"", "v"}}, ""},
        QueryCase{"equals_in_value", "a=b=c", {{"a", "b=c"}}, ""},
        QueryCase{"empty_text", "", {}, ""},
        QueryCase{"semicolon", "a=1;b=2", {}, "invalid semicolon separator in query"},
        QueryCase{"semicolon_keeps_other_pairs",
                  "a=1&b=2;c&d=4",
                  {{"a", "1"}, {"d", "4"}},
                  "invalid semicolon separator in query"},
        QueryCase{"bad_escape", "a=%zz", {}, "invalid URL escape \"%zz\""},
        QueryCase{"bad_escape_in_key", "%g1=x&b=2", {{"b", "2"}}, "invalid URL escape \"%g1\""},
        QueryCase{"truncated_escape", "a=%4", {}, "invalid URL escape \"%4\""},
        QueryCase{"lone_percent", "a=1&b=%", {{"a", "1"}}, "invalid URL escape \"%\""},
        QueryCase{"escape_shown_safely", "a=%\xff\n", {}, "invalid URL escape \"%\\xff\\x0a\""},
        QueryCase{"first_fault_reported", "a=%zz&b;c", {}, "invalid URL escape \"%zz\""}),
    [](const auto& info) { return info.param.name; });

// overLimit is what the request says, tooLarge what the parser must report. They differ where the
// body is not read at all, as for the JSON row.
struct FormCase {
    std::string name, method, query, contentType, body;
    bool overLimit;
    FormValues wantQuery, wantBody;
    std::string error;
    bool tooLarge;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseForm : public testing::TestWithParam<FormCase> {};

TEST_P(ParseForm, Parses) {
    const auto& c = GetParam();
    http::Form form;
    // The empty braces select the default limits, so these rows fail for reasons of method, type
    // or syntax and not of size, except where overLimit is set.
    http::FormResult r = http::parseForm(
        makeRequest(c.method, c.query, c.contentType, c.body, c.overLimit), {}, form);
    EXPECT_EQ(form.query, c.wantQuery);
    EXPECT_EQ(form.body, c.wantBody);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bodyTooLarge, c.tooLarge);
}

const std::string kUrlencoded = "application/x-www-form-urlencoded";
const std::string kTooLarge = "http: request body too large";

// The body is read for POST, PUT and PATCH with the urlencoded type, whatever its letter case or
// parameters. For GET and DELETE it is ignored, so even "a=%zz" in a GET body causes no error. An
// oversized body is reported ahead of a bad query, yet a good query such as "q=1" is still parsed
// beside it. A malformed Content-Type is an error of its own, even if its type is one whose body
// would not be read.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseForm,
    testing::Values(
        FormCase{"post_reads_body_and_query",
                 "POST",
                 "q=1",
                 kUrlencoded,
                 "a=1&b=x+y",
                 false,
                 {{"q", "1"}},
                 {{"a", "1"}, {"b", "x y"}},
                 "",
                 false},
        FormCase{"type_case_and_parameters_ignored",
                 "PUT",
                 "",
                 "Application/X-WWW-Form-URLEncoded ; charset=UTF-8",
                 "a=1",
                 false,
                 {},
                 {{"a", "1"}},
                 "",
                 false},
        FormCase{"patch_reads_body",
                 "PATCH",
                 "",
                 kUrlencoded,
                 "a=1",
                 false,
                 {},
                 {{"a", "1"}},
                 "",
                 false},
        FormCase{"delete_ignores_body",
                 "DELETE",
                 "x=1",
                 kUrlencoded,
                 "a=1",
                 false,
                 {{"x", "1"}},
                 {},
                 "",
                 false},
        FormCase{"get_ignores_body", "GET", "", kUrlencoded, "a=%zz", false, {}, {}, "", false},
        FormCase{"json_body_not_read",
                 "POST",
                 "",
                 "application/json",
                 "{\"a\";1}",
                 true,
                 {},
                 {},
                 "",
                 false},
        FormCase{"no_type_not_read", "POST", "", "", "a=1", false, {}, {}, "", false},
        FormCase{"semicolon_in_body",
                 "POST",
                 "",
                 kUrlencoded,
                 "a=1;b=2",
                 false,
                 {},
                 {},
                 "invalid semicolon separator in query",
                 false},
        FormCase{"bad_escape_in_query",
                 "DELETE",
                 "a=%zz",
                 "",
                 "",
                 false,
                 {},
                 {},
                 "invalid URL escape \"%zz\"",
                 false},
        FormCase{"body_over_limit",
                 "POST",
                 "q=1",
                 kUrlencoded,
                 "a=1&b=2",
                 true,
                 {{"q", "1"}},
                 {},
                 kTooLarge,
                 true},
        FormCase{"body_limit_reported_before_query",
                 "POST",
                 "a=%zz",
                 kUrlencoded,
                 "a=1",
                 true,
                 {},
                 {},
                 kTooLarge,
                 true},
        FormCase{"broken_type_parameter",
                 "POST",
                 "",
                 "text/plain; =x",
                 "a=1",
                 false,
                 {},
                 {},
                 "mime: invalid media parameter",
                 false},
        FormCase{"unterminated_quote_in_type",
                 "POST",
                 "",
                 "text/plain; charset=\"utf-8",
                 "",
                 false,
                 {},
                 {},
                 "mime: invalid media parameter",
                 false},
        FormCase{"type_without_subtype_text",
                 "POST",
                 "",
                 "text/",
                 "",
                 false,
                 {},
                 {},
                 "mime: invalid media type",
                 false}),
    [](const auto& info) { return info.param.name; });

// "k0=v&k1=v&..." with `count` fields.
std::string manyFields(int count, std::string_view value = "v") {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // Puts '&' between fields only; three fields give "k0=v&k1=v&k2=v".
        if (i != 0) out += '&';
        out += 'k';
        out += std::to_string(i);
        out += '=';
        out += value;
    }
    return out;
}

// The one error text stands for three expectations: r.error, r.ok and r.bodyTooLarge are all
// derived from it, so faults of syntax do not belong in this table.
struct LimitCase {
    std::string name, query, body;
    http::FormLimits limits;
    std::string error;  // empty: parses; otherwise a 413 cause
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class FormLimits : public testing::TestWithParam<LimitCase> {};

// The parsed form is bounded as the body is: a small body of many short fields would cost
// many times its size in memory.
TEST_P(FormLimits, BoundTheParsedForm) {
    const LimitCase& c = GetParam();
    http::Form form;
    http::FormResult r =
        http::parseForm(makeRequest("POST", c.query, kUrlencoded, c.body), c.limits, form);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.bodyTooLarge, !c.error.empty());
    if (!c.error.empty()) return;
    // Passing rows must fill the field limit exactly, so that they prove the boundary itself is
    // allowed. A new passing row has to keep to this: one query field and two body fields for a
    // maxFields of 3, for example.
    EXPECT_EQ(int64_t(form.body.size() + form.query.size()), c.limits.maxFields);
}

// Three fields of "kN" and "v": three bytes each.
constexpr int64_t kThreeFieldBytes = 9;

// Query and body share one count: 2 + 2 fields exceed a maxFields of 3, while 1 + 2 fit. The byte
// limit counts names and values without the separators: the three-field text is 14 characters long
// but uses 9 bytes, so a limit of 9 passes and 8 fails. Rows with empty braces rely on the default
// of 10000 fields and must follow it if it changes.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FormLimits,
    testing::Values(LimitCase{"body_at_the_field_limit", "", manyFields(10000), {}, ""},
                    LimitCase{"body_past_the_field_limit",
                              "",
                              manyFields(10001),
                              {},
                              "form has more than 10000 fields"},
                    LimitCase{"query_and_body_count_together",
                              "q=1&r=2",
                              manyFields(2),
                              {.maxFields = 3},
                              "form has more than 3 fields"},
                    LimitCase{"query_and_body_within", "q=1", manyFields(2), {.maxFields = 3}, ""},
                    LimitCase{"bytes_at_the_limit",
                              "",
                              manyFields(3),
                              {.maxFields = 3, .maxBytes = kThreeFieldBytes},
                              ""},
                    LimitCase{"bytes_past_the_limit",
                              "",
                              manyFields(3),
                              {.maxFields = 3, .maxBytes = kThreeFieldBytes - 1},
                              "form fields hold more than 8 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(FormFirst, BodyValuesComeBeforeQueryValues) {
    http::Form form;
    ASSERT_TRUE(http::parseForm(makeRequest("POST",
                                            "_method=PUT&_method=GET&x=q",
                                            kUrlencoded,
                                            "x=b&_method=DELETE&_method=PATCH"),
                                {},
                                form)
                    .ok);
    // The body holds DELETE and then PATCH, the query PUT and then GET. The body is searched
    // first, and the earliest match in it wins.
    EXPECT_EQ(form.first("_method"), "DELETE");
    EXPECT_EQ(form.first("x"), "b");
    EXPECT_EQ(form.first("missing"), std::nullopt);

    // The same form is used again on purpose. Getting PUT below requires the parse to drop the old
    // body fields, since a leftover DELETE would be found first.
    ASSERT_TRUE(
        http::parseForm(makeRequest("POST", "_method=PUT&_method=GET", "", ""), {}, form).ok);
    // With nothing parsed from a body, the lookup falls through to the query and takes its first
    // match.
    EXPECT_EQ(form.first("_method"), "PUT");
}

const std::string kBoundary = "multipart/form-data; boundary=xYz";

// The query is not part of a row, because the test sends "q=1" each time.
struct MultipartCase {
    std::string name, contentType, body;
    FormValues wantBody;
    std::string error;
};

void PrintTo(const MultipartCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseMultipart : public testing::TestWithParam<MultipartCase> {};

TEST_P(ParseMultipart, Parses) {
    const auto& c = GetParam();
    http::Form form;
    // A plain parseForm would leave this type unread; the multipart parser is called directly and
    // reports a wrong or missing type as an error itself.
    http::FormResult r =
        http::parseMultipartForm(makeRequest("POST", "q=1", c.contentType, c.body), kOneMiB, form);
    // Holds on failing rows as well: fields completed before a fault stay in the form, as in the
    // last row of the table.
    EXPECT_EQ(form.body, c.wantBody);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_FALSE(r.bodyTooLarge);
    // The query is parsed whatever happens to the body, so this holds even for rows without a
    // usable boundary.
    EXPECT_EQ(form.query, (FormValues{{"q", "1"}}));
}

// A delimiter counts only at the start of a line and when nothing but padding, or "--" and
// padding, follows it. So "--a b:cX" is content, "--xYzW" does not open a body with boundary xYz,
// and text after the closing delimiter is ignored. The line break before a delimiter belongs to
// the delimiter, which is why the value of e2 can be empty with a single blank line. Parts that
// are files, have no name or are not form-data are skipped without an error, but an empty filename
// leaves the part a text field.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseMultipart,
    testing::Values(
        MultipartCase{"fields_in_order_files_left_out",
                      kBoundary,
                      crlf({"--xYz",
                            "Content-Disposition: form-data; name=\"b\"",
                            "",
                            "2",
                            "--xYz",
                            "content-disposition: form-data; name=upload; filename=\"a.txt\"",
                            "Content-Type: text/plain",
                            "",
                            "file bytes",
                            "--xYz",
                            "Content-Disposition: form-data; name=\"a\"",
                            "",
                            "1",
                            "--xYz",
                            "Content-Disposition: form-data; name=\"b\"",
                            "",
                            "3",
                            "--xYz--"}),
                      {{"b", "2"}, {"a", "1"}, {"b", "3"}},
                      ""},
        MultipartCase{"quoted_boundary_preamble_epilogue_padding",
                      "Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"",
                      crlf({"preamble --a b:c not at a line start",
                            "--a b:c \t",
                            "Content-Disposition: form-data; name=\"v\"",
                            "",
                            "line one",
                            "--a b:cX is content, as is --a b:c here",
                            "--a b:c--  ",
                            "epilogue",
                            "--a b:c",
                            "ignored"}),
                      {{"v", "line one\r\n--a b:cX is content, as is --a b:c here"}},
                      ""},
        MultipartCase{"empty_values",
                      kBoundary,
                      crlf({"--xYz",
                            "Content-Disposition: form-data; name=e1",
                            "",
                            "",
                            "--xYz",
                            "Content-Disposition: form-data; name=e2",
                            "",
                            "--xYz--"}),
                      {{"e1", ""}, {"e2", ""}},
                      ""},
        MultipartCase{"folded_header_and_empty_filename_is_text",
                      kBoundary,
                      crlf({"--xYz",
                            "Content-Disposition: form-data;",
                            "\tname=\"f\"; filename=\"\"",
                            "",
                            "text",
                            "--xYz--"}),
                      {{"f", "text"}},
                      ""},
        MultipartCase{"unnamed_and_other_parts_skipped",
                      kBoundary,
                      crlf({"--xYz",
                            "",
                            "no headers",
                            "--xYz",
                            "Content-Disposition: attachment; name=x",
                            "",
                            "not a field",
                            "--xYz",
                            "Content-Disposition: form-data",
                            "",
                            "no name",
                            "--xYz",
                            "Content-Disposition: form-data; name=ok",
                            "",
                            "kept",
                            "--xYz--"}),
                      {{"ok", "kept"}},
                      ""},
        MultipartCase{"no_parts", kBoundary, "--xYz--", {}, ""},
        MultipartCase{"missing_boundary",
                      "multipart/form-data",
                      "--xYz--",
                      {},
                      "no multipart boundary param in Content-Type"},
        MultipartCase{"empty_boundary",
                      "multipart/form-data; boundary=\"\"",
                      "----",
                      {},
                      "no multipart boundary param in Content-Type"},
        MultipartCase{"not_multipart",
                      "text/plain; boundary=xYz",
                      "--xYz--",
                      {},
                      "request Content-Type isn't multipart/form-data"},
        MultipartCase{"broken_content_type",
                      "multipart/form-data; boundary",
                      "--xYz--",
                      {},
                      "mime: invalid media parameter"},
        MultipartCase{"empty_body", kBoundary, "", {}, "multipart: missing opening boundary"},
        MultipartCase{"other_boundary",
                      kBoundary,
                      crlf({"--xYzW", "", "v", "--xYzW--"}),
                      {},
                      "multipart: missing opening boundary"},
        MultipartCase{"truncated",
                      kBoundary,
                      crlf({"--xYz", "Content-Disposition: form-data; name=a", "", "1"}),
                      {},
                      "multipart: missing closing boundary"},
        MultipartCase{"bare_line_feeds",
                      kBoundary,
                      "--xYz\nContent-Disposition: form-data; name=a\n\n1\n--xYz--",
                      {},
                      "multipart: missing opening boundary"},
        MultipartCase{"unterminated_header",
                      kBoundary,
                      crlf({"--xYz", "Content-Disposition: form-data; name=a", "--xYz--"}),
                      {},
                      "multipart: unterminated part header"},
        MultipartCase{"header_without_colon",
                      kBoundary,
                      crlf({"--xYz", "Content-Disposition form-data", "", "1", "--xYz--"}),
                      {},
                      "multipart: malformed part header"},
        MultipartCase{
            "bad_disposition",
            kBoundary,
            crlf({"--xYz", "Content-Disposition: form-data; name=\"a", "", "1", "--xYz--"}),
            {},
            "multipart: malformed Content-Disposition"},
        MultipartCase{"fault_after_good_part_keeps_it",
                      kBoundary,
                      crlf({"--xYz",
                            "Content-Disposition: form-data; name=a",
                            "",
                            "1",
                            "--xYz",
                            "broken",
                            "",
                            "2",
                            "--xYz--"}),
                      {{"a", "1"}},
                      "multipart: malformed part header"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseMultipartForm, TextFieldsCountAgainstTheFieldLimit) {
    std::string body;
    // Builds three parts of the same name; repeats count separately, so they exceed a maxFields of
    // 2.
    for (int i = 0; i < 3; ++i)
        body += "--xYz\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
    body += "--xYz--";
    http::Form form;
    http::FormResult r = http::parseMultipartForm(
        makeRequest("POST", "", kBoundary, body), {.maxFields = 2, .maxBytes = 1 << 20}, form);
    EXPECT_EQ(r.error, "form has more than 2 fields");
    // Going past the field limit counts as a body that is too large, unlike the memory limit
    // tested further down, which leaves this flag false.
    EXPECT_TRUE(r.bodyTooLarge);
}

TEST(ParseMultipartForm, BodyOverTheLimitIsTooLarge) {
    http::Form form;
    // Three faults compete here: the size flag, a body cut off inside a part header and a bad
    // escape in the query. The size must be the one reported, since a cut-off body would otherwise
    // look malformed.
    http::FormResult r = http::parseMultipartForm(
        makeRequest("POST", "a=%zz", kBoundary, "--xYz\r\nContent-Dispo", true), kOneMiB, form);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.bodyTooLarge);
    EXPECT_EQ(r.error, "http: request body too large");
}

TEST(ParseMultipartForm, QueryFaultFailsAGoodBody) {
    http::Form form;
    http::FormResult r = http::parseMultipartForm(
        makeRequest("DELETE", "a=1;b=2", kBoundary, "--xYz--"), kOneMiB, form);
    EXPECT_EQ(r.error, "invalid semicolon separator in query");
    EXPECT_FALSE(r.bodyTooLarge);
}

// Text fields may use maxMemory plus a fixed 10 MiB allowance; a file held in memory (one that
// fits in what is left of maxMemory) uses up the same room.
class MultipartMemory : public testing::Test {
protected:
    // Small beside the 10 MiB allowance, so that one byte more or less in a file decides whether
    // it is held in memory.
    static constexpr int64_t kMaxMemory = 1000;
    // 1000 + 10,485,760 = 10,486,760 bytes.
    static constexpr size_t kTextRoom = size_t(kMaxMemory) + (size_t(10) << 20);

    // Sends one file part and one text part of the given sizes. The file comes first, so its share
    // of the room is taken before the text is read.
    static http::FormResult parse(size_t fileSize, size_t textSize) {
        std::string file(fileSize, 'f');
        std::string text(textSize, 't');
        std::string body = crlf({"--xYz",
                                 "Content-Disposition: form-data; name=up; filename=x.bin",
                                 "",
                                 file,
                                 "--xYz",
                                 "Content-Disposition: form-data; name=t",
                                 "",
                                 text,
                                 "--xYz--"});
        http::Form form;
        // maxBytes acts as the maxMemory of the class comment here: it does not cap the text by
        // itself, which may be far longer than 1000 bytes.
        return http::parseMultipartForm(
            makeRequest("POST", "", kBoundary, body), {.maxBytes = kMaxMemory}, form);
    }
};

TEST_F(MultipartMemory, TextFieldsFitTheirRoom) {
    // The text alone may fill the room to the last byte; the next call goes one byte over.
    EXPECT_TRUE(parse(0, kTextRoom).ok);
    http::FormResult r = parse(0, kTextRoom + 1);
    EXPECT_EQ(r.error, "multipart: message too large");
    // This limit is reported as an ordinary parse error and not as an oversized body.
    EXPECT_FALSE(r.bodyTooLarge);
}

TEST_F(MultipartMemory, FilesHeldInMemoryUseTheSameRoom) {
    // A file of 1000 bytes just fits in memory and leaves 10,485,760 bytes for text. One more byte
    // of text is refused, though the same text would pass with an empty file.
    EXPECT_TRUE(parse(kMaxMemory, kTextRoom - kMaxMemory).ok);
    EXPECT_FALSE(parse(kMaxMemory, kTextRoom - kMaxMemory + 1).ok);
    // A larger file would not be held in memory, so it leaves the room alone.
    EXPECT_TRUE(parse(kMaxMemory + 1, kTextRoom).ok);
}

// No time is asserted. The sizes do the work: a scan whose cost grew with the square of the input
// would make this test stand out as slow.
TEST(ParseMultipartForm, HostileBodiesEndQuickly) {
    const std::string opening = "--xYz\r\nContent-Disposition: form-data; name=a\r\n\r\n";
    std::string nearMisses;
    // Each line matches the delimiter up to its last character, where 'Q' spoils it. Together they
    // make 1,600,000 bytes in which a search starts a match 200,000 times and never completes one.
    for (int i = 0; i < 200000; ++i) nearMisses += "\r\n--xYzQ";
    std::string manyParts;
    for (int i = 0; i < 20000; ++i)
        manyParts += "--xYz\r\nContent-Disposition: form-data; name=p\r\n\r\nv\r\n";
    manyParts += "--xYz--";

    http::Form form;
    // No line is a true delimiter, so the whole text is passed over as preamble.
    EXPECT_EQ(
        http::parseMultipartForm(makeRequest("POST", "", kBoundary, nearMisses), kOneMiB, form)
            .error,
        "multipart: missing opening boundary");
    // After a real opening part the same text becomes the content of field a. It is larger than
    // maxBytes but fits with the 10 MiB allowance, so the error is the missing end and not the
    // size.
    EXPECT_EQ(http::parseMultipartForm(
                  makeRequest("POST", "", kBoundary, opening + nearMisses), kOneMiB, form)
                  .error,
              "multipart: missing closing boundary");
    // maxFields is raised to the exact number of parts, as the default of 10000 would stop the
    // parse halfway.
    ASSERT_TRUE(http::parseMultipartForm(makeRequest("POST", "", kBoundary, manyParts),
                                         {.maxFields = 20000, .maxBytes = 1 << 20},
                                         form)
                    .ok);
    EXPECT_EQ(form.body.size(), 20000u);
}

}  // namespace
