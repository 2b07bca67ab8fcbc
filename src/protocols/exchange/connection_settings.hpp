#pragma once

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/event_loop.hpp"

#include <chrono>

namespace exchange {

// What all connections of a server's listener share, whatever protocol they speak.
struct ConnectionSettings {
    http::Handler& handler;
    logging::Logger& log;
    // The most each wait for more of a request, or for the peer to take more of an answer, may
    // take; 0: no bound.
    std::chrono::seconds timeout{0};
    metrics::Metrics* metrics = nullptr;  // counts the traffic when set
    http::ListenerName listener = http::ListenerName::http;
    // Whatever `timeout` says: the most a request head may take from its start to its end, and
    // a kept-alive connection may wait for its next request; 0: no bound.
    std::chrono::seconds headerTimeout{0};
    std::chrono::seconds idleTimeout{0};

    // The end of `span` from now; none for 0.
    static runtime::EventLoop::Clock::time_point deadlineAfter(std::chrono::seconds span) {
        return span.count() > 0 ? runtime::EventLoop::Clock::now() + span
                                : runtime::EventLoop::Clock::time_point::max();
    }

    // This thread's counters of the listener; null when nothing is counted.
    metrics::WireCounters* counters() const {
        return metrics ? &metrics->local().wire(listener) : nullptr;
    }
};

}  // namespace exchange
