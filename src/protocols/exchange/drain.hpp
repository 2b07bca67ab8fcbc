#pragma once

#include "runtime/event_loop.hpp"

#include <atomic>
#include <chrono>

namespace exchange {

// What the connections of one I/O thread share for a drain of their server: whether a drain is
// under way, and the connections waiting idle for their next request, which a drain ends.
// Everything but draining() belongs to the thread.
class IdleConnections {
public:
    using Clock = runtime::EventLoop::Clock;

    // A connection that has waited this long for its next request is ended by a drain at once;
    // one that answered more recently gets the rest of it, since its client's next request may
    // already be on the way, and closing under it would fail that request.
    static constexpr auto kGrace = std::chrono::milliseconds(250);

    explicit IdleConnections(const std::atomic<bool>& draining) : draining_(draining) {}

    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Checked after each answer, which then ends the connection with "Connection: close".
    bool draining() const { return draining_.load(std::memory_order_relaxed); }

    // A connection waiting for the first byte of its next request: on the list from construction
    // to destruction, which come before and after one wait on `io`, the transport; a drain ends
    // that wait with io.cancelWait().
    class Waiting {
    public:
        template <class Stream>
        Waiting(IdleConnections& list, Stream& io)
            : Waiting(list, io.loop().wokeAt(), &io, [](void* stream) {
                  static_cast<Stream*>(stream)->cancelWait();
              }) {}

        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        friend class IdleConnections;

        Waiting(IdleConnections& list, Clock::time_point since, void* io, void (*cancel)(void*));

        IdleConnections& list_;
        void* io_;
        void (*cancel_)(void*);
        Clock::time_point since_;
        Waiting* prev_ = nullptr;
        Waiting* next_ = nullptr;
        bool linked_ = true;
    };

    // The drain's task on the thread: ends each waiting connection once it has waited kGrace,
    // for as long as the loop runs.
    runtime::Task<void> sweep(runtime::EventLoop& loop);

private:
    void unlink(Waiting& waiting);

    const std::atomic<bool>& draining_;
    Waiting* first_ = nullptr;  // the longest waiting first
    Waiting* last_ = nullptr;
};

}  // namespace exchange
