/*
 * Pins down the exact text of request and access lines, whose readers may depend on each blank and
 * digit. Tables of cases drive the two helpers, elapsedText and clientAddress, and then the
 * coloured request line. The access line tests mostly start from the record of versionRequest()
 * and change the fields they are about; a flag picks the Apache form (true) or the JSON form
 * (false). Times are written in local time, so these tests set a zone before formatting.
 */
#include "logging/request_log.hpp"

#include "scoped_time_zone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono;

struct ElapsedCase {
    std::string name;
    // A plain count of nanoseconds, which lets the table reach both ends of the 64-bit range.
    int64_t nanoseconds;
    std::string want;
};

// Makes a failure show the case name; without it GoogleTest would print the bytes of the struct.
void PrintTo(const ElapsedCase& c, std::ostream* os) {
    *os << c.name;
}

class ElapsedText : public testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedText, Reads) {
    EXPECT_EQ(logging::elapsedText(nanoseconds{GetParam().nanoseconds}), GetParam().want);
}

// Below one second a single unit is chosen and trailing zeros of the fraction are dropped: 1'100
// ns reads 1.1µs. From a minute on, the smaller units appear even when zero, and 245'001'000'000
// ns is 4 × 60 s + 5.001 s, so 4m5.001s. The smallest value has no positive counterpart in
// int64_t, so negating it as a signed number would overflow; its text ends in 808 where the
// largest ends in 807.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ElapsedText,
    testing::Values(
        ElapsedCase{"zero", 0, "0s"},
        ElapsedCase{"one_nanosecond", 1, "1ns"},
        ElapsedCase{"below_a_microsecond", 999, "999ns"},
        ElapsedCase{"whole_microsecond", 1'000, "1\u00b5s"},
        ElapsedCase{"microseconds_trailing_zeros_dropped", 1'100, "1.1\u00b5s"},
        ElapsedCase{"microseconds_three_decimals", 12'345, "12.345\u00b5s"},
        ElapsedCase{"whole_millisecond", 1'000'000, "1ms"},
        ElapsedCase{"milliseconds_six_decimals", 123'456'789, "123.456789ms"},
        ElapsedCase{"milliseconds_short_fraction", 2'200'000, "2.2ms"},
        ElapsedCase{"whole_second", 1'000'000'000, "1s"},
        ElapsedCase{"seconds_fraction", 3'300'000'000, "3.3s"},
        ElapsedCase{"one_minute_shows_zero_seconds", 60'000'000'000, "1m0s"},
        ElapsedCase{"minutes_and_seconds", 245'001'000'000, "4m5.001s"},
        ElapsedCase{"nine_decimals", 480'000'000'001, "8m0.000000001s"},
        ElapsedCase{"one_hour_shows_zero_minutes", 3'600'000'000'000, "1h0m0s"},
        ElapsedCase{"hours_minutes_seconds", 18'367'001'000'000, "5h6m7.001s"},
        ElapsedCase{"negative", -1'500, "-1.5\u00b5s"},
        ElapsedCase{"largest", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
        ElapsedCase{"smallest", std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"}),
    [](const auto& info) { return info.param.name; });

struct AddressCase {
    std::string name;
    // The list of forwarded addresses, separated by commas; its first entry is preferred to
    // remoteAddr.
    std::string forwardedFor;
    std::string remoteAddr;
    std::string want;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddress, Picks) {
    // Both arguments are text, so swapping them would still compile; the forwarded list comes
    // first.
    EXPECT_EQ(logging::clientAddress(GetParam().forwardedFor, GetParam().remoteAddr),
              GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ClientAddress,
    testing::Values(
        AddressCase{"remote_ipv4_port_removed", "", "127.0.0.1:54321", "127.0.0.1"},
        AddressCase{"remote_ipv6_without_brackets", "", "[2001:db8::1]:443", "2001:db8::1"},
        AddressCase{"remote_without_port_kept", "", "@socket", "@socket"},
        AddressCase{
            "forwarded_first_of_two", "203.0.113.5, 10.0.0.1", "127.0.0.1:1", "203.0.113.5"},
        AddressCase{
            "forwarded_port_removed", "203.0.113.5:4711,10.0.0.1", "127.0.0.1:1", "203.0.113.5"},
        AddressCase{
            "forwarded_not_trimmed", " 203.0.113.5 , 10.0.0.1", "127.0.0.1:1", " 203.0.113.5 "},
        AddressCase{"forwarded_bare_ipv6_kept", "2001:db8::7", "127.0.0.1:1", "2001:db8::7"},
        AddressCase{
            "forwarded_bracketed_ipv6", "[2001:db8::7]:80, 10.0.0.1", "127.0.0.1:1", "2001:db8::7"},
        AddressCase{"forwarded_empty_first_falls_back", ",203.0.113.5", "[::1]:8080", "::1"}),
    [](const auto& info) { return info.param.name; });

struct RequestLineCase {
    std::string name;
    // Fields that a case leaves out keep their defaults, which show in the results as status 200,
    // an elapsed time of 0s and "nomatch".
    logging::RequestLineFields fields;
    std::string want;
};

void PrintTo(const RequestLineCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestLine : public testing::TestWithParam<RequestLineCase> {};

TEST_P(RequestLine, Composes) {
    EXPECT_EQ(logging::formatRequestLine(GetParam().fields), GetParam().want);
}

// Columns are padded to a least width and never cut: 15 for the address, 13 for the elapsed time,
// 8 for the match, 7 for the method and 3 for the path, so "/" is followed by two blanks. The
// status colour goes by hundreds, and 399 and 499 test the upper edges; 101 shares its colour with
// 500. A method without a colour of its own, such as PROPFIND, gets a plain reset.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RequestLine,
    testing::Values(
        RequestLineCase{"root_not_found",
                        {.clientAddr = "127.0.0.1",
                         .status = 404,
                         .elapsed = 1'234'567ns,
                         .method = "GET",
                         .path = "/"},
                        "|      127.0.0.1|\x1b[97;43m 404 \x1b[0m|   1.234567ms| "
                        "nomatch|\x1b[97;44m GET     \x1b[0m /  "},
        RequestLineCase{"route_matched",
                        {.clientAddr = "10.0.0.2",
                         .status = 201,
                         .elapsed = 1'500ns,
                         .matched = true,
                         .method = "POST",
                         .path = "/kelvra/workflow",
                         .routePattern = "/kelvra/workflow"},
                        // "1.5µs" is five characters, six bytes: eight blanks pad it to 13
                        "|       10.0.0.2|\x1b[97;42m 201 \x1b[0m|        1.5\u00b5s|   "
                        "match|\x1b[97;46m POST    "
                        "\x1b[0m /kelvra/workflow   r:/kelvra/workflow"},
        RequestLineCase{"static_match_no_pattern",
                        {.clientAddr = "::1",
                         .status = 304,
                         .matched = true,
                         .method = "HEAD",
                         .path = "/swagger/"},
                        "|            ::1|\x1b[90;47m 304 \x1b[0m|           0s|   "
                        "match|\x1b[97;45m HEAD    \x1b[0m "
                        "/swagger/"},
        RequestLineCase{"percent_kept_server_error",
                        {.clientAddr = "127.0.0.1",
                         .status = 500,
                         .matched = true,
                         .method = "DELETE",
                         .path = "/a%zz",
                         .routePattern = "/kelvra/workflow/:workflowId"},
                        "|      127.0.0.1|\x1b[97;41m 500 \x1b[0m|           0s|   "
                        "match|\x1b[97;41m DELETE  \x1b[0m "
                        "/a%zz   r:/kelvra/workflow/:workflowId"},
        RequestLineCase{
            "long_values_never_cut",
            {.clientAddr = "2001:db8:85a3::8a2e:370:7334",
             .status = 101,
             .method = "PROPFIND",
             .path = "/x"},
            "|2001:db8:85a3::8a2e:370:7334|\x1b[97;41m 101 \x1b[0m|           0s| nomatch|\x1b[0m "
            "PROPFIND \x1b[0m /x "},
        RequestLineCase{"method_colours_put",
                        {.clientAddr = "a", .method = "PUT", .path = "/abc"},
                        "|              a|\x1b[97;42m 200 \x1b[0m|           0s| "
                        "nomatch|\x1b[97;43m PUT     \x1b[0m /abc"},
        RequestLineCase{"method_colours_patch",
                        {.clientAddr = "a", .status = 499, .method = "PATCH", .path = "/"},
                        "|              a|\x1b[97;43m 499 \x1b[0m|           0s| "
                        "nomatch|\x1b[97;42m PATCH   \x1b[0m /  "},
        RequestLineCase{"method_colours_options",
                        {.clientAddr = "a", .status = 399, .method = "OPTIONS", .path = "/"},
                        "|              a|\x1b[90;47m 399 \x1b[0m|           0s| "
                        "nomatch|\x1b[90;47m OPTIONS \x1b[0m /  "},
        // A decoded path may hold any byte: a forged second line or a terminal sequence is
        // written escaped, and the escaped form is what the widths count.
        RequestLineCase{"control_bytes_escaped",
                        {.clientAddr = "\x1b[31m",
                         .status = 404,
                         .method = "GET",
                         .path = "/\r\n2024/01/01 00:00:00.000 [E]\x07"},
                        "|       \\x1B[31m|\x1b[97;43m 404 \x1b[0m|           0s| "
                        "nomatch|\x1b[97;44m GET     \x1b[0m /\\x0D\\x0A2024/01/01 "
                        "00:00:00.000 [E]\\x07"},
        RequestLineCase{"tab_and_utf8_unchanged",
                        {.clientAddr = "a", .method = "GET", .path = "/\t\xc3\xa9"},
                        "|              a|\x1b[97;42m 200 \x1b[0m|           0s| "
                        "nomatch|\x1b[97;44m GET     \x1b[0m /\t\xc3\xa9"}),
    [](const auto& info) { return info.param.name; });

// 2024-03-09 13:05:07.1234 UTC.
const system_clock::time_point kRequestTime =
    sys_days{year{2024} / March / 9} + 13h + 5min + 7s + 123'400us;

// The shared starting record, returned by value so that a test can change its own copy. Status and
// body size are left out and read 200 and 0 in the lines. Designated initialisers must follow the
// declaration order of AccessRecord, so reordering its members stops this from compiling.
logging::AccessRecord versionRequest() {
    return {.remoteAddr = "127.0.0.1",
            .requestTime = kRequestTime,
            .method = "GET",
            .target = "/kelvra/version?x=1",
            .protocol = "HTTP/1.1",
            .host = "localhost:8080",
            .elapsed = 1'234'567ns};
}

// The Apache form uses a twelve-hour clock without a marker for morning or afternoon, so 15:05:07
// local time reads 03:05:07. The elapsed 1'234'567 ns are 0.001234567 s, rounded to 0.001235. The
// empty referrer and agent leave no blanks at the end.
TEST(ApacheAccessLine, WithoutRefererAndAgentEndsWithTheSeconds) {
    ScopedTimeZone zone("KVT-2");
    EXPECT_EQ(
        logging::formatAccessLine(versionRequest(), true),
        "127.0.0.1 - - [09/Mar/2024 03:05:07] \"GET /kelvra/version?x=1 HTTP/1.1 200 0\" 0.001235");
}

TEST(ApacheAccessLine, RefererAndAgentFollowTheSeconds) {
    ScopedTimeZone zone("KVT-2");
    auto record = versionRequest();
    record.referrer = "http://example.test/";
    record.userAgent = "curl/8.0";
    // A negative size is written as it stands, not replaced by 0 or a dash.
    record.bodyBytes = -1;
    // 2.0000005 s lies halfway between two values of six decimals, and the line must show the
    // upper one.
    record.elapsed = 2s + 500ns;
    EXPECT_EQ(
        logging::formatAccessLine(record, true),
        "127.0.0.1 - - [09/Mar/2024 03:05:07] \"GET /kelvra/version?x=1 HTTP/1.1 200 -1\" 2.000001 "
        "http://example.test/ curl/8.0");
}

TEST(ApacheAccessLine, MidnightAndNoonReadTwelve) {
    ScopedTimeZone zone("KVT-2");
    auto record = versionRequest();
    // 22:30 UTC is 00:30 on the next local day, so the date moves to the 10th and hour 0 is
    // written as 12.
    record.requestTime = sys_days{year{2024} / March / 9} + 22h + 30min;
    EXPECT_NE(logging::formatAccessLine(record, true).find("[10/Mar/2024 12:30:00]"),
              std::string::npos);
    // 10:00 UTC is noon in this zone: hour 12 has to stay 12 and not become 0.
    record.requestTime = sys_days{year{2024} / March / 9} + 10h;
    EXPECT_NE(logging::formatAccessLine(record, true).find("[09/Mar/2024 12:00:00]"),
              std::string::npos);
}

TEST(ApacheAccessLine, ZeroTimeAndBlanksTrimmedAtBothEnds) {
    ScopedTimeZone zone("KVT-2");
    // With zeroTime set, the line shows the first day of year 1 without the zone's two hours
    // added; midnight reads 12:00:00. The address is empty, so the blank after it would begin the
    // line and is trimmed. The agent loses its trailing " \r\n" by trimming, not by escaping.
    const logging::AccessRecord record{.zeroTime = true,
                                       .method = "GET",
                                       .target = "/",
                                       .protocol = "HTTP/1.1",
                                       .status = 404,
                                       .userAgent = "agent \r\n"};
    // The blank at the end of this text must survive: trimming may touch only the part that
    // appendAccessLine adds.
    std::string out = "kept ";
    logging::appendAccessLine(out, record, true);
    EXPECT_EQ(out, "kept - - [01/Jan/0001 12:00:00] \"GET / HTTP/1.1 404 0\" 0.000000  agent");
}

TEST(ApacheAccessLine, RequestTextCannotBreakTheLineOrItsQuotes) {
    ScopedTimeZone zone("KVT-2");
    auto record = versionRequest();
    // This line feed is escaped, not trimmed, because more text follows the address.
    record.remoteAddr = "1.2.3.4\n";
    // The quote would otherwise close the quoted request early and let the rest pass for a status
    // and a size. Inside the quotes it becomes \x22.
    record.target = "/a\" 200 0\" 0.1 x\r\nfake";
    // The referrer stands outside the quotes, so its own quote is left alone; the escape byte is
    // still written as \x1B.
    record.referrer = "r\"\x1b[2J";
    // A backslash and valid UTF-8 pass unchanged, while the delete byte \x7f is escaped.
    record.userAgent = "agent\x7f \\ \xc3\xa9";
    EXPECT_EQ(logging::formatAccessLine(record, true),
              "1.2.3.4\\x0A - - [09/Mar/2024 03:05:07] \"GET /a\\x22 200 0\\x22 0.1 "
              "x\\x0D\\x0Afake HTTP/1.1 200 0\" 0.001235 r\"\\x1B[2J agent\\x7F \\ \xc3\xa9");
}

TEST(JsonAccessLine, TwelveKeysInOrderWithoutHtmlEscaping) {
    ScopedTimeZone zone("KVT-2");
    auto record = versionRequest();
    // The characters <, > and & have to stay as they are, while the quote, the backslash and the
    // control bytes get JSON escapes.
    record.userAgent = "<b>&\"x\"\\\n\x01";
    record.remoteUser = "bad\xff";
    // Comparing the whole line holds the order of the keys as well. Unlike the Apache form,
    // elapsed_time is a whole number of nanoseconds: 1234567.
    EXPECT_EQ(
        logging::formatAccessLine(record, false),
        R"({"remote_addr":"127.0.0.1","request_time":"2024-03-09T15:05:07.1234+02:00",)"
        R"("request_method":"GET","request":"GET /kelvra/version?x=1 HTTP/1.1",)"
        R"("server_protocol":"HTTP/1.1","host":"localhost:8080","status":200,"body_bytes_sent":0,)"
        R"("elapsed_time":1234567,"http_referrer":"","http_user_agent":"<b>&\"x\"\\\n\u0001",)"
        R"("remote_user":"bad\ufffd"})");
}

struct ZoneCase {
    std::string name;
    // A POSIX zone string, in which a positive number lies west of UTC: "XYZ3:30" is written as
    // -03:30.
    std::string zone;
    system_clock::time_point when;
    std::string want;
};

void PrintTo(const ZoneCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonRequestTime : public testing::TestWithParam<ZoneCase> {};

TEST_P(JsonRequestTime, IsRfc3339) {
    ScopedTimeZone zone(GetParam().zone.c_str());
    auto record = versionRequest();
    record.requestTime = GetParam().when;
    const std::string line = logging::formatAccessLine(record, false);
    // The closing quote belongs to the searched text, so a result with extra digits or another
    // offset does not pass.
    EXPECT_NE(line.find(R"("request_time":")" + GetParam().want + "\""), std::string::npos) << line;
}

// The fraction takes as many digits as it needs, from none for a whole second to nine for 1 ns,
// and a zero offset is written as Z. In the second case 13:05:07 less 3 h 30 min gives 09:35:07.
INSTANTIATE_TEST_SUITE_P(
    Table,
    JsonRequestTime,
    testing::Values(ZoneCase{"utc_reads_z", "UTC0", kRequestTime, "2024-03-09T13:05:07.1234Z"},
                    ZoneCase{"negative_offset_with_minutes",
                             "XYZ3:30",
                             kRequestTime,
                             "2024-03-09T09:35:07.1234-03:30"},
                    ZoneCase{"whole_second_has_no_fraction",
                             "UTC0",
                             sys_days{year{2024} / March / 9} + 13h,
                             "2024-03-09T13:00:00Z"},
                    ZoneCase{"nine_digits",
                             "UTC0",
                             sys_days{year{2024} / March / 9} + 1ns,
                             "2024-03-09T00:00:00.000000001Z"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonAccessLine, ZeroTimeRecord) {
    ScopedTimeZone zone("KVT-2");
    // The zone is two hours ahead of UTC, yet the zero time has to read 0001-01-01T00:00:00Z, with
    // no offset applied.
    const logging::AccessRecord record{.remoteAddr = "::1",
                                       .zeroTime = true,
                                       .method = "POST",
                                       .target = "/kelvra/workflow",
                                       .protocol = "HTTP/1.0",
                                       .host = "h",
                                       .status = 413,
                                       .bodyBytes = 70'000'000};
    EXPECT_EQ(
        logging::formatAccessLine(record, false),
        R"({"remote_addr":"::1","request_time":"0001-01-01T00:00:00Z","request_method":"POST",)"
        R"("request":"POST /kelvra/workflow HTTP/1.0","server_protocol":"HTTP/1.0","host":"h",)"
        R"("status":413,"body_bytes_sent":70000000,"elapsed_time":0,"http_referrer":"",)"
        R"("http_user_agent":"","remote_user":""})");
}

TEST(JsonAccessLine, ClientCertificateSubjectFollowsTheRemoteUserWhenGiven) {
    ScopedTimeZone zone("UTC0");
    // clientCertSubject is not set here, and then the key is missing from the line altogether.
    logging::AccessRecord record{.remoteAddr = "::1", .zeroTime = true, .method = "GET"};
    EXPECT_EQ(logging::formatAccessLine(record, false).find("client_cert_subject"),
              std::string::npos);
    // Set but empty differs from not set: the key appears with an empty value. Matching the end of
    // the line shows that it comes last, after remote_user.
    record.clientCertSubject = "";
    EXPECT_TRUE(logging::formatAccessLine(record, false)
                    .ends_with(R"("remote_user":"","client_cert_subject":""})"));
    // The subject is escaped like other JSON text, so its inner quotes do not end the value.
    record.clientCertSubject = "CN=client \"one\",O=Test";
    EXPECT_TRUE(logging::formatAccessLine(record, false)
                    .ends_with(R"("client_cert_subject":"CN=client \"one\",O=Test"})"));
    // The Apache form has no place for it.
    EXPECT_EQ(logging::formatAccessLine(record, true).find("client"), std::string::npos);
}

}  // namespace
