#include "protocols/h2/connection.hpp"

#include "net/tls_transport.hpp"
#include "net/transport.hpp"
#include "protocols/exchange/drain.hpp"
#include "protocols/exchange/wire_counting.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace h2 {

namespace {

using Clock = runtime::EventLoop::Clock;

// Bytes read in one call, into one buffer per thread: the session takes them at once, so an
// idle connection holds no read buffer.
constexpr size_t kReadBytes = 64 * 1024;
// The session's output is gathered up to about this much before it is written.
constexpr size_t kWriteBytes = 64 * 1024;

// How long the last frames after a connection error (its GOAWAY) may take to leave.
constexpr auto kLastWordsTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 << 20;

char* readBuffer() {
    thread_local char buffer[kReadBytes];
    return buffer;
}

// The output of the thread's connections between a produce and its write: a connection borrows
// it to write and gives it back before it waits with nothing left to write, so an idle
// connection holds no write buffer and a thread allocates none per answer. A connection whose
// write has to wait keeps what it holds until the rest is out, and one with streams in flight
// keeps a buffer of its own meanwhile.
OutputBuffer& spareOutput() {
    thread_local OutputBuffer spare;
    return spare;
}

template <class Transport>
class Http2Connection {
public:
    Http2Connection(Transport& io,
                    const exchange::ConnectionSettings& settings,
                    const Http2Options& options,
                    exchange::IdleConnections& idle,
                    Http2Peer peer)
        : io_(io), settings_(settings), idle_(idle), session_(settings, options, std::move(peer)) {
        patience_.eachWait = settings.timeout;
    }

    ~Http2Connection() {
        sent_ = out_.size();
        returnOutput();
    }

    runtime::Task<void> run() {
        for (;;) {
            if (idle_.draining()) session_.goAway();
            const bool readMore = readAvailable();
            if (!writeAvailable()) co_return;
            if (broken_ || refused_ || (!session_.open() && pending().empty())) break;
            returnOutput();
            if (readMore) {
                // The client keeps sending: the thread's other connections get their turn.
                co_await io_.loop().yield();
                continue;
            }
            // No stream and nothing to send: idle, which IdleTimeOut bounds and a drain may end;
            // otherwise each wait is bounded by ServerTimeOut.
            const bool idle = session_.streams() == 0 && pending().empty();
            if (idle && !wasIdle_) {
                patience_.until =
                    exchange::ConnectionSettings::deadlineAfter(settings_.idleTimeout);
            } else if (!idle) {
                // After a connection error the last words leave within a bounded time, read or not.
                patience_.until =
                    refused_ ? Clock::now() + kLastWordsTime : Clock::time_point::max();
            }
            wasIdle_ = idle;
            const Clock::time_point until = patience_.nextWaitEnd(idle);
            const bool waitForWrite = !pending().empty() && writeWants_ == net::Io::wantWrite;
            auto wait = waitForWrite
                            ? io_.readyEither(until)
                            : io_.ready(pending().empty() ? net::Io::wantRead : writeWants_, until);
            // A drain cuts the wait short: an idle connection then ends, one with streams in
            // flight says GOAWAY and lets them finish.
            std::optional<exchange::IdleConnections::Waiting> waiting;
            if (idle || !session_.goingAway()) waiting.emplace(idle_, io_);
            if (!co_await wait) {
                if (!patience_.lastWaitTimedOut() && idle_.draining()) continue;
                if (!idle) {
                    if (metrics::WireCounters* counters = session_.counters())
                        counters->timeouts.add();
                }
                break;
            }
        }
        // After a connection error the last words leave within a bounded time, read or not.
        patience_.until = refused_ ? Clock::now() + kLastWordsTime : Clock::time_point::max();
        const bool flushed = co_await flushAll();
        if (!flushed) co_return;
        io_.shutdown();
        if (refused_) co_await linger();
    }

private:
    std::string_view pending() const { return out_.view().substr(sent_); }

    // Room for the session's output: the thread's, unless this connection holds some.
    void borrowOutput() {
        out_.clear();
        sent_ = 0;
        if (!out_.holdsMemory()) std::swap(out_, spareOutput());
    }

    // With nothing left to write, the connection's output goes back to the thread; one with
    // streams keeps its own while the thread holds one already, and an idle one frees it.
    void returnOutput() {
        if (!pending().empty() || !out_.holdsMemory()) return;
        out_.clear();
        sent_ = 0;
        OutputBuffer& spare = spareOutput();
        if (!spare.holdsMemory()) {
            std::swap(out_, spare);
        } else if (session_.streams() == 0) {
            out_.release();
        }
    }

