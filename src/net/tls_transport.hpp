#pragma once

#include "base/unique_fd.hpp"
#include "net/tls_context.hpp"
#include "net/transport.hpp"
#include "runtime/event_loop.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace net {

// A connection's bytes over TLS: OpenSSL's records over the same kind of non-blocking socket
// and watch as the plain transport, whose socket calls OpenSSL makes through the watch, so the
// watch keeps knowing when a direction ran dry. Offers the members of PlainTransport.
class TlsTransport {
public:
    using Clock = runtime::EventLoop::Clock;

    // Takes over the connected, non-blocking socket; the connection's TLS state is made by
    // `tls` when the handshake begins, so a client that sends nothing costs none.
    TlsTransport(runtime::EventLoop& loop, base::UniqueFd socket, const TlsContext& tls);
    ~TlsTransport();
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // Before the handshake: once the client has sent more than `seen` bytes, up to `size` of
    // them, left in the socket for the handshake to read. 0 when the client ended or failed, or
    // `until` passed first, or a wait took longer than `eachWait` (0: no bound of its own).
    runtime::Task<size_t> peek(char* into,
                               size_t size,
                               size_t seen,
                               Clock::time_point until,
                               std::chrono::seconds eachWait);

    // The server's side of the handshake: false when it failed, there was no memory for the TLS
    // state, or `until` passed first, or a wait took longer than `eachWait` (0: no bound of its
    // own).
    runtime::Task<bool> handshake(Clock::time_point until, std::chrono::seconds eachWait);

    // The protocol ALPN chose in the handshake ("h2", "http/1.1"); empty when none was.
    std::string_view applicationProtocol() const;

    // Bytes outside TLS, then the FIN: for a client that never spoke TLS.
    void sendPlain(std::string_view bytes);

    IoResult read(char* into, size_t size);
    // The pieces in order; small ones leave together in one record.
    IoResult write(std::span<const std::string_view> pieces, bool more);
    // Records of the file region, a burst of them read at once into a buffer of the thread's.
    IoResult sendFile(int file, uint64_t offset, uint64_t count);

    runtime::EventLoop::Watch::Wait ready(Io want, Clock::time_point until) {
        return want == Io::wantWrite ? watch_.writeReady(until) : watch_.readReady(until);
    }

    void cancelWait() { watch_.cancel(); }

    // Until either direction is ready: for a protocol that reads while a write waits.
    runtime::EventLoop::Watch::Wait readyEither(Clock::time_point until) {
        return watch_.eitherReady(until);
    }

    // A close_notify, then the FIN once what is queued has left.
    void shutdown();

    void expectLargeWrites() {}

    runtime::EventLoop& loop() const { return watch_.loop(); }

    // The client certificate's subject when the handshake verified one.
    TransportPeer peer() const { return {true, peerSubject_}; }

private:
    IoResult outcome(int result, size_t bytes);

    base::UniqueFd socket_;
    runtime::EventLoop::Watch watch_;  // leaves the poller before the socket closes
    SSL* ssl_ = nullptr;
    const TlsContext& tls_;
    std::string peerSubject_;
};

static_assert(Transport<TlsTransport>);

}  // namespace net
