#pragma once

#include "net/transport.hpp"
#include "runtime/event_loop.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

// A transport that plays the peer's side from a script: each read takes the next piece of
// `reads` (an empty piece is a pause: the read wants to wait, and the wait ends at once), and
// after the last one the peer's stream ends. What the connection writes is kept, write by
// write. Its waits never time out.
class FakeTransport {
public:
    FakeTransport(runtime::EventLoop& loop,
                  std::vector<std::string> reads,
                  net::TransportPeer peer = {})
        : loop_(loop), reads_(reads.begin(), reads.end()), peer_(peer) {}

    // A wait that ends at once, the direction ready.
    struct Ready {
        bool await_ready() const noexcept { return true; }

        void await_suspend(std::coroutine_handle<>) const noexcept {}

        bool await_resume() const noexcept { return true; }
    };

    net::IoResult read(char* into, size_t size) {
        if (reads_.empty()) return {net::Io::end};
        std::string& next = reads_.front();
        if (next.empty()) {
            reads_.pop_front();
            return {net::Io::wantRead};
        }
        const size_t n = std::min(size, next.size());
        std::memcpy(into, next.data(), n);
        next.erase(0, n);
        if (next.empty()) reads_.pop_front();
        return {net::Io::done, n};
    }

    net::IoResult write(std::span<const std::string_view> pieces, bool) {
        std::string bytes;
        for (std::string_view piece : pieces) bytes.append(piece);
        if (shutDown_) return {net::Io::failed};
        writes_.push_back(bytes);
        return {net::Io::done, bytes.size()};
    }

    net::IoResult sendFile(int file, uint64_t offset, uint64_t count) {
        std::string bytes(count, '\0');
        const ssize_t n = ::pread(file, bytes.data(), count, off_t(offset));
        if (n <= 0) return {net::Io::end};
        bytes.resize(size_t(n));
        writes_.push_back(std::move(bytes));
        return {net::Io::done, size_t(n)};
    }

    Ready ready(net::Io, runtime::EventLoop::Clock::time_point) { return {}; }

    void cancelWait() {}

    void shutdown() { shutDown_ = true; }

    void expectLargeWrites() {}

    runtime::EventLoop& loop() const { return loop_; }

    net::TransportPeer peer() const { return peer_; }

    // Every byte written, in order.
    std::string written() const {
        std::string all;
        for (const std::string& bytes : writes_) all.append(bytes);
        return all;
    }

    const std::vector<std::string>& writes() const { return writes_; }

    bool shutDown() const { return shutDown_; }

private:
    runtime::EventLoop& loop_;
    std::deque<std::string> reads_;
    net::TransportPeer peer_;
    std::vector<std::string> writes_;
    bool shutDown_ = false;
};

static_assert(net::Transport<FakeTransport>);

// Runs the connection's task on the loop until it ends.
inline void serveToTheEnd(runtime::EventLoop& loop, runtime::Task<void> connection) {
    auto thenStop = [](runtime::EventLoop& loop, runtime::Task<void> task) -> runtime::Task<void> {
        co_await task;
        loop.stop();
    };
    loop.spawn(thenStop(loop, std::move(connection)));
    loop.run();
}
