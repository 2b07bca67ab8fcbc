#pragma once

#include "http/context.hpp"

#include <memory>
#include <vector>

namespace exchange {

// Contexts of this thread's requests in flight, reset and kept for the next ones; idle
// connections hold none. What it keeps is bounded in count and in bytes, so a burst of large
// requests does not pin its memory to the thread for good.
class ContextPool {
public:
    struct Release {
        void operator()(http::Context* ctx) const { pool().give(ctx); }
    };

    using Lease = std::unique_ptr<http::Context, Release>;

    static ContextPool& pool() {
        thread_local ContextPool p;
        return p;
    }

    static constexpr size_t kKept = 256;
    static constexpr size_t kKeptBytes = 1 << 20;

    Lease take() {
        if (free_.empty()) return Lease(new http::Context());
        Kept kept = std::move(free_.back());
        free_.pop_back();
        keptBytes_ -= kept.bytes;
        return Lease(kept.context.release());
    }

    // What the pool holds now (for observation).
    size_t kept() const { return free_.size(); }

    size_t keptBytes() const { return keptBytes_; }

private:
    struct Kept {
        std::unique_ptr<http::Context> context;
        size_t bytes;
    };

    void give(http::Context* ctx) {
        std::unique_ptr<http::Context> owned(ctx);
        if (free_.size() >= kKept) return;
        owned->reset();
        const size_t bytes = owned->heldBytes();
        if (keptBytes_ + bytes > kKeptBytes) return;
        keptBytes_ += bytes;
        free_.push_back(Kept{std::move(owned), bytes});
    }

    std::vector<Kept> free_;
    size_t keptBytes_ = 0;
};

}  // namespace exchange
