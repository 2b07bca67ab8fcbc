#pragma once

#include "base/unique_fd.hpp"
#include "runtime/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace net {

// What one attempt of a transport call came to. Transports never block: a call that cannot go
// on says which way to wait before it is tried again (a TLS record may have to read before it
// can write, and the other way round).
enum class Io : uint8_t {
    done,       // `bytes` went through, at least one
    wantRead,   // nothing went through: try again once readable
    wantWrite,  // nothing went through: try again once writable
    end,        // a read met the end of the peer's stream; a file region ended early
    failed,     // the connection is broken (errno says why)
};

struct IoResult {
    Io status;
    size_t bytes = 0;
};

// What a protocol learns of the peer from the transport it came over.
struct TransportPeer {
    bool tls = false;                     // the bytes travel in TLS
    std::string_view certificateSubject;  // of the client certificate TLS verified; empty: none
};

// The seam between a protocol and how its bytes travel. A protocol is a template over its
// transport, so the plain socket costs no virtual call. Every call is tried once and never
// blocks; one that cannot go on says which way to wait, and ready() is awaited (true: try again;
// false: `until` passed or cancelWait() came) before it is tried again.
template <class T>
concept Transport = requires(T& io,
                             const T& constIo,
                             char* into,
                             size_t size,
                             std::span<const std::string_view> pieces,
                             bool more,
                             int file,
                             uint64_t offset,
                             Io want,
                             runtime::EventLoop::Clock::time_point until) {
    { io.read(into, size) } -> std::same_as<IoResult>;
    // The pieces in order. `more`: further bytes follow at once, so a part-filled segment may
    // wait for them.
    { io.write(pieces, more) } -> std::same_as<IoResult>;
    // Up to `size` bytes of the open file from `offset` on.
    { io.sendFile(file, offset, size) } -> std::same_as<IoResult>;
    { io.ready(want, until).await_ready() } -> std::convertible_to<bool>;
    { io.ready(want, until).await_resume() } -> std::same_as<bool>;
    // Ends the current wait, if any, as if `until` had passed.
    io.cancelWait();
    // No more bytes from this end; what is queued still leaves, then the end of the stream.
    io.shutdown();
    // Large answers are coming: room for them, so they leave in fewer calls.
    io.expectLargeWrites();
    { constIo.loop() } -> std::same_as<runtime::EventLoop&>;
    { constIo.peer() } -> std::same_as<TransportPeer>;
};

// A connection's bytes over a plain TCP socket, which it owns and watches. The TLS transport
// keeps an SSL object over this same kind of non-blocking socket and watch: read and write are
// SSL_read and SSL_write, whose SSL_ERROR_WANT_READ and SSL_ERROR_WANT_WRITE are wantRead and
// wantWrite; sendFile reads the region into its own buffer and writes it as records; shutdown
// sends its close_notify first.
class PlainTransport {
public:
    using Clock = runtime::EventLoop::Clock;

    // Takes over the connected, non-blocking socket.
    PlainTransport(runtime::EventLoop& loop, base::UniqueFd socket);

    IoResult read(char* into, size_t size);
    // Up to `size` of the bytes a read would return, left queued for that read.
    IoResult peek(char* into, size_t size);

    // After a peek: until bytes beyond those it saw arrive (or the peer's end).
    runtime::EventLoop::Watch::Wait moreReady(Clock::time_point until) {
        return watch_.moreReady(until);
    }

    // The pieces in order, gathered into one call. `more`: further bytes follow at once, so a
    // part-filled segment may wait for them (the last answer's bytes wait for the FIN).
    IoResult write(std::span<const std::string_view> pieces, bool more);
    // Up to `count` bytes of the open file from `offset` on.
    IoResult sendFile(int file, uint64_t offset, uint64_t count);

    // Until the direction a call wanted is ready: false when `until` passed first.
    runtime::EventLoop::Watch::Wait ready(Io want, Clock::time_point until) {
        return want == Io::wantWrite ? watch_.writeReady(until) : watch_.readReady(until);
    }

    void cancelWait() { watch_.cancel(); }

    // Until either direction is ready: for a protocol that reads while a write waits.
    runtime::EventLoop::Watch::Wait readyEither(Clock::time_point until) {
        return watch_.eitherReady(until);
    }

    // No more bytes from this end; what is queued still leaves, then the FIN.
    void shutdown();

    // Large answers are coming: room for them in the kernel, so they leave in fewer calls.
    void expectLargeWrites();

    runtime::EventLoop& loop() const { return watch_.loop(); }

    TransportPeer peer() const { return {}; }

private:
    base::UniqueFd socket_;
    runtime::EventLoop::Watch watch_;  // leaves the poller before the socket closes
    bool largeSendBuffer_ = false;
};

