#pragma once

#include "http/context.hpp"

#include <memory>
#include <vector>

namespace web {

// Contexts of this thread's requests in flight, reset and kept for the next ones; idle
// connections hold none.
class ContextPool {
public:
    struct Release {
        void operator()(Context* ctx) const { pool().give(ctx); }
    };

    using Lease = std::unique_ptr<Context, Release>;

    static ContextPool& pool() {
        thread_local ContextPool p;
        return p;
    }

    Lease take() {
        if (free_.empty()) return Lease(new Context());
        Context* ctx = free_.back().release();
        free_.pop_back();
        return Lease(ctx);
    }

private:
    static constexpr size_t kKept = 256;

    void give(Context* ctx) {
        if (free_.size() >= kKept) {
            delete ctx;
            return;
        }
        ctx->reset();
        free_.emplace_back(ctx);
    }

    std::vector<std::unique_ptr<Context>> free_;
};

}  // namespace web
