#include "protocols/exchange/drain.hpp"

namespace exchange {

namespace {

// How often a draining thread looks for connections whose grace has run out.
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

}  // namespace

IdleConnections::Waiting::Waiting(IdleConnections& list,
                                  Clock::time_point since,
                                  void* io,
                                  void (*cancel)(void*))
    : list_(list), io_(io), cancel_(cancel), since_(since), prev_(list.last_) {
    if (prev_) {
        prev_->next_ = this;
    } else {
        list.first_ = this;
    }
    list.last_ = this;
}

IdleConnections::Waiting::~Waiting() {
    if (linked_) list_.unlink(*this);
}

void IdleConnections::unlink(Waiting& waiting) {
    if (waiting.prev_) {
        waiting.prev_->next_ = waiting.next_;
    } else {
        first_ = waiting.next_;
    }
    if (waiting.next_) {
        waiting.next_->prev_ = waiting.prev_;
    } else {
        last_ = waiting.prev_;
    }
    waiting.prev_ = waiting.next_ = nullptr;
    waiting.linked_ = false;
}

runtime::Task<void> IdleConnections::sweep(runtime::EventLoop& loop) {
    for (;;) {
        const auto due = Clock::now() - kGrace;
        // The list is in the order the waits began: the first still within its grace ends the
        // round. Each connection leaves the list before its wait ends, since it runs on from
        // there and closes.
        while (first_ && first_->since_ <= due) {
            Waiting& waiting = *first_;
            unlink(waiting);
            waiting.cancel_(waiting.io_);
        }
        co_await loop.sleepFor(kSweepEvery);
    }
}

}  // namespace exchange