    // Reads and hands the session what the client sent, until the transport runs dry; true
    // when it stopped short of that, to let others in.
    bool readAvailable() {
        for (unsigned reads = 0; !broken_ && !refused_;) {
            const net::IoResult r = io_.read(readBuffer(), kReadBytes);
            switch (r.status) {
                case net::Io::done:
                    if (metrics::WireCounters* counters = session_.counters()) {
                        counters->bytesReceived.add(r.bytes);
                    }
                    // A connection error: its GOAWAY leaves, then the connection ends.
                    if (!session_.receive({readBuffer(), r.bytes})) refused_ = true;
                    if (++reads == net::Patience::kTurnsBeforeYield) return true;
                    continue;
                case net::Io::wantRead:
                case net::Io::wantWrite:
                    return false;
                case net::Io::end:
                case net::Io::failed:
                    broken_ = true;
                    return false;
            }
        }
        return false;
    }

    // Writes what the session has to send until the transport is full; false when the
    // connection broke.
    bool writeAvailable() {
        for (;;) {
            if (pending().empty()) {
                borrowOutput();
                session_.produce(out_, kWriteBytes);
                if (out_.empty()) return true;
            }
            const std::string_view piece = pending();
            const net::IoResult r = io_.write(std::span(&piece, 1), false);
            switch (r.status) {
                case net::Io::done:
                    sent_ += r.bytes;
                    if (metrics::WireCounters* counters = session_.counters()) {
                        counters->bytesSent.add(r.bytes);
                    }
                    continue;
                case net::Io::wantRead:
                case net::Io::wantWrite:
                    writeWants_ = r.status;
                    return true;
                case net::Io::end:
                case net::Io::failed:
                    return false;
            }
        }
    }

    // After a connection error the client may still be sending: what it sends is read and
    // dropped, for a bounded time and amount, so that closing with its bytes unread does not
    // reset the connection before it has read the GOAWAY.
    runtime::Task<void> linger() {
        patience_.until = Clock::now() + kLastWordsTime;
        size_t dropped = 0;
        while (dropped < kLingerBytes) {
            const net::IoResult r = io_.read(readBuffer(), kReadBytes);
            if (r.status == net::Io::done) {
                dropped += r.bytes;
                continue;
            }
            if (r.status != net::Io::wantRead && r.status != net::Io::wantWrite) break;
            if (!co_await io_.ready(r.status, patience_.nextWaitEnd())) break;
        }
    }

    // The last bytes (a GOAWAY among them) before the connection closes.
    runtime::Task<bool> flushAll() {
        for (;;) {
            if (pending().empty()) {
                borrowOutput();
                session_.produce(out_, kWriteBytes);
                if (out_.empty()) co_return true;
            }
            const std::string_view piece = pending();
            const bool written = co_await writeAll(io_, patience_, piece);
            if (!written) co_return false;
            sent_ = out_.size();
        }
    }

    Transport& io_;
    const exchange::ConnectionSettings& settings_;
    exchange::IdleConnections& idle_;
    Http2Session session_;
    OutputBuffer out_;  // produced, not yet written from sent_ on
    size_t sent_ = 0;
    net::Io writeWants_ = net::Io::wantWrite;
    net::Patience patience_;
    bool wasIdle_ = false;
    bool broken_ = false;   // the client's stream ended or failed
    bool refused_ = false;  // a connection error: nothing more is read
};

}  // namespace

template <class Transport>
runtime::Task<void> serveHttp2(Transport& io,
                               const exchange::ConnectionSettings& settings,
                               const Http2Options& options,
                               exchange::IdleConnections& idle,
                               std::string remote) {
    const net::TransportPeer peer = io.peer();
    Http2Connection<Transport> connection(
        io,
        settings,
        options,
        idle,
        Http2Peer{std::move(remote), peer.tls, std::string(peer.certificateSubject)});
    co_await connection.run();
}

template runtime::Task<void> serveHttp2<net::PlainTransport>(net::PlainTransport&,
                                                             const exchange::ConnectionSettings&,
                                                             const Http2Options&,
                                                             exchange::IdleConnections&,
                                                             std::string);
template runtime::Task<void> serveHttp2<net::TlsTransport>(net::TlsTransport&,
                                                           const exchange::ConnectionSettings&,
                                                           const Http2Options&,
                                                           exchange::IdleConnections&,
                                                           std::string);

}  // namespace h2
