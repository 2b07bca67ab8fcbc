#pragma once

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/event_loop.hpp"

#include <chrono>

namespace web {

// What all connections of a server's listener share, whatever protocol they speak.
struct ConnectionSettings {
    Handler& handler;
    logging::Logger& log;
    std::chrono::seconds timeout{0};  // to read a request, and to write an answer; 0: none
    Metrics* metrics = nullptr;       // counts the traffic when set
    ListenerName listener = ListenerName::http;

    // The time by which a read or write begun now must be done.
    EventLoop::Clock::time_point deadlineFromNow() const {
        return timeout.count() > 0 ? EventLoop::Clock::now() + timeout
                                   : EventLoop::Clock::time_point::max();
    }

    // This thread's counters of the listener; null when nothing is counted.
    WireCounters* counters() const { return metrics ? &metrics->local().wire(listener) : nullptr; }
};

}  // namespace web
