/*
 * Drives the service over raw TCP connections to check its HTTP/1.x handling below the routes:
 * what is refused at parsing, when a connection is kept or closed, how pipelined answers are
 * ordered and sent, and what becomes of a body nobody reads. The tests share service_ but open
 * connections of their own, so one left closed does not affect the next. Routes serve only as
 * markers: /kelvra/version gives a fixed 200 and /kelvra/nothing a 404.
 */
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using e2e::Connection;
using e2e::requestText;
using e2e::Service;

class HttpLayer : public e2e::SharedServiceTest<HttpLayer> {};

TEST_F(HttpLayer, MalformedRequestGets400AndClose) {
    Connection c(service_->port());
    c.send("GARBAGE\r\n\r\n");
    auto reply = c.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpLayer, InvalidPercentEscapeGets400BeforeDispatch) {
    // The letters zz are not hex digits; a 404 here would mean that the path had got as far as the
    // routes.
    auto reply = service_->get("/kelvra/a%zz");
    EXPECT_EQ(reply.status, 400);
}

TEST_F(HttpLayer, OversizedHeadGets431) {
    Connection c(service_->port());
    // The header value alone is 1048592 bytes, 16 more than 1 MiB.
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 16, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.read().status, 431);
}

TEST_F(HttpLayer, OptionsAsteriskIsAnsweredWithoutDispatch) {
    auto reply = service_->request("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
}

TEST_F(HttpLayer, KeepAliveServesSeveralRequestsOnOneConnection) {
    Connection c(service_->port());
    for (int i = 0; i < 2; ++i) {
        c.send(requestText("GET", "/kelvra/version"));
        auto reply = c.read();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"version\":\"1\"}");
        EXPECT_TRUE(reply.has("Date"));
    }
}

TEST_F(HttpLayer, PipelinedRequestsAreAnsweredInOrder) {
    Connection c(service_->port());
    // Three different answers, 200, 404 and a 200 with its own body, so a swapped order shows.
    c.send(requestText("GET", "/kelvra/version") + requestText("GET", "/kelvra/nothing") +
           requestText("POST", "/kelvra/workflow"));
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(c.read().status, 404);
    auto third = c.read();
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "{\"Id\":\"?\"}");
}

// Segments this end of the connection has received so far, acknowledgements included.
uint32_t segmentsIn(int fd) {
    struct tcp_info info {};

    socklen_t size = sizeof info;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    return info.tcpi_segs_in;
}

TEST_F(HttpLayer, AnswersToRequestsFromOneReadLeaveInOneWrite) {
    constexpr int kRequests = 16;
    Connection c(service_->port());
    c.send(requestText("GET", "/kelvra/version"));  // the handshake's segments are behind us
    ASSERT_EQ(c.read().status, 200);
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += requestText("GET", "/kelvra/version");
    // Read just before the batch, so the difference counts only what comes back for it; sixteen
    // answers written one by one could add far more than two.
    const uint32_t before = segmentsIn(c.fd());
    c.send(batch);
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(c.read().status, 200) << "answer " << i;
    // One segment of answers, and at most one bare acknowledgement of the batch.
    EXPECT_LE(segmentsIn(c.fd()) - before, 2u);
}

// Answers waiting for the next pipelined request leave before the connection ends, whether a
// refusal or the client's end comes next.
TEST_F(HttpLayer, QueuedAnswersLeaveBeforeTheConnectionEnds) {
    const std::string two =
        requestText("GET", "/kelvra/version") + requestText("GET", "/kelvra/nothing");
    {
        Connection c(service_->port());
        c.send(two + "GARBAGE\r\n\r\n");
        EXPECT_EQ(c.read().status, 200);
        EXPECT_EQ(c.read().status, 404);
        EXPECT_EQ(c.read().status, 400);
        EXPECT_TRUE(c.closedByPeer());
    }
    Connection c(service_->port());
    c.send(two + "GET /kelvra/version HTTP/1.1\r\nHost: x\r\n");  // cut off by the end
    // Ends only the client's sending side: the service sees the end of input in the middle of the
    // third head, while the two answers can still be read.
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(c.read().status, 404);
    EXPECT_TRUE(c.closedByPeer());
}

// recv stops short at the urgent mark while the rest of the head is already queued, so a
// short read must not be taken for an empty socket.
TEST_F(HttpLayer, UrgentDataInsideTheHeadDoesNotStallTheRequest) {
    Connection c(service_->port());
    const int on = 1;
    const int off = 0;
    // Corked, the three sends are held back and leave together at the uncorking, so the urgent
    // mark lies in the middle of data that is already queued.
    ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    c.send("GET /kelvra/version HTTP/1.1\r\nHost: x\r\nX-A: 1");
    ASSERT_EQ(::send(c.fd(), "Z", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    c.send("\r\n\r\n");
    ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    // A stalled request would never be answered, so the time limit turns the stall into a failure.
    const auto reply = c.read(false, std::chrono::seconds(5));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"version\":\"1\"}");
}

TEST_F(HttpLayer, Http10ClosesUnlessKeepAliveIsAsked) {
    {
        Connection c(service_->port());
        c.send("GET /kelvra/version HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c.read().status, 200);
        EXPECT_TRUE(c.closedByPeer());
    }
    Connection c(service_->port());
    c.send("GET /kelvra/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto reply = c.read();
    EXPECT_EQ(reply.header("Connection"), "keep-alive");
    // The second request puts the keep-alive header to the test.
    c.send("GET /kelvra/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
}

TEST_F(HttpLayer, ConnectionCloseIsHonoured) {
    Connection c(service_->port());
    c.send(requestText("GET", "/kelvra/version", "Connection: close\r\n"));
    auto reply = c.read();
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(HttpLayer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    Connection c(service_->port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n");
    // The nine body bytes are still unsent, so only the interim answer can arrive in this half
    // second; _method=X then supplies exactly the nine declared.
    std::string interim = c.readAll(std::chrono::milliseconds(500));
    EXPECT_EQ(interim.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("_method=X");
    EXPECT_EQ(c.read().body, "{\"Id\":\"?\"}");
}

TEST_F(HttpLayer, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
    Connection c(service_->port());
    c.send(requestText(
        "POST", "/kelvra/workflow", "Content-Type: application/json\r\n", std::string(1000, 'x')));
    EXPECT_EQ(c.read().status, 200);
    // Bytes of the 1000 left in the stream would be taken for the start of this request and spoil
    // it.
    c.send(requestText("GET", "/kelvra/version"));
    EXPECT_EQ(c.read().status, 200);
}

TEST_F(HttpLayer, HugeUnreadBodyIsNotReadAndTheConnectionClosed) {
    Connection c(service_->port());
    // Ten gigabytes are declared and none sent, so an answer at all shows that the service does
    // not wait for the body.
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 10000000000\r\n\r\n");
    auto reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
