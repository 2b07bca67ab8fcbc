// The FastCGI responder record by record, from a client of the tests' own: requests
// multiplexed on one connection, ABORT_REQUEST, GET_VALUES, unknown record types and roles,
// the keep-connection flag, and records that break the protocol.
#include "support/fcgi_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fcgi = e2e::fcgi;
using e2e::Options;

// The letters repeat after 26 bytes, stepping by 15 (7919 % 26). A full record of 65535 bytes is
// 26 * 2520 + 15, so one that is lost or out of place shifts the pattern and the comparison fails.
std::string largeFile() {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7919) % 26);
    return bytes;
}

// The class passes itself to the base template, which can then call its static options(); that is
// why options() is public. Refused and Malformed derive from it and so run against the same
// settings.
class Responder : public e2e::SharedServiceTest<Responder> {
public:
    static Options options() {
        Options options;
        options.conf = "EnableFcgi = true\n";
        options.files["swagger/large.bin"] = largeFile();
        return options;
    }

protected:
    // One whole exchange: sends the request, reads until it ends and splits the collected STDOUT
    // into head and body. The id must not be in progress on this connection. A failed EXPECT is
    // recorded, yet the test runs on with what was parsed.
    static fcgi::CgiAnswer ask(fcgi::Client& client,
                               uint16_t id,
                               const fcgi::Pairs& params,
                               std::string_view body = "") {
        client.send(fcgi::request(id, params, body));
        const fcgi::Client::Answer answer = client.answer(id);
        EXPECT_TRUE(answer.ended);
        EXPECT_EQ(answer.protocolStatus, fcgi::kRequestComplete);
        return fcgi::parseCgi(answer.stdoutBytes);
    }
};

