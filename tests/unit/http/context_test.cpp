#include "http/context.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <string>

namespace {

// Heap bytes in use, as the allocator counts them; 0 when it keeps no count (sanitizers).
size_t heapInUse() {
    return mallinfo2().uordblks;
}

void serveSmall(http::Context& ctx) {
    ctx.request.headers.add("Host", "x");
    ctx.request.body = "a=1";
    ctx.form.body.emplace_back("a", "1");
    ctx.response.headers.add("Content-Type", "text/plain");
    ctx.response.body = "ok";
}

// A recycled context serves its thread's next requests: what one large request grew is
// released when it is reset, so the memory an idle thread keeps stays small.
TEST(ContextReset, ReleasesWhatALargeRequestGrew) {
    auto ctx = std::make_unique<http::Context>();
    serveSmall(*ctx);
    ctx->reset();
    serveSmall(*ctx);
    ctx->reset();
    const size_t warm = heapInUse();
    if (warm == 0) GTEST_SKIP() << "the allocator keeps no count here";

    // Distinct names, as a hostile head or form would send.
    const auto numbered = [](int i) {
        return std::to_string(1000000 + i);
    };
    for (int i = 0; i < 20000; ++i) ctx->request.headers.add(numbered(i), std::string(40, 'v'));
    ctx->request.headers.add("Cookie", std::string(200000, 'c'));
    for (int i = 0; i < 10000; ++i) ctx->form.body.emplace_back(numbered(i), "value");
    for (int i = 0; i < 1000; ++i) ctx->form.query.emplace_back(numbered(i), "v");
    ctx->request.body.assign(1 << 20, 'b');
    ctx->response.headers.add("Set-Cookie", std::string(100000, 's'));
    ctx->response.body.assign(1 << 20, 'r');
    ASSERT_GT(heapInUse(), warm + (4 << 20));

    ctx->reset();
    EXPECT_LT(heapInUse(), warm + 64 * 1024);
    serveSmall(*ctx);
    EXPECT_EQ(ctx->request.headers.get("Host"), "x");
}

}  // namespace
