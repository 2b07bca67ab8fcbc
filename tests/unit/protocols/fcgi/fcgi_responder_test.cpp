/*
 * Runs a whole FastCGI connection against a scripted peer and checks what it writes back. Helpers
 * build the records a web server would send, FakeTransport feeds them to serveFastCgi piece by
 * piece, and answers() turns the written bytes into one string per ended request. The handler
 * echoes method, target and body, so an answer shows which request it belongs to and whether its
 * body arrived whole. Each case also checks that the transport was shut down and how many lines
 * were logged.
 */
#include "protocols/fcgi/fcgi_responder.hpp"

#include "../fake_transport.hpp"
#include "log_capture.hpp"
#include "protocols/fcgi/fcgi_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers "<method> <target> <body>".
class EchoHandler : public http::Handler {
public:
    // Must be at least the five bytes of the body in kPost, which the handler is to echo.
    uint64_t bodyWanted(const http::Request&) const override { return 1 << 20; }

    void serve(http::Context& ctx) override {
        const http::Request& request = ctx.request;
        // Without a body the text ends in a space, which is why the expected answers read "GET /a
        // ".
        ctx.response.write(request.method + " " + request.target + " " + request.body);
    }
};

// The second body byte is the low byte of the role, 1 for a responder; the third is the flags,
// whose lowest bit keeps the connection.
std::string begin(uint16_t id, bool keepConnection) {
    const char body[8] = {0, 1, char(keepConnection ? 1 : 0), 0, 0, 0, 0, 0};
    std::string out;
    // The length is passed explicitly because the body begins with a zero byte.
    fcgi::appendFcgiRecord(out, fcgi::FcgiType::beginRequest, id, std::string_view(body, 8));
    return out;
}

std::string record(fcgi::FcgiType type, uint16_t id, std::string_view content) {
    std::string out;
    fcgi::appendFcgiRecord(out, type, id, content);
    return out;
}

// Writes one PARAMS record and does not end the stream, so a request's variables can be spread
// over several calls. An empty PARAMS record ends them.
std::string params(uint16_t id, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string stream;
    for (const auto& [name, value] : pairs) fcgi::appendFcgiPair(stream, name, value);
    return record(fcgi::FcgiType::params, id, stream);
}

// What follows begin() for a request without a body: the variables, then the empty records that
// end PARAMS and STDIN.
std::string get(uint16_t id, const std::string& uri) {
    return params(id, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}) +
           record(fcgi::FcgiType::params, id, "") + record(fcgi::FcgiType::stdIn, id, "");
}

// The answers in `bytes` in the order their requests ended, each as "<id>: <STDOUT>", and the
// other records as "<id>: type <type>".
std::vector<std::string> answers(std::string_view bytes) {
    std::vector<std::string> out;
    std::map<uint16_t, std::string> stdOut;
    while (!bytes.empty()) {
        const fcgi::FcgiRecordRead read = fcgi::readFcgiRecord(bytes);
        // Nothing could be taken off the front any more, so going on would loop for ever.
        if (read.size == 0) {
            out.push_back("unfinished record");
            break;
        }
        const fcgi::FcgiRecord& r = read.record;
        const std::string id = std::to_string(r.requestId) + ": ";
        if (r.type == uint8_t(fcgi::FcgiType::stdOut)) {
            stdOut[r.requestId].append(r.content);
        } else if (r.type == uint8_t(fcgi::FcgiType::endRequest)) {
            // Output is gathered per id and reported when the request ends, so records of several
            // requests may be mixed. STDOUT that no END_REQUEST follows is not reported.
            out.push_back(id + stdOut[r.requestId]);
        } else {
            out.push_back(id + "type " + std::to_string(r.type));
        }
        bytes.remove_prefix(read.size);
    }
    return out;
}

std::string ok(uint16_t id, const std::string& body) {
    return std::to_string(id) +
           ": Status: 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct ResponderCase {
    std::string name;
    std::vector<std::string> reads;  // "": a pause before the next read
    std::vector<std::string> want;
    bool fault = false;  // the connection ends with an error line
};

void PrintTo(const ResponderCase& c, std::ostream* os) {
    *os << c.name;
}

// The whole stream cut into pieces of `size` bytes with a pause between them.
std::vector<std::string> inPieces(const std::string& stream, size_t size) {
    // The empty piece makes the next read want to wait, so the connection has to hold a partial
    // record across waits. With three bytes a piece, even the 8-byte header arrives in parts.
    std::vector<std::string> reads;
    for (size_t at = 0; at < stream.size(); at += size) {
        reads.push_back(stream.substr(at, size));
        reads.push_back("");
    }
    return reads;
}

