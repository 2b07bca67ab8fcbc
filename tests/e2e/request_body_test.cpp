// Request bodies at the wire: a malformed body that dispatch reads gets an answer, a client
// that expects to be told to go on is never left waiting, and a connection that closes while
// the client is still sending gives the client its answer before the close.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <sys/socket.h>

namespace {

using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using namespace std::chrono_literals;

struct BadChunk {
    std::string name, body;
};

void PrintTo(const BadChunk& c, std::ostream* os) {
    *os << c.name;
}

const auto kBadChunks =
    testing::Values(BadChunk{"size_of_17_hex_digits", "11111111111111111\r\nabc\r\n0\r\n\r\n"},
                    BadChunk{"hex_prefix", "0x3\r\nabc\r\n0\r\n\r\n"},
                    BadChunk{"negative_size", "-1\r\nabc\r\n0\r\n\r\n"},
                    BadChunk{"no_line_end_after_data", "3\r\nabcX\r\n0\r\n\r\n"},
                    BadChunk{"size_not_hex", "zz\r\nabc\r\n0\r\n\r\n"});

// The server's own 400, plain text with Date, and the close.
void expectRefused(Connection& c) {
    const Reply reply = c.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "400 Bad Request");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(reply.has("Date"));
    EXPECT_TRUE(c.closedByPeer());
}

class MalformedForm : public e2e::SharedServiceTest<MalformedForm>,
                      public testing::WithParamInterface<BadChunk> {};

TEST_P(MalformedForm, IsRefusedAndClosed) {
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
        GetParam().body);
    expectRefused(c);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedForm, kBadChunks, [](const auto& info) {
    return info.param.name;
});

class MalformedCopiedBody : public e2e::SharedServiceTest<MalformedCopiedBody>,
                            public testing::WithParamInterface<BadChunk> {
public:
    static Options options() {
        Options o;
        o.conf = "CopyRequestBody = true\n";
        return o;
    }
};

TEST_P(MalformedCopiedBody, IsRefusedAndClosed) {
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        GetParam().body);
    expectRefused(c);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedCopiedBody, kBadChunks, [](const auto& info) {
    return info.param.name;
});

// Bodies are copied, and 1000 bytes is the most taken.
class SmallBodies : public e2e::SharedServiceTest<SmallBodies> {
public:
    static Options options() {
        Options o;
        o.conf = "CopyRequestBody = true\nMaxMemory = 1000\n";
        return o;
    }
};

const std::string kExpectingPost =
    "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Expect: 100-continue\r\nContent-Length: 2000\r\n\r\n";

// The client waits for 100 Continue and gets 413 instead: it will not send the body, so the
// connection must not wait for it.
TEST_F(SmallBodies, AnAnswerInsteadOfContinueClosesTheConnection) {
    Connection c(service_->port());
    c.send(kExpectingPost);
    const Reply reply = c.read();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

// The client sent its body without waiting: it is drained, and the connection serves on.
TEST_F(SmallBodies, ABodySentAnywayIsDrainedAndTheConnectionKept) {
    Connection c(service_->port());
    c.send(kExpectingPost + std::string(2000, 'b'));
    const Reply reply = c.read();
    EXPECT_EQ(reply.status, 413);
    EXPECT_FALSE(reply.has("Connection"));
    c.send(e2e::requestText("GET", "/kelvra/version"));
    EXPECT_EQ(c.read().status, 200);
}

// A client still sending a long body when its answer goes out reads the answer and an orderly
// end, not a reset.
TEST_F(SmallBodies, AClientStillSendingGetsItsAnswerBeforeTheClose) {
    constexpr size_t kBody = 3 << 20;
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n");
    const std::string piece(64 * 1024, 'b');
    size_t sent = 0;
    while (sent < kBody) {
        const ssize_t n = ::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed after " << sent << " bytes: errno " << errno;
        sent += size_t(n);
    }
    const Reply reply = c.read();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer()) << "reset instead of an orderly end";
}

class Http10Client : public e2e::SharedServiceTest<Http10Client> {};

// An HTTP/1.0 client's expectation is ignored: no interim answer goes to it.
TEST_F(Http10Client, IsNeverToldToContinue) {
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.0\r\nExpect: 100-continue\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n_method=X");
    const std::string raw = c.readAll();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 200);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw.substr(0, 200);
}

}  // namespace
