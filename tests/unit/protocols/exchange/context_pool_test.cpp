#include "protocols/exchange/context_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using exchange::ContextPool;

// The contexts of a burst of requests in flight come back to the pool together. What it then
// keeps stays within its bounds, whatever the requests were like, and a kept context serves
// the next request as a fresh one.
struct BurstCase {
    std::string name;
    size_t requests;
    size_t bodyBytes;  // what each request grew its body to
};

void PrintTo(const BurstCase& c, std::ostream* os) {
    *os << c.name;
}

class ContextPoolBounds : public testing::TestWithParam<BurstCase> {};

TEST_P(ContextPoolBounds, HoldAfterABurst) {
    ContextPool& pool = ContextPool::pool();
    {
        std::vector<ContextPool::Lease> inFlight;
        for (size_t i = 0; i < GetParam().requests; ++i) {
            inFlight.push_back(pool.take());
            inFlight.back()->request.body.assign(GetParam().bodyBytes, 'b');
            inFlight.back()->response.body.assign(GetParam().bodyBytes, 'r');
        }
    }
    EXPECT_LE(pool.kept(), ContextPool::kKept);
    EXPECT_LE(pool.keptBytes(), ContextPool::kKeptBytes);
    EXPECT_GT(pool.kept(), 0u);

    ContextPool::Lease next = pool.take();
    EXPECT_TRUE(next->request.body.empty());
    EXPECT_TRUE(next->response.body.empty());
}

INSTANTIATE_TEST_SUITE_P(Table,
                         ContextPoolBounds,
                         testing::Values(BurstCase{"many_small", 1000, 100},
                                         BurstCase{"bodies_just_kept_by_a_context", 300, 60000},
                                         BurstCase{
                                             "bodies_over_what_a_context_keeps", 50, 1 << 20}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
