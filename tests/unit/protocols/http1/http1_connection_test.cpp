/*
 * Runs http1::serveHttp1 over a fake transport that plays back scripted reads and keeps what is
 * written. The handler echoes each request, answers() boils the written bytes down to one short
 * string per answer, and those are compared with the case's list. Every case, whether served,
 * refused or failed, must also end with the transport shut down.
 */
#include "protocols/http1/http1_connection.hpp"

#include "../fake_transport.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Answers "<method> <target> <body>", and " tls <subject>" for a request that came over TLS;
// fails on /fail.
class EchoHandler : public http::Handler {
public:
    uint64_t bodyWanted(const http::Request&) const override { return 1 << 20; }

    void serve(http::Context& ctx) override {
        const http::Request& request = ctx.request;
        // Thrown before anything is written, so no part of an answer exists when the handler
        // fails.
        if (request.target == "/fail") throw std::runtime_error("boom");
        // The space before the body stays when the body is empty, so a plain GET gives "GET /a "
        // and the wanted strings end in a space.
        ctx.response.write(request.method + " " + request.target + " " + request.body);
        if (request.tls) ctx.response.write(" tls " + request.clientCertSubject);
    }
};

// The answers in `bytes`, each as "<status> <body>", with " [close]" when it closes.
std::vector<std::string> answers(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        const size_t headEnd = bytes.find("\r\n\r\n");
        // A head without its blank line becomes an entry of its own, so a truncated answer fails
        // the comparison instead of being lost.
        if (headEnd == std::string_view::npos) {
            out.push_back("unfinished: " + std::string(bytes));
            break;
        }
        // The two bytes more keep the CRLF of the last field line, so "Connection: close\r\n" is
        // found even when it comes last.
        const std::string_view head = bytes.substr(0, headEnd + 2);
        size_t length = 0;
        if (const size_t at = head.find("Content-Length: "); at != std::string_view::npos) {
            // 16 is the length of "Content-Length: "; stoul stops at the CR behind the digits.
            // Without the field the body counts as empty.
            length = std::stoul(std::string(head.substr(at + 16)));
        }
        // The status is the three digits behind "HTTP/1.1 ", which is 9 characters long.
        std::string answer =
            std::string(head.substr(9, 3)) + " " + std::string(bytes.substr(headEnd + 4, length));
        if (head.find("Connection: close\r\n") != std::string_view::npos) answer += " [close]";
        out.push_back(answer);
        // A body shorter than its declared length would put the cut past the end, which
        // remove_prefix does not allow; the min ends the loop there.
        bytes.remove_prefix(std::min(bytes.size(), headEnd + 4 + length));
    }
    return out;
}

struct ConnectionCase {
    std::string name;
    std::vector<std::string> reads;  // "": a pause before the next read
    std::vector<std::string> want;
    size_t writes = 0;  // how many writes the answers take; 0: not checked
    net::TransportPeer peer = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ConnectionCase& c, std::ostream* os) {
    *os << c.name;
}

class Http1Connection : public testing::TestWithParam<ConnectionCase> {
protected:
    Http1Connection() { LogCapture::into(log_); }

    runtime::EventLoop loop_;
    logging::Logger log_;
    EchoHandler handler_;
    exchange::ConnectionSettings settings_{handler_, log_};
    // Declared ahead of idle_, which is built from it. It stays false in all these cases.
    std::atomic<bool> draining_{false};
    exchange::IdleConnections idle_{draining_};
};

TEST_P(Http1Connection, AnswersWhatTheClientSent) {
    const ConnectionCase& c = GetParam();
    FakeTransport io(loop_, c.reads, c.peer);
    serveToTheEnd(loop_, http1::serveHttp1(io, settings_, idle_, "192.0.2.1:5000"));
    EXPECT_EQ(answers(io.written()), c.want);
    if (c.writes) {
        EXPECT_EQ(io.writes().size(), c.writes);
    }
    EXPECT_TRUE(io.shutDown());
}

// HTTP/1.1 requires the Host field; the "refused_head" case is the same request without it.
const std::string kGetA = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

// Each wanted string is the status, a space and the body. A refusal's body repeats its status,
// hence "400 400 Bad Request", and an empty request body leaves two spaces before "[close]" or
// "tls". The split reads cut inside the version, a field name and the blank line, while the chunks
// of 2 and 3 bytes join to "hello". Where kGetB follows a request that closes the connection, its
// absence from the list shows that it was not answered.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Http1Connection,
    testing::Values(
        ConnectionCase{"one_request", {kGetA}, {"200 GET /a "}},
        // Answers to requests that came in one read leave in one write.
        ConnectionCase{
            "pipelined", {kGetA + kGetB + kGetA}, {"200 GET /a ", "200 GET /b ", "200 GET /a "}, 1},
        ConnectionCase{"one_after_another", {kGetA, "", kGetB}, {"200 GET /a ", "200 GET /b "}, 2},
        ConnectionCase{"head_split_across_reads",
                       {"GET /a HT", "", "TP/1.1\r\nHo", "st: x\r", "", "\n\r\n"},
                       {"200 GET /a "}},
        ConnectionCase{"body_split_across_reads",
                       {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe", "", "llo"},
                       {"200 POST /p hello"}},
        ConnectionCase{"chunked_body",
                       {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\nhe\r\n",
                        "",
                        "3\r\nllo\r\n0\r\n\r\n"},
                       {"200 POST /p hello"}},
        // The head is refused and the connection closes: the request behind it is never read.
        ConnectionCase{
            "refused_head", {"GET /a HTTP/1.1\r\n\r\n" + kGetB}, {"400 400 Bad Request [close]"}},
        ConnectionCase{"refused_version",
                       {"GET /a HTTP/2.0\r\nHost: x\r\n\r\n"},
                       {"505 505 HTTP Version Not Supported [close]"}},
        ConnectionCase{"close_asked",
                       {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGetB},
                       {"200 GET /a  [close]"}},
        ConnectionCase{
            "http10_closes", {"GET /a HTTP/1.0\r\n\r\n" + kGetB}, {"200 GET /a  [close]"}},
        ConnectionCase{"http10_keep_alive",
                       {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGetB},
                       {"200 GET /a ", "200 GET /b "}},
        // A failed handler ends the connection without an answer; the one before it stands.
        ConnectionCase{"failed_handler",
                       {kGetA + "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n" + kGetB},
                       {"200 GET /a "}},
        ConnectionCase{"end_inside_a_head", {"GET /a HTTP/1.1\r\nHo"}, {}},
        ConnectionCase{"over_tls", {kGetA}, {"200 GET /a  tls CN=client"}, 0, {true, "CN=client"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
