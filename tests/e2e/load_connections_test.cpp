// Many connections held at once against the real binary: every one is answered, and the
// memory of one round is reused by the next, or given back.
#include "support/fcgi_client.hpp"
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::Baseline;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::measured;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;
using e2e::settle;

TEST(Load, ThousandsOfConcurrentConnectionsAreAllAnswered) {
    // Both ends of every connection live on this machine: the test and the service each need
    // a descriptor per connection, plus their own.
    const long limit = e2e::raiseOpenFileLimit(8192);
    const int count = int(std::min<long>(2500, limit - 256));
    if (count < 1000) GTEST_SKIP() << "open file limit " << limit << " is too low";

    Service service(measured());
    service.start();
    // Opens `count` connections, sends a request on each, then reads every answer while all
    // are still open; returns how many were answered.
    auto round = [&] {
        std::vector<std::unique_ptr<Connection>> clients;
        clients.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Connection>(service.port()));
        }
        for (auto& c : clients) c->send(requestText("GET", "/kelvra/version"));
        int answered = 0;
        for (auto& c : clients) {
            Reply reply = c->read();
            answered += reply.status == 200 && reply.body == "{\"version\":\"1\"}";
        }
        // Keep-alive: every connection is still open on the service's side.
        EXPECT_GE(service.openDescriptors(), count);
        return answered;
    };
    // The allocator keeps what the first round freed for reuse; the second round must fit in
    // it, or memory leaked.
    EXPECT_EQ(round(), count);
    const Baseline baseline = settle(service);
    EXPECT_EQ(round(), count);
    expectRecovered(service, baseline);
}

// A FastCGI connection kept open after a request with a large PARAMS stream holds none of it.
TEST(Load, KeptFastCgiConnectionsGiveBackWhatTheirRequestsHeld) {
    if (!e2e::kMemoryIsMeasurable) GTEST_SKIP() << "resident size says nothing here";
    namespace fcgi = e2e::fcgi;
    Service service(measured("EnableFcgi = true\n"));
    service.start();
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<fcgi::Client>> clients;
    auto askAll = [&](uint16_t id, const fcgi::Pairs& more) {
        for (auto& c : clients)
            c->send(fcgi::request(id, fcgi::variables("GET", "/kelvra/version", more)));
        for (auto& c : clients) ASSERT_TRUE(c->answer(id).ended);
    };
    for (int i = 0; i < kCount; ++i)
        clients.push_back(std::make_unique<fcgi::Client>(service.port()));
    askAll(1, {});
    const long before = service.residentKiB();
    // Near 1 MiB each, 40 MiB in all while they come.
    askAll(2, {{"HTTP_X_PADDING", std::string(1000000, 'x')}});
    EXPECT_LE(service.residentKiB(), before + 16 * 1024)
        << "KiB held by " << kCount << " connections";
}

}  // namespace
