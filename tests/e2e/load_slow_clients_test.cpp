// Clients that trickle their request or stop reading the answer, with and without the
// time-out.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::Baseline;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::measured;
using e2e::narrowConnection;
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

TEST(SlowClients, TricklingHeadersAreCutOffAfterTheTimeOut) {
    Service service(measured("ServerTimeOut = 1\n"));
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

}  // namespace
