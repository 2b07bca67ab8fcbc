// Clients that trickle their request or stop reading the answer, and connections left idle,
// with and without the time-outs.
#include "metric_samples.hpp"
#include "support/fcgi_client.hpp"
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::Baseline;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::measured;
using e2e::narrowConnection;
using e2e::Options;
using e2e::requestText;
using e2e::Service;
using e2e::settle;
using e2e::withSwagger;

// Sends the head of a request one byte every `pause`, up to `duration`; returns how long the
// service kept the connection open (the whole duration when it never closed it).
std::chrono::milliseconds trickle(Connection& c,
                                  std::chrono::milliseconds pause,
                                  std::chrono::milliseconds duration) {
    const auto start = std::chrono::steady_clock::now();
    c.send("GET /kelvra/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    while (std::chrono::steady_clock::now() - start < duration) {
        if (c.endedByPeer(pause)) break;
        c.send("a");
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// HeaderTimeOut bounds the head as a whole, whatever ServerTimeOut says (here: none).
TEST(SlowClients, TricklingHeadersAreCutOffAfterTheHeaderTimeOut) {
    Service service(measured("HeaderTimeOut = 1\n"));
    service.start();
    const Baseline baseline = settle(service);
    Connection slow(service.port());
    const auto held = trickle(slow, 100ms, 8s);
    // The time-out counts from the start of the request head: never before one second, and
    // well before the eight seconds the client would go on for.
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 6s);
    EXPECT_TRUE(slow.endedByPeer(0ms));
    expectRecovered(service, baseline);
}

// ServerTimeOut bounds each wait for more of the head, not the head: bytes that keep coming
// within it are cut only by HeaderTimeOut.
TEST(SlowClients, ATrickleFasterThanTheServerTimeOutIsCutByTheHeaderTimeOut) {
    Service service(measured("ServerTimeOut = 1\nHeaderTimeOut = 3\n"));
    service.start();
    Connection slow(service.port());
    const auto held = trickle(slow, 250ms, 8s);
    EXPECT_GE(held, 2900ms);
    EXPECT_LT(held, 6s);
}

TEST(SlowClients, WithoutTimeOutATricklingClientKeepsItsConnectionWhileOthersAreServed) {
    Service service(measured());
    service.start();
    const Baseline baseline = settle(service);
    {
        Connection slow(service.port());
        std::atomic<bool> done{false};
        std::atomic<int> served{0};
        std::thread others([&] {
            while (!done) {
                served += service.get("/kelvra/version").status == 200;
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto held = trickle(slow, 100ms, 2s);
        done = true;
        others.join();
        EXPECT_GE(held, 2s);
        EXPECT_GE(served.load(), 10);
        slow.send("\r\n\r\n");
        EXPECT_EQ(slow.read().status, 200);
    }
    expectRecovered(service, baseline);
}

TEST(SlowClients, AReaderThatStopsIsCutOffAfterTheWriteTimeOut) {
    Service service(withSwagger("ServerTimeOut = 1\n"));
    service.start();
    const Baseline baseline = settle(service);
    {
        auto c = narrowConnection(service.port());
        c->send(requestText("GET", "/swagger/large.bin"));
        std::this_thread::sleep_for(3s);  // reads nothing: the service's writes stall
        // The rest, read as fast as it comes: the service gave up on the answer, so it is
        // short.
        const std::string all = c->readAll(5s);
        ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
        EXPECT_LT(all.size() - all.find("\r\n\r\n") - 4, e2e::largeFile().size());
        EXPECT_TRUE(c->endedByPeer(0ms));
    }
    expectRecovered(service, baseline);
}

// ServerTimeOut bounds each wait for the client to take more of the answer: a download read at
// 2 MB/s, in bursts a quarter of a second apart, comes whole however long it takes (the large
// file takes about four seconds).
TEST(SlowClients, ADownloadThatKeepsMovingIsNeverCut) {
    Service service(withSwagger("ServerTimeOut = 2\n"));
    service.start();
    auto c = narrowConnection(service.port());
    c->send(requestText("GET", "/swagger/large.bin", "Connection: close\r\n"));
    std::string all;
    for (bool open = true; open;) {
        const size_t burstEnd = all.size() + 512 * 1024;
        while (open && all.size() < burstEnd) {
            char buffer[65536];
            const ssize_t n = ::recv(c->fd(), buffer, sizeof buffer, 0);
            open = n > 0;
            if (open) all.append(buffer, size_t(n));
        }
        std::this_thread::sleep_for(250ms);
    }
    const size_t headEnd = all.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(all.size() - headEnd - 4, e2e::largeFile().size());
}

// ServerTimeOut bounds each wait for more of the body, not the body.
TEST(SlowClients, ABodyThatKeepsComingIsRead) {
    Service service(measured("ServerTimeOut = 2\n"));
    service.start();
    Connection c(service.port());
    const std::string body = "_method=DELETE";
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // Seven pauses of half a second: longer than the time-out, each pause within it.
    for (size_t at = 0; at < body.size(); at += 2) {
        std::this_thread::sleep_for(500ms);
        c.send(body.substr(at, 2));
    }
    const e2e::Reply reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "null");  // the whole form was read: the override ran
}

// A connection waiting for a request is closed after IdleTimeOut once it has been served, and
// after HeaderTimeOut when no request ever came; only the second is a time-out in the metrics.
class QuietConnections : public testing::TestWithParam<bool> {
protected:
    static Options options(bool fastCgi) {
        Options options = measured("HeaderTimeOut = 1\nIdleTimeOut = 1\n" +
                                   std::string(fastCgi ? "EnableFcgi = true\n" : ""));
        options.admin = true;
        return options;
    }

    static double timeouts(Service& service) {
        Connection c(service.adminPort());
        c.send(requestText("GET", "/metrics"));
        return familySum(c.read().body, "kelvra_http_timeouts_total");
    }

    // How long the service held a connection open while it sent nothing.
    template <class Client>
    static std::chrono::milliseconds heldFor(Client& client) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.closedByPeer(5s));
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
};

TEST_P(QuietConnections, AreClosedAndOnlyANeverUsedOneIsATimeOut) {
    const bool fastCgi = GetParam();
    Service service(options(fastCgi));
    service.start();
    const double before = timeouts(service);
    std::chrono::milliseconds idle{};
    if (fastCgi) {
        e2e::fcgi::Client client(service.port());
        client.send(e2e::fcgi::request(1, e2e::fcgi::variables("GET", "/kelvra/version")));
        ASSERT_TRUE(client.answer(1).ended);
        idle = heldFor(client);
    } else {
        Connection c(service.port());
        c.send(requestText("GET", "/kelvra/version"));
        ASSERT_EQ(c.read().status, 200);
        idle = heldFor(c);
    }
    EXPECT_GE(idle, 900ms);
    EXPECT_EQ(timeouts(service), before);

    Connection silent(service.port());
    EXPECT_GE(heldFor(silent), 900ms);
    // The count comes once the connection's end is handled; the page may be read before.
    double after = timeouts(service);
    for (int i = 0; i < 50 && after == before; ++i) {
        std::this_thread::sleep_for(20ms);
        after = timeouts(service);
    }
    EXPECT_EQ(after, before + 1);
}

// For FastCGI the head of a request is its PARAMS, bounded from its BEGIN_REQUEST.
TEST(SlowClients, FastCgiParamsThatNeverEndAreCutAfterTheHeaderTimeOut) {
    Service service(measured("EnableFcgi = true\nHeaderTimeOut = 1\n"));
    service.start();
    e2e::fcgi::Client client(service.port());
    const auto start = std::chrono::steady_clock::now();
    client.send(e2e::fcgi::begin(1) + e2e::fcgi::record(e2e::fcgi::kParams,
                                                        1,
                                                        e2e::fcgi::pairs(e2e::fcgi::variables(
                                                            "GET", "/kelvra/version"))));
    EXPECT_TRUE(client.closedByPeer(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

INSTANTIATE_TEST_SUITE_P(Listeners,
                         QuietConnections,
                         testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fastcgi" : "http"; });

}  // namespace