TEST_F(Responder, AnswersWithACgiHeadAndTheBody) {
    fcgi::Client client(service_->port());
    const fcgi::CgiAnswer answer = ask(client, 1, fcgi::variables("GET", "/kelvra/version"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    // The body takes 15 bytes: 9 for the quoted name, 3 for the quoted value, and 3 for the colon
    // and the braces.
    EXPECT_EQ(answer.header("Content-Length"), "15");
    EXPECT_EQ(answer.body, "{\"version\":\"1\"}");
    // The web server in front frames its own connection.
    EXPECT_EQ(answer.header("Date"), "");
    EXPECT_EQ(answer.header("Connection"), "");

    const fcgi::CgiAnswer missing = ask(client, 2, fcgi::variables("GET", "/nowhere"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("<title>Not Found</title>"), std::string::npos);
}

TEST_F(Responder, InterleavedRequestsAreEachAnswered) {
    fcgi::Client client(service_->port());
    const std::string form = "_method=DELETE";
    const std::string one =
        fcgi::pairs(fcgi::variables("POST",
                                    "/kelvra/workflow",
                                    {{"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                     {"CONTENT_LENGTH", std::to_string(form.size())}}));
    const std::string two = fcgi::pairs(fcgi::variables("GET", "/kelvra/workflow/second"));
    // An empty record ends a stream. The PARAMS of request 1 are cut at byte 10, wherever that
    // falls in a pair, and its form between "_method=" and "DELETE", so the pieces must be joined
    // before they are parsed. Request 2 has its last record while request 1 still lacks part of
    // its body.
    client.send(fcgi::begin(1) + fcgi::begin(2) + fcgi::record(fcgi::kParams, 2, two) +
                fcgi::record(fcgi::kParams, 1, one.substr(0, 10)) +
                fcgi::record(fcgi::kParams, 1, one.substr(10)) +
                fcgi::record(fcgi::kParams, 2, "") + fcgi::record(fcgi::kParams, 1, "") +
                fcgi::record(fcgi::kStdin, 1, form.substr(0, 8)) +
                fcgi::record(fcgi::kStdin, 2, "") + fcgi::record(fcgi::kStdin, 1, form.substr(8)) +
                fcgi::record(fcgi::kStdin, 1, ""));
    // Request 2 was complete first; request 1's answer follows, its body read whole.
    const fcgi::Client::Answer first = client.answer(2);
    const fcgi::Client::Answer second = client.answer(1);
    ASSERT_TRUE(first.ended && second.ended);
    EXPECT_EQ(fcgi::parseCgi(first.stdoutBytes).body, "null");
    EXPECT_EQ(fcgi::parseCgi(second.stdoutBytes).body, "null");  // the override ran
    EXPECT_TRUE(service_->waitForOutput("second\n"));
}

TEST_F(Responder, AbortEndsARequestAndOthersGoOn) {
    fcgi::Client client(service_->port());
    // The PARAMS of request 3 get no closing empty record, so it is unfinished when the abort
    // arrives, and the reply is an END_REQUEST with no STDOUT before it.
    client.send(fcgi::begin(3) +
                fcgi::record(fcgi::kParams, 3, fcgi::pairs(fcgi::variables("GET", "/a"))) +
                fcgi::record(fcgi::kAbortRequest, 3, ""));
    const std::optional<fcgi::Record> ended = client.read();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->type, fcgi::kEndRequest);
    EXPECT_EQ(ended->id, 3);
    EXPECT_EQ(ended->content, std::string(8, '\0'));  // status 0, request complete
    // Records of requests never begun, or already ended, are passed over.
    client.send(fcgi::record(fcgi::kAbortRequest, 3, "") + fcgi::record(fcgi::kStdin, 3, "late") +
                fcgi::record(fcgi::kParams, 77, fcgi::pairs({{"REQUEST_METHOD", "GET"}})));
    // Request 4 is served, so the three stray records neither closed the connection nor put its
    // records out of step.
    EXPECT_EQ(ask(client, 4, fcgi::variables("GET", "/kelvra/version")).status, 200);
}

TEST_F(Responder, GetValuesTellsTheLimitsAndThatItMultiplexes) {
    fcgi::Client client(service_->port());
    // Id 0 marks a management record. Five names are asked for and three come back: the repeated
    // FCGI_MPXS_CONNS is answered once and the unknown name is left out.
    client.send(fcgi::record(fcgi::kGetValues,
                             0,
                             fcgi::pairs({{"FCGI_MAX_CONNS", ""},
                                          {"FCGI_MAX_REQS", ""},
                                          {"FCGI_MPXS_CONNS", ""},
                                          {"FCGI_MPXS_CONNS", ""},
                                          {"SOMETHING_ELSE", ""}})));
    const std::optional<fcgi::Record> result = client.read();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, fcgi::kGetValuesResult);
    EXPECT_EQ(result->id, 0);
    const fcgi::Pairs values = fcgi::parsePairs(result->content);
    // Counted on the list before the map is built, because the map would merge a repeated name and
    // hide it.
    ASSERT_EQ(values.size(), 3u);
    std::map<std::string, std::string> byName(values.begin(), values.end());
    EXPECT_EQ(byName["FCGI_MPXS_CONNS"], "1");
    EXPECT_GT(std::stoull(byName["FCGI_MAX_CONNS"]), 0u);
    // A connection that is served carries at least one request, so the request limit may not be
    // the lower of the two.
    EXPECT_GE(std::stoull(byName["FCGI_MAX_REQS"]), std::stoull(byName["FCGI_MAX_CONNS"]));
}

TEST_F(Responder, UnknownRecordTypesAreAnsweredAndTheConnectionStays) {
    fcgi::Client client(service_->port());
    for (const auto& [type, id] : std::vector<std::pair<uint8_t, uint16_t>>{
             {99, 0},                // a management record of a later version
             {fcgi::kParams, 0},     // no management record
             {200, 1},               // no record type at all
             {fcgi::kStdout, 1}}) {  // one only the responder writes
        // One byte of content and 7 of padding make 8. The responder has to skip them all, or it
        // would look for the next record header in the wrong place.
        client.send(fcgi::record(type, id, "x", 7));
        const std::optional<fcgi::Record> reply = client.read();
        ASSERT_TRUE(reply) << int(type);
        EXPECT_EQ(reply->type, fcgi::kUnknownType);
        EXPECT_EQ(reply->id, 0);
        // The first byte of the reply repeats the type that was not known, and 7 zeros follow: for
        // 99 that is "c" and the zeros. The reply has id 0 even where the record had id 1.
        EXPECT_EQ(reply->content, std::string(1, char(type)) + std::string(7, '\0'));
    }
    EXPECT_EQ(ask(client, 1, fcgi::variables("GET", "/kelvra/version")).status, 200);
}

TEST_F(Responder, OtherRolesAreRefusedAsUnknown) {
    fcgi::Client client(service_->port());
    // The refusal follows BEGIN_REQUEST directly: no PARAMS or STDIN are sent for ids 5 and 7. The
    // last argument is the keep-connection flag, which holds for a refused request as well.
    client.send(fcgi::begin(5, fcgi::kAuthorizer, true));
    fcgi::Client::Answer refused = client.answer(5);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.protocolStatus, fcgi::kUnknownRole);
    EXPECT_EQ(refused.stdoutBytes, "");
    // Kept: the next request is served; not kept: the connection ends.
    EXPECT_EQ(ask(client, 6, fcgi::variables("GET", "/kelvra/version")).status, 200);
    client.send(fcgi::begin(7, fcgi::kFilter, false));
    refused = client.answer(7);
    EXPECT_EQ(refused.protocolStatus, fcgi::kUnknownRole);
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(Responder, TooManyRequestsAtOnceAreToldItOverloads) {
    fcgi::Client client(service_->port());
    std::string begins;
    // None of the 33 gets any PARAMS, so none can finish, and ids 1 to 32 fill the limit before 33
    // arrives.
    for (uint16_t id = 1; id <= 33; ++id) begins += fcgi::begin(id);
    client.send(begins);
    const fcgi::Client::Answer refused = client.answer(33);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.protocolStatus, 2);  // FCGI_OVERLOADED
    // Once one of the 32 in progress ends, another may begin.
    client.send(fcgi::record(fcgi::kAbortRequest, 1, ""));
    // The end of request 1 is read before the next request goes out, so a place is known to be
    // free by then.
    EXPECT_TRUE(client.answer(1).ended);
    EXPECT_EQ(ask(client, 100, fcgi::variables("GET", "/kelvra/version")).status, 200);
}

TEST_F(Responder, WithoutTheKeepFlagTheConnectionEndsAfterTheAnswer) {
    fcgi::Client client(service_->port());
    // The last argument clears the keep-connection flag, so the responder has to close the
    // connection itself, after the whole answer.
    client.send(fcgi::request(8, fcgi::variables("GET", "/kelvra/version"), "", false));
    const fcgi::Client::Answer answer = client.answer(8);
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(fcgi::parseCgi(answer.stdoutBytes).status, 200);
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(Responder, ALargeFileLeavesInRecordsOfAtMost64KiB) {
    fcgi::Client client(service_->port());
    client.send(fcgi::request(9, fcgi::variables("GET", "/swagger/large.bin")));
    const fcgi::Client::Answer answer = client.answer(9);
    ASSERT_TRUE(answer.ended);
    // Sixteen full records hold 16 * 65535 = 1048560 bytes, 16 short of the file, so at least 17
    // are needed even before the head is counted. The 65535 comes from the 16-bit length field of
    // the record header.
    EXPECT_GT(answer.recordSizes.size(), 16u);
    for (const size_t size : answer.recordSizes) EXPECT_LE(size, 65535u);
    const fcgi::CgiAnswer cgi = fcgi::parseCgi(answer.stdoutBytes);
    EXPECT_EQ(cgi.header("Content-Length"), "1048576");
    EXPECT_TRUE(cgi.body == largeFile());

    // HEAD has to give the length that GET gave, with nothing after the head.
    client.send(fcgi::request(10, fcgi::variables("HEAD", "/swagger/large.bin")));
    const fcgi::CgiAnswer head = fcgi::parseCgi(client.answer(10).stdoutBytes);
    EXPECT_EQ(head.header("Content-Length"), "1048576");
    EXPECT_EQ(head.body, "");
}

struct RefusalCase {
    std::string name;
    fcgi::Pairs params;
    std::string body;
    std::string answer;
};

class Refused : public Responder, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, AreAnswered400) {
    fcgi::Client client(service_->port());
    const RefusalCase& c = GetParam();
    client.send(fcgi::request(1, c.params, c.body));
    const fcgi::CgiAnswer answer = fcgi::parseCgi(client.answer(1).stdoutBytes);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
}

// The no_method case writes its pairs by hand, since fcgi::variables() takes a method as its first
// argument. In bad_length a letter follows valid digits, and body_cut_short announces 50 bytes but
// sends none.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Refused,
    testing::Values(
        RefusalCase{"bad_escape",
                    fcgi::variables("GET", "/kelvra/%zz"),
                    "",
                    "400 Bad Request: invalid URL escape"},
        RefusalCase{
            "no_method", {{"REQUEST_URI", "/"}}, "", "400 Bad Request: missing REQUEST_METHOD"},
        // A front that ends the path at "#" picked its rules for /static/a.txt.
        RefusalCase{"fragment_on_get",
                    fcgi::variables("GET", "/static/a.txt#/../../kelvra/workflow/6"),
                    "",
                    "400 Bad Request: invalid REQUEST_URI"},
        RefusalCase{"fragment_on_delete",
                    fcgi::variables("DELETE", "/static/a.txt#/../../kelvra/workflow/6"),
                    "",
                    "400 Bad Request: invalid REQUEST_URI"},
        RefusalCase{"bad_length",
                    fcgi::variables("POST", "/kelvra/workflow", {{"CONTENT_LENGTH", "12a"}}),
                    "",
                    "400 Bad Request: invalid CONTENT_LENGTH"},
        RefusalCase{"body_cut_short",
                    fcgi::variables("POST", "/kelvra/workflow", {{"CONTENT_LENGTH", "50"}}),
                    "",
                    "400 Bad Request: the body is shorter than CONTENT_LENGTH"}),
    [](const auto& info) { return info.param.name; });

// The bytes are written to the connection as they stand. The reason is the end of the log line,
// without the colon before it and the newline after it.
struct MalformedCase {
    std::string name;
    std::string bytes;
    std::string reason;
};

class Malformed : public Responder, public testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, EndsTheConnectionWithAnErrorLine) {
    const MalformedCase& c = GetParam();
    {
        fcgi::Client client(service_->port());
        client.send(c.bytes);
        EXPECT_TRUE(client.closedByPeer());
    }
    // Two waits instead of one, because the client's port stands between the address and the
    // reason and is not known here.
    EXPECT_TRUE(service_->waitForOutput("[HTTP] fcgi: closing the connection from 127.0.0.1:"));
    EXPECT_TRUE(service_->waitForOutput(": " + c.reason + "\n")) << service_->out();
    // Only that connection: the service goes on.
    fcgi::Client next(service_->port());
    EXPECT_EQ(ask(next, 1, fcgi::variables("GET", "/kelvra/version")).status, 200);
}

std::string paramsPastTheLimit() {
    std::string bytes = fcgi::begin(1);
    // Sixteen records bring 1048560 bytes, still 16 under the limit of 1048576; the seventeenth
    // takes the total to 1114095.
    for (int i = 0; i < 17; ++i) bytes += fcgi::record(fcgi::kParams, 1, std::string(65535, 'p'));
    return bytes;
}

// Seventeen requests, each with PARAMS of 64 KiB less a byte that have not ended: each within
// 1 MiB, together past it.
std::string paramsTogetherPastTheLimit() {
    std::string bytes;
    // Seventeen stays below the 32 requests a connection may have in progress, so the byte limit
    // is met before the overload answer.
    for (uint16_t id = 1; id <= 17; ++id) {
        bytes += fcgi::begin(id) + fcgi::record(fcgi::kParams, id, std::string(65535, 'p'));
    }
    return bytes;
}

// Version 71 is the letter G of GET, read as the version byte. In params_not_pairs the lengths
// promise a name of 5 bytes and a value of 1, but 2 bytes follow; the closing empty record is
// needed, as until then more could come. In get_values_not_pairs the high bit of the first byte
// announces a length field of 4 bytes, and just 2 are there.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Malformed,
    testing::Values(MalformedCase{"version_2",
                                  fcgi::record(fcgi::kBeginRequest, 1, std::string(8, '\0'), 0, 2),
                                  "a record of version 2, not 1"},
                    MalformedCase{"http_spoken_to_it",
                                  "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                  "a record of version 71, not 1"},
                    MalformedCase{"short_begin",
                                  fcgi::record(fcgi::kBeginRequest, 1, std::string(5, '\0')),
                                  "BEGIN_REQUEST of 5 bytes for request 1, not 8"},
                    MalformedCase{"begun_twice",
                                  fcgi::begin(1) + fcgi::begin(1),
                                  "BEGIN_REQUEST for request 1, which is in progress"},
                    MalformedCase{"params_after_their_end",
                                  fcgi::begin(1) + fcgi::record(fcgi::kParams, 1, "") +
                                      fcgi::record(fcgi::kParams, 1, fcgi::pairs({{"A", "b"}})),
                                  "PARAMS for request 1 after their end"},
                    MalformedCase{"stdin_before_params_end",
                                  fcgi::begin(1) + fcgi::record(fcgi::kStdin, 1, "x"),
                                  "STDIN for request 1 before the end of its PARAMS"},
                    MalformedCase{"params_past_the_limit",
                                  paramsPastTheLimit(),
                                  "the PARAMS of request 1 pass 1048576 bytes"},
                    MalformedCase{"params_together_past_the_limit",
                                  paramsTogetherPastTheLimit(),
                                  "the PARAMS of the requests in progress pass 1048576 bytes "
                                  "together"},
                    MalformedCase{"params_not_pairs",
                                  fcgi::begin(1) +
                                      fcgi::record(fcgi::kParams, 1, std::string("\5\1ab", 4)) +
                                      fcgi::record(fcgi::kParams, 1, ""),
                                  "the PARAMS of request 1 are not name-value pairs"},
                    MalformedCase{"get_values_not_pairs",
                                  fcgi::record(fcgi::kGetValues, 0, std::string("\x80\1", 2)),
                                  "GET_VALUES that are not name-value pairs"}),
    [](const auto& info) { return info.param.name; });

// The value of one series on the metrics page; -1 when it is not there.
double sampleOf(const std::string& page, const std::string& series) {
    // The newline and the space tie the match to a whole series name at the start of a line, so a
    // longer name with the same beginning is not taken.
    const size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips that newline and that space: for the series "up" and a line "up 3" the number
    // starts 4 characters after the match. The conversion stops where the number ends.
    return std::stod(page.substr(at + series.size() + 2));
}

TEST(FastCgiCounting, TheListenersTrafficIsCountedAsThePlainOnes) {
    Options options;
    options.admin = true;
    options.conf = "EnableFcgi = true\n";
    e2e::Service service(options);
    service.start();
    // Scrapes go to the admin port and must not add to the series of the "http" listener, which
    // are compared exactly below.
    auto scrape = [&] {
        e2e::Connection c(service.adminPort());
        c.send(e2e::requestText("GET", "/metrics"));
        return c.read().body;
    };
    const std::string before = scrape();
    const std::string request = fcgi::request(1, fcgi::variables("GET", "/kelvra/version"));
    // For a STDOUT of 100 bytes the sum below gives (8 + 100 + 7) / 8 * 8 = 112 for the padded
    // record, 8 for the empty one and 16 for END_REQUEST, 136 in all. It holds while the answer
    // fits in one record.
    size_t received = 0;
    {
        // The block closes the client's connection before the polling starts. The request leaves
        // the connection open, so otherwise its task would not end and its bytes would not be
        // counted in time.
        fcgi::Client client(service.port());
        client.send(request);
        const fcgi::Client::Answer answer = client.answer(1);
        ASSERT_TRUE(answer.ended);
        // Two STDOUT records (the answer, the end of the stream) and END_REQUEST, each with its
        // header and padding to eight.
        received = (8 + answer.stdoutBytes.size() + 7) / 8 * 8 + 8 + 16;
    }
    // The connection's bytes are counted when its task ends, which may come a little after the
    // client saw the answer: the page is read until they are there, for a few seconds at most.
    std::string after;
    auto moved = [&](const std::string& series) {
        // A series missing from the first page reads as -1 and is taken as 0; otherwise a counter
        // that goes from absent to 1 would seem to move by 2.
        return sampleOf(after, series) - std::max(0.0, sampleOf(before, series));
    };
    for (int i = 0; i < 250; ++i) {
        after = scrape();
        // The test is for at least the expected bytes, so a count that is too high ends the wait
        // too and the exact check below reports it. The 250 rounds of 20 ms sleep for 5 seconds at
        // most.
        if (moved("kelvra_http_received_bytes_total{listener=\"http\"}") >=
                double(request.size()) &&
            sampleOf(after, "kelvra_http_requests_in_flight{listener=\"http\"}") == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(moved("kelvra_http_received_bytes_total{listener=\"http\"}"), double(request.size()));
    EXPECT_EQ(moved("kelvra_http_sent_bytes_total{listener=\"http\"}"), double(received));
    EXPECT_EQ(moved("kelvra_http_connections_accepted_total{listener=\"http\"}"), 1);
    EXPECT_EQ(
        moved(
            "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/kelvra/version\","
            "code=\"200\"}"),
        1);
    EXPECT_EQ(sampleOf(after, "kelvra_http_requests_in_flight{listener=\"http\"}"), 0);
}

}  // namespace