static_assert(Transport<PlainTransport>);

// How long a connection may wait on its transport, and whether it has waited since it last
// let its thread's other connections in.
struct Patience {
    using Clock = runtime::EventLoop::Clock;

    // Answers or reads in a row, without a wait, before a connection lets its thread's other
    // connections in.
    static constexpr unsigned kTurnsBeforeYield = 16;

    // The most one wait may take, however long the exchange: a transfer that keeps moving is
    // never cut. 0: no bound.
    std::chrono::seconds eachWait{0};
    // No wait goes past this (the end of a request head's time, of an idle connection's).
    Clock::time_point until = Clock::time_point::max();
    // Where the last wait begun was to end.
    Clock::time_point waitEnd = Clock::time_point::max();
    bool waited = false;
    unsigned answeredWithoutWait = 0;

    // The end of a wait that begins now: `until`, and within `eachWait` unless the connection is
    // `idle` (waiting for its next request, which `until` bounds alone).
    Clock::time_point nextWaitEnd(bool idle = false) {
        const bool bounded = eachWait.count() > 0 && !idle;
        waitEnd = bounded ? std::min(until, Clock::now() + eachWait) : until;
        return waitEnd;
    }

    // Whether the last wait ended because its time ran out, not because it was cut short.
    bool lastWaitTimedOut() const { return Clock::now() >= waitEnd; }

    // After an answer: whether a client whose requests keep coming without a wait is to let
    // the thread's other connections in now.
    bool turnToOthers() {
        if (waited) {
            waited = false;
            answeredWithoutWait = 0;
            return false;
        }
        if (++answeredWithoutWait < kTurnsBeforeYield) return false;
        answeredWithoutWait = 0;
        return true;
    }
};

// Writes what the transport takes now of the pieces, dropping from their fronts what went:
// done once nothing is left, else the way to wait before going on, or failed.
template <Transport Stream>
Io writeSome(Stream& io, std::span<std::string_view> pieces, bool more) {
    for (;;) {
        while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
        if (pieces.empty()) return Io::done;
        const IoResult r = io.write(pieces, more);
        if (r.status != Io::done) {
            return r.status == Io::wantRead || r.status == Io::wantWrite ? r.status : Io::failed;
        }
        size_t n = r.bytes;
        for (std::string_view& piece : pieces) {
            const size_t taken = std::min(n, piece.size());
            piece.remove_prefix(taken);
            n -= taken;
        }
        // The pieces go in order: the last one gone whole is all gone, as usual.
        if (pieces.back().empty()) return Io::done;
    }
}

// What writeAll leaves to wait for: the rest of the pieces, once the transport is ready again.
template <Transport Stream>
runtime::Task<bool> writeRest(Stream& io,
                              Patience& patience,
                              std::string_view first,
                              std::string_view second,
                              bool more,
                              Io want) {
    // The pieces stay views, not an array, among the task's parameters: GCC 12 resumed such a
    // task at a state it never had.
    std::string_view pieces[2] = {first, second};
    for (;;) {
        patience.waited = true;
        const bool ready = co_await io.ready(want, patience.nextWaitEnd());
        if (!ready) co_return false;
        want = writeSome(io, std::span(pieces), more);
        if (want == Io::done) co_return true;
        if (want == Io::failed) co_return false;
    }
}

// Writes the pieces whole: false when the peer is gone or the wait gave up. A write the
// transport takes at once needs no task.
template <Transport Stream>
runtime::Soon<bool> writeAll(Stream& io,
                             Patience& patience,
                             std::string_view first,
                             std::string_view second = {},
                             bool more = false) {
    std::string_view pieces[2] = {first, second};
    const Io now = writeSome(io, std::span(pieces), more);
    if (now == Io::done) return true;
    if (now == Io::failed) return false;
    return writeRest(io, patience, pieces[0], pieces[1], more, now);
}

// Sends the file region whole: false when the peer is gone, the wait gave up or the file
// shrank under it.
template <Transport Stream>
runtime::Task<bool> sendFileAll(
    Stream& io, Patience& patience, int file, uint64_t offset, uint64_t length) {
    while (length > 0) {
        const IoResult r = io.sendFile(file, offset, std::min<uint64_t>(length, 1 << 30));
        if (r.status == Io::done) {
            offset += r.bytes;
            length -= r.bytes;
            continue;
        }
        if (r.status != Io::wantRead && r.status != Io::wantWrite) co_return false;
        patience.waited = true;
        if (!co_await io.ready(r.status, patience.nextWaitEnd())) co_return false;
    }
    co_return true;
}

}  // namespace net
