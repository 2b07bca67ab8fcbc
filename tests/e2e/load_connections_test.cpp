// Many connections held at once against the real binary: every one is answered, and the
// memory of one round is reused by the next.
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

}  // namespace
