#pragma once

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "protocols/h2/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class TlsContext;
}  // namespace net

namespace server {

// What a listener's connections speak.
enum class Protocol : uint8_t {
    http1,
    fastCgi,  // the responder role for a web server in front
};

// Where a listener's socket comes from.
enum class SocketSource : uint8_t {
    tcp,            // opened on `address`
    unixPath,       // a Unix-domain socket made at the path `address`
    standardInput,  // descriptor 0, listening already (a process manager handed it over);
                    // `address` is what failure texts call it
};

// One listening socket of the server.
struct ListenerOptions {
    std::string address;  // "host:port", ":port", "[v6]:port"; empty: all interfaces, port 80
    http::Handler* handler = nullptr;  // for its requests; null: the server's own
    net::TlsContext* tls =
        nullptr;  // set: its connections speak TLS (HTTP/2 where ALPN chose "h2")
    http::ListenerName name = http::ListenerName::http;  // what its traffic is counted as
    Protocol protocol = Protocol::http1;
    SocketSource source = SocketSource::tcp;
    // A plain HTTP listener's connection that opens with HTTP/2's preface speaks HTTP/2 (prior
    // knowledge, RFC 9113 section 3.3).
    bool h2c = false;
    h2::Http2Options http2;  // the limits of its HTTP/2 connections
    // Called by run() once this listener is open, before serving, with the port it is bound to
    // (the one the system chose for port 0).
    std::function<void(uint16_t port)> listening;
    // A listening socket handed over by the process before this one: served as it is, whatever
    // `address` says, instead of opening one. run() closes it as it closes those it opens.
    int inherited = -1;
};

struct ServerOptions {
    std::vector<ListenerOptions> listeners;  // opened in this order, served by every I/O thread
    bool tcp4Only = false;
    // The most each wait for a client to send or to take more may take, those of a TLS
    // handshake included; 0: no bound.
    std::chrono::seconds timeout{0};
    // Whatever `timeout` says: from a connection's start, the TLS handshake on a TLS listener,
    // its first byte included, must end within it, and so must the first request's head; a
    // later request's head, from its first byte; 0: no bound.
    std::chrono::seconds headerTimeout{60};
    // Whatever `timeout` says: a kept-alive connection waiting for its next request is closed
    // after it; 0: no bound.
    std::chrono::seconds idleTimeout{75};
    unsigned threads = 0;                 // I/O threads; 0: the CPUs this process may run on
    metrics::Metrics* metrics = nullptr;  // counts every listener's traffic when set
    // Called by run() once every listener is open, before any of them is served, with their
    // listening sockets in the listeners' order; it must not call stop() or drain().
    std::function<void(const std::vector<int>& listening)> serving;
};

// The text run() would fail with while opening a Unix-domain socket at `path`, or none when it
// would open; with `bind` the socket file is made and removed again.
std::optional<std::string> checkUnixListenPath(const std::string& path, bool bind);

// Removes the Unix-domain socket files the listeners made, for a process ended by a signal
// before serving could end: async-signal-safe.
void removeSocketFiles() noexcept;

class HttpServer {
public:
    HttpServer(http::Handler& handler, logging::Logger& log, ServerOptions options);
    ~HttpServer();

    // Before run(): why a listener can never be served: a file that is not a socket where a
    // Unix-domain socket is to be made, a standard input that is not a listening socket.
    // None when every listener may be tried.
    std::optional<std::string> refusal() const;

    // Opens the listeners and serves on the calling thread until listening or serving fails,
    // or stop() is called; returns the error's text.
    std::string run();

    // After run(): the index of the listener whose failure ended it; the number of listeners
    // when none did (stop(), or a failure of the server as a whole).
    size_t failedListener() const;

    // Closes the listeners, so run() returns; connections still open end with the server.
    // Callable from any thread, also before run().
    void stop();

    // Closes the listeners and lets the connections finish while run() goes on: each ends after
    // the answer it is giving (with "Connection: close"), and one waiting idle for its next
    // request ends at once, or once it has waited IdleConnections::kGrace. Callable from any
    // thread, also before run(), which then drains as soon as it serves. With `spared`, the
    // listeners of that name keep taking connections (the monitoring one, which tells a load
    // balancer about the drain); a second drain() closes them too.
    void drain(std::optional<http::ListenerName> spared = std::nullopt);

    // Connections open now, on every listener, or on every one but those named `except`.
    size_t openConnections(std::optional<http::ListenerName> except = std::nullopt) const;

    // Whether a listener, of every one or every one but those named `except`, may still take a
    // connection: its accepting tasks have not all ended since drain() closed it.
    bool accepting(std::optional<http::ListenerName> except = std::nullopt) const;

    // The listening sockets, one per listener in order (-1 for one not open), until drain() or
    // the end of run() closes them: what a process that takes over from this one inherits.
    std::vector<int> listeningSockets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace server
