#pragma once

#include "metrics/metrics.hpp"
#include "runtime/event_loop.hpp"

#include <cstdint>

namespace exchange {

// A request from its head to its end, counted in flight meanwhile. No counters: nothing is
// counted.
class InFlight {
public:
    explicit InFlight(metrics::WireCounters* counters) : counters_(counters) {
        if (counters_) counters_->requestsStarted.add();
    }

    ~InFlight() {
        if (counters_) counters_->requestsFinished.add();
    }

    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    metrics::WireCounters* const counters_;
};

// Counts the bytes of a write that went through whole; a write given up at or past its
// deadline `until` is a time-out.
inline void countSent(metrics::WireCounters* counters,
                      bool sent,
                      uint64_t bytes,
                      runtime::EventLoop::Clock::time_point until) {
    if (!counters) return;
    if (sent) {
        counters->bytesSent.add(bytes);
    } else if (runtime::EventLoop::Clock::now() >= until) {
        counters->timeouts.add();
    }
}

}  // namespace exchange