// PARAMS and STDIN are each split over two records, and "he" + "llo" add up to the announced
// length of 5.
const std::string kPost =
    begin(1, false) + params(1, {{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/p"}}) +
    params(1, {{"CONTENT_LENGTH", "5"}}) + record(fcgi::FcgiType::params, 1, "") +
    record(fcgi::FcgiType::stdIn, 1, "he") + record(fcgi::FcgiType::stdIn, 1, "llo") +
    record(fcgi::FcgiType::stdIn, 1, "");

// Requests 2 to 18 begun, each with PARAMS of 64 KiB less a byte not ended yet: together past
// the connection's 1 MiB, each within it.
std::string paramsTogetherPastTheBound() {
    // 17 requests of 65535 bytes make 1114095, past 1048576; 16 of them, 1048560, would still fit.
    // 65535 is also the most a record's 16-bit length can express.
    std::string bytes;
    for (uint16_t id = 2; id <= 18; ++id) {
        bytes += begin(id, true) + record(fcgi::FcgiType::params, id, std::string(65535, 'p'));
    }
    return bytes;
}

class FcgiResponder : public testing::TestWithParam<ResponderCase> {
protected:
    FcgiResponder() : captured_(LogCapture::into(log_)) {}

    // Members are built in this order, and it matters: the capture needs the logger, the settings
    // refer to the handler and the logger, and the idle list refers to the draining flag.
    runtime::EventLoop loop_;
    logging::Logger log_;
    LogCapture& captured_;
    EchoHandler handler_;
    exchange::ConnectionSettings settings_{handler_, log_};
    std::atomic<bool> draining_{false};
    exchange::IdleConnections idle_{draining_};
};

TEST_P(FcgiResponder, AnswersWhatTheWebServerSent) {
    const ResponderCase& c = GetParam();
    // After the last piece the peer's stream ends, so a connection that is to be kept also comes
    // to its end and the test returns.
    FakeTransport io(loop_, c.reads);
    serveToTheEnd(loop_, fcgi::serveFastCgi(io, settings_, idle_, "192.0.2.9:9000"));
    EXPECT_EQ(answers(io.written()), c.want);
    EXPECT_TRUE(io.shutDown());
    EXPECT_EQ(captured_.lines().size(), c.fault ? 1u : 0u);
}

// In closed_after_the_request the second request has already arrived in the same read and still
// gets no answer. In broken_protocol, request 2 ends its PARAMS twice; that ends the connection
// with one logged line, but the answer to request 1 has gone out before. The bound on PARAMS works
// the same way, with no answer for the requests that were still open.
INSTANTIATE_TEST_SUITE_P(
    Table,
    FcgiResponder,
    testing::Values(
        ResponderCase{"one_request", {begin(1, false) + get(1, "/a")}, {ok(1, "GET /a ")}},
        ResponderCase{"in_several_records", {kPost}, {ok(1, "POST /p hello")}},
        // Every record boundary falls inside a read somewhere.
        ResponderCase{"in_pieces_of_three_bytes", inPieces(kPost, 3), {ok(1, "POST /p hello")}},
        ResponderCase{"kept_connection",
                      {begin(1, true) + get(1, "/a"), "", begin(2, true) + get(2, "/b")},
                      {ok(1, "GET /a "), ok(2, "GET /b ")}},
        // The connection ends with the first request that does not keep it.
        ResponderCase{"closed_after_the_request",
                      {begin(1, false) + get(1, "/a") + begin(2, true) + get(2, "/b")},
                      {ok(1, "GET /a ")}},
        // Each request is answered once its STDIN ends, whatever order they began in.
        ResponderCase{
            "interleaved",
            {begin(1, true) + begin(2, true) +
             params(1, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/one"}}) +
             params(2, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/two"}}) +
             record(fcgi::FcgiType::params, 2, "") + record(fcgi::FcgiType::params, 1, "") +
             record(fcgi::FcgiType::stdIn, 2, "") + record(fcgi::FcgiType::stdIn, 1, "")},
            {ok(2, "GET /two "), ok(1, "GET /one ")}},
        ResponderCase{
            "broken_protocol",
            {begin(1, true) + get(1, "/a") + begin(2, true) +
             record(fcgi::FcgiType::params, 2, "") + record(fcgi::FcgiType::params, 2, "")},
            {ok(1, "GET /a ")},
            true},
        ResponderCase{"params_together_past_the_bound",
                      {begin(1, true) + get(1, "/a") + paramsTogetherPastTheBound()},
                      {ok(1, "GET /a ")},
                      true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
