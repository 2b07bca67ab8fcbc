/*
 * Runs a set of listeners over I/O threads with one event loop each, and carries an accepted
 * connection from its first bytes to the code that serves its protocol. run() opens the sockets,
 * shares them with the loops, starts the threads and then sleeps until a failure or stop() is
 * recorded. A connection is a coroutine on the loop of the thread that accepted it; it settles on
 * FastCGI, HTTP/1 or HTTP/2 and counts itself out as it ends. The failure, the opened sockets and
 * the drain's progress are shared under failureMutex, while the draining flag and the connection
 * counts are atomics. stop() ends run(), whereas drain() closes listeners and leaves run()
 * waiting.
 */
#include "server/http_server.hpp"

#include "net/listener.hpp"
#include "net/tls_context.hpp"
#include "net/tls_transport.hpp"
#include "net/transport.hpp"
#include "protocols/exchange/connection_settings.hpp"
#include "protocols/exchange/drain.hpp"
#include "protocols/fcgi/fcgi_responder.hpp"
#include "protocols/h2/connection.hpp"
#include "protocols/http1/http1_connection.hpp"
#include "protocols/http1/response_head.hpp"
#include "runtime/event_loop.hpp"
#include "server/first_bytes.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace server {

namespace {

using namespace std::chrono_literals;

// How often a TLS listener looks for a replaced certificate pair.
constexpr auto kTlsRefreshEvery = 2s;

// Whether a plain connection opens with HTTP/2's connection preface: false as soon as its first
// bytes say otherwise, or the client ends partway; none when it goes, or says nothing before
// `until` or a drain. Each wait takes at most `eachWait` (0: no bound).
runtime::Task<std::optional<bool>> opensWithPreface(net::PlainTransport& io,
                                                    exchange::IdleConnections& idle,
                                                    runtime::EventLoop::Clock::time_point until,
                                                    std::chrono::seconds eachWait) {
    net::Patience patience;
    patience.eachWait = eachWait;
    patience.until = until;
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    char seen[kPreface.size()];
    // How many bytes the previous round saw. Peeking leaves them unread, so each round compares
    // the whole prefix again, and only a larger count is progress.
    size_t last = 0;
    for (;;) {
        const net::IoResult r = io.peek(seen, sizeof seen);
        if (r.status == net::Io::done) {
            // "GET /" differs at its second... first byte and returns false at once, while "PRI *"
            // matches the preface's first five bytes and goes on to wait for the rest.
            if (std::string_view(seen, r.bytes) != kPreface.substr(0, r.bytes)) co_return false;
            if (r.bytes == kPreface.size()) co_return true;
            // Being woken without a larger count means the client has ended. A first peek that is
            // done with zero bytes lands here too, since `last` starts at 0.
            if (r.bytes == last) co_return false;  // no more is coming
            last = r.bytes;
        } else if (r.status != net::Io::wantRead) {
            co_return std::nullopt;
        }
        auto wait = io.moreReady(patience.nextWaitEnd());
        std::optional<exchange::IdleConnections::Waiting> waiting;
        // Only a connection that has sent nothing is registered as idle, and just for this one
        // wait. Once part of the preface has come, a drain no longer treats it as waiting.
        if (last == 0) waiting.emplace(idle, io);
        if (!co_await wait) co_return std::nullopt;
    }
}

net::OpenedListener openFor(const ListenerOptions& listener, bool tcp4Only) {
    // Tested against 0 rather than for truth because 0 is a valid descriptor; -1 stands for none.
    if (listener.inherited >= 0) return net::adoptListener(listener.inherited);
    switch (listener.source) {
        case SocketSource::unixPath:
            return net::openUnixListener(listener.address);
        case SocketSource::standardInput:
            return net::openStandardInputListener();
        case SocketSource::tcp:
            break;
    }
    return net::openListener(listener.address, tcp4Only);
}

// Until a TLS listener's client has sent enough to tell plain HTTP from anything else;
// undecided when it ended, `until` passed or a wait took longer than `eachWait` first.
runtime::Task<FirstBytes> awaitFirstBytes(net::TlsTransport& io,
                                          runtime::EventLoop::Clock::time_point until,
                                          std::chrono::seconds eachWait) {
    char bytes[kFirstBytesJudged];
    size_t seen = 0;
    for (;;) {
        // The previous count goes back in so that the wait is for more than was already judged.
        // The loop cannot go on with a full buffer: at kFirstBytesJudged bytes the verdict is no
        // longer undecided.
        seen = co_await io.peek(bytes, sizeof bytes, seen, until, eachWait);
        if (seen == 0) co_return FirstBytes::undecided;
        const FirstBytes judged = judgeFirstBytes({bytes, seen});
        if (judged != FirstBytes::undecided) co_return judged;
    }
}

}  // namespace

struct HttpServer::Impl {
    // A listening socket with what its connections share.
    struct Front {
        Front(Impl& server, size_t index, const ListenerOptions& options)
            : options(options),
              connectionSettings{options.handler ? *options.handler : server.handler,
                                 server.log,
                                 server.options.timeout,
                                 server.options.metrics,
                                 options.name,
                                 server.options.headerTimeout,
                                 server.options.idleTimeout},
              listener(
                  server.log,
                  [&server, index](int fd, const net::Endpoint& remote, size_t thread) {
                      server.startConnection(fd, remote, thread, index);
                  },
                  [&server, index](std::string text) { server.fail(std::move(text), index); }) {}

        // Refers to an element of Impl::options.listeners, so that vector must not grow or be
        // replaced once the fronts are built.
        const ListenerOptions& options;
        exchange::ConnectionSettings connectionSettings;
        net::Listener listener;
        std::string localAddress;  // once open
        bool drained = false;      // its listener is closed by a drain
    };

    http::Handler& handler;
    logging::Logger& log;
    ServerOptions options;
    std::vector<std::unique_ptr<Front>> fronts;                    // one per listener, in order
    std::vector<std::unique_ptr<runtime::EventLoop>> loops;        // one per I/O thread
    std::vector<std::unique_ptr<exchange::IdleConnections>> idle;  // one per I/O thread
    std::vector<std::thread> threads;
    // Set by drain() and never cleared. Each loop's IdleConnections is built on this flag, and its
    // old value tells drain() whether an earlier call came first.
    std::atomic<bool> draining{false};

    // Under it also: the listening sockets run() opened (each I/O thread accepts on duplicates
    // of its own), and whether run() serves and a drain has begun.
    mutable std::mutex failureMutex;
    std::condition_variable failed;
    std::optional<std::string> failure;
    size_t failedFront;
    std::vector<net::OpenedListener> listening;  // closed early by a drain; socket files at the end
    bool serving = false;
    bool drainStarted = false;
    std::optional<http::ListenerName> spared;  // the listeners a drain has not closed yet

    Impl(http::Handler& h, logging::Logger& l, ServerOptions o)
        : handler(h), log(l), options(std::move(o)), failedFront(options.listeners.size()) {
        for (size_t i = 0; i < options.listeners.size(); ++i) {
            fronts.push_back(std::make_unique<Front>(*this, i, options.listeners[i]));
        }
    }

    ~Impl() {
        // The threads sit in their loops' run(), so the loops have to be stopped before the joins,
        // which would otherwise wait forever.
        for (auto& loop : loops) loop->stop();
        for (auto& t : threads) t.join();
        // Suspended connections end with their loop and still count themselves out, so the
        // loops go while the listeners' counters stand.
        loops.clear();
    }

    std::string run();
    void startDrain();
    void closeListening();
    void fail(std::string text, size_t front);
    void startConnection(int fd, const net::Endpoint& remote, size_t thread, size_t front);
    runtime::Task<void> serveConnection(base::UniqueFd socket,
                                        net::Endpoint remote,
                                        size_t thread,
                                        size_t front);
    runtime::Task<void> refreshTls(net::TlsContext& tls, runtime::EventLoop& loop);
};

std::optional<std::string> checkUnixListenPath(const std::string& path, bool bind) {
    if (!bind) return net::socketPathProblem(path);
    net::OpenedListener opened = net::openUnixListener(path);
    net::closeListener(opened);
    if (opened.error.empty()) return std::nullopt;
    return std::move(opened.error);
}

void removeSocketFiles() noexcept {
    net::removeMadeSocketFiles();
}

HttpServer::HttpServer(http::Handler& handler, logging::Logger& log, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, log, std::move(options))) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::run() {
    return impl_->run();
}

std::optional<std::string> HttpServer::refusal() const {
    // Reports the first problem in listener order. Handed-over sockets are skipped because their
    // source is ignored, and TCP listeners have no check here: their errors come out of run().
    for (const auto& front : impl_->fronts) {
        const ListenerOptions& listener = front->options;
        if (listener.inherited >= 0) continue;
        if (listener.source == SocketSource::unixPath) {
            if (std::optional<std::string> problem = net::socketPathProblem(listener.address)) {
                return std::move(*problem);
            }
        } else if (listener.source == SocketSource::standardInput) {
            if (const std::optional<std::string> problem =
                    net::listeningSocketProblem(STDIN_FILENO)) {
                return "standard input is not a listening socket: " + *problem;
            }
        }
    }
    return std::nullopt;
}

size_t HttpServer::failedListener() const {
    std::lock_guard lock(impl_->failureMutex);
    return impl_->failedFront;
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    // Called before the lock below, since fail() takes the same non-recursive mutex. The index one
    // past the last listener says that none of them failed, and the recorded failure makes a run()
    // that starts later return early.
    impl.fail("http: Server closed", impl.fronts.size());
    std::lock_guard lock(impl.failureMutex);
    for (auto& front : impl.fronts) front->listener.stop();
}

void HttpServer::drain(std::optional<http::ListenerName> spared) {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.failureMutex);
    // A second drain spares nothing.
    impl.spared = impl.draining.exchange(true, std::memory_order_relaxed) ? std::nullopt : spared;
    // Before serving, only the flag and the spared name are kept. run() looks at the flag under
    // this mutex right after setting `serving`, so a drain is not lost whichever comes first.
    if (impl.serving) impl.startDrain();
}

size_t HttpServer::openConnections(std::optional<http::ListenerName> except) const {
    std::lock_guard lock(impl_->failureMutex);
    size_t open = 0;
    if (!impl_->serving) return open;
    for (auto& front : impl_->fronts) {
        if (except && front->options.name == *except) continue;
        for (size_t thread = 0; thread < impl_->loops.size(); ++thread) {
            // The counters change while they are summed, so the total is a momentary figure and
            // not a consistent snapshot.
            open += size_t(front->listener.openConnections(thread).load(std::memory_order_relaxed));
        }
    }
    return open;
}

bool HttpServer::accepting(std::optional<http::ListenerName> except) const {
    std::lock_guard lock(impl_->failureMutex);
    if (!impl_->serving) return false;
    return std::any_of(impl_->fronts.begin(), impl_->fronts.end(), [&](const auto& front) {
        return !(except && front->options.name == *except) && front->listener.accepting();
    });
}

std::vector<int> HttpServer::listeningSockets() const {
    std::lock_guard lock(impl_->failureMutex);
    std::vector<int> fds;
    for (const net::OpenedListener& opened : impl_->listening) fds.push_back(opened.fd.fd());
    // Pads for listeners not opened yet: with two of three open, the result is two descriptors and
    // then -1.
    fds.resize(impl_->fronts.size(), -1);
    return fds;
}

// Under failureMutex, once serving.
void HttpServer::Impl::startDrain() {
    // This may run twice. With listeners A and B and B's name spared, the first call stops A; a
    // second, sparing nothing, finds A drained and stops B. `drainStarted` keeps the sweeps from
    // being spawned again.
    for (size_t i = 0; i < fronts.size(); ++i) {
        if (fronts[i]->drained || (spared && fronts[i]->options.name == *spared)) continue;
        fronts[i]->drained = true;
        fronts[i]->listener.stop();
        // A socket goes on listening in the kernel while any duplicate of it is open, so run()'s
        // own descriptor has to go along with those the I/O threads accept on.
        if (i < listening.size()) listening[i].fd.reset();
    }
    if (drainStarted) return;
    drainStarted = true;
    for (size_t i = 0; i < loops.size(); ++i) {
        // Posted so that the sweep is spawned on the loop's own thread, where the connections
        // registered in idle[i] run.
        loops[i]->post([this, i] { loops[i]->spawn(idle[i]->sweep(*loops[i])); });
    }
}

// Under failureMutex.
void HttpServer::Impl::closeListening() {
    for (net::OpenedListener& opened : listening) opened.fd.reset();
}

std::string HttpServer::Impl::run() {
    // Those still open are closed when run() returns, and the socket files made go with them.
    struct CloseListening {
        Impl& impl;

        // run() declares `closing` before its `lock`, so on return the lock is released first. In
        // the opposite order this destructor would wait for a mutex its own thread holds.
        ~CloseListening() {
            std::lock_guard lock(impl.failureMutex);
            for (net::OpenedListener& opened : impl.listening) closeListener(opened);
        }
    } closing{*this};

    for (size_t i = 0; i < fronts.size(); ++i) {
        const ListenerOptions& listener = fronts[i]->options;
        net::OpenedListener opened = openFor(listener, options.tcp4Only);
        // Copied out before `opened` is moved into `listening`, which other threads may read as
        // soon as the mutex is free.
        std::string localAddress = opened.localAddress;
        const uint16_t port = opened.port;
        {
            std::lock_guard lock(failureMutex);
            listening.push_back(std::move(opened));
            if (!listening[i].fd) {
                failedFront = i;
                // The handed-over sockets not reached yet are closed too.
                for (size_t j = i + 1; j < fronts.size(); ++j) {
                    // If listener 1 of 0 to 2 fails, listener 2 gets an entry owning its inherited
                    // descriptor, or -1 when it has none, and CloseListening then closes it with
                    // the others.
                    listening.emplace_back().fd.reset(fronts[j]->options.inherited);
                }
                return listening[i].error;
            }
        }
        fronts[i]->localAddress = std::move(localAddress);
        // Runs with the mutex released, so the callback may call methods of the server that lock
        // it, stop() among them.
        if (listener.listening) listener.listening(port);
    }
    // Held until failed.wait() lets it go, so stop(), drain() and the queries see the loops and
    // threads either not begun or complete. It is also held during options.serving, which is why
    // that callback would deadlock on calling stop() or drain().
    std::unique_lock lock(failureMutex);
    if (failure) return *failure;  // stopped before it ran

    const std::vector<int> cpus = net::allowedCpus();
    const unsigned n =
        options.threads ? options.threads : unsigned(std::max<size_t>(1, cpus.size()));
    std::vector<runtime::EventLoop*> loopsOf;
    try {
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<runtime::EventLoop>());
            loopsOf.push_back(loops.back().get());
            idle.push_back(std::make_unique<exchange::IdleConnections>(draining));
        }
    } catch (const std::system_error& e) {
        return "listen tcp " + fronts.front()->options.address + ": " + e.what();
    }
    for (size_t i = 0; i < fronts.size(); ++i) {
        if (const int error = fronts[i]->listener.share(listening[i], loopsOf)) {
            // Set directly because the mutex is already held here; fail() would lock it a second
            // time.
            failedFront = i;
            return "listen tcp " + fronts[i]->options.address + ": dup: " + std::strerror(error);
        }
    }
    // Every listening socket takes connections from here on; they wait in its backlog until the
    // accepting tasks run.
    if (options.serving) {
        std::vector<int> fds;
        for (const net::OpenedListener& opened : listening) fds.push_back(opened.fd.fd());
        options.serving(fds);
    }
    // With one I/O thread per CPU, each keeps to its own: its connections stay warm in that
    // CPU's caches instead of following the thread around.
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([this, i] {
            // Read without the mutex: the fronts and loops vectors stay as they are until the
            // threads have been joined. Each thread accepts for each listener, but only thread 0
            // refreshes certificates, so a listener's pair is looked at once per interval and not
            // once per thread.
            for (auto& front : fronts) {
                loops[i]->spawn(front->listener.acceptLoop(i));
                if (i == 0 && front->options.tls) {
                    loops[i]->spawn(refreshTls(*front->options.tls, *loops[i]));
                }
            }
            loops[i]->run();
        });
        // With 8 allowed CPUs and 8 threads, thread 3 is pinned to cpus[3]; with 4 threads none is
        // pinned. An empty CPU list gives one thread and no pinning.
        if (cpus.size() == n) net::pinToCpu(threads.back(), cpus[i]);
    }
    serving = true;
    if (draining.load(std::memory_order_relaxed)) startDrain();
    failed.wait(lock, [&] { return failure.has_value(); });
    return *failure;
}

void HttpServer::Impl::fail(std::string text, size_t front) {
    std::lock_guard lock(failureMutex);
    // The first failure is the one run() returns. A later one, such as stop() after a listener
    // broke, changes neither the text nor the index.
    if (!failure) {
        failure = std::move(text);
        failedFront = front;
    }
    failed.notify_all();
}

void HttpServer::Impl::startConnection(int fd,
                                       const net::Endpoint& remote,
                                       size_t thread,
                                       size_t front) {
    std::atomic<int>& open = fronts[front]->listener.openConnections(thread);
    // Counted before the spawn, because serveConnection takes the one off when it ends, and a
    // short connection could otherwise bring the counter below zero. If its frame cannot be
    // allocated, no Count exists to do that, so the catch does.
    open.fetch_add(1, std::memory_order_relaxed);
    try {
        // Without a frame for it, the connection never starts: the socket closes here.
        loops[thread]->spawn(serveConnection(base::UniqueFd(fd), remote, thread, front));
    } catch (const std::bad_alloc&) {
        open.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The socket and the remote endpoint are taken by value because the coroutine outlives
// startConnection()'s arguments once it suspends.
runtime::Task<void> HttpServer::Impl::serveConnection(base::UniqueFd socket,
                                                      net::Endpoint remote,
                                                      size_t thread,
                                                      size_t front) {
    // Declared ahead of the transports, so it is destroyed after them: the connection stops
    // counting as open only when its transport is gone. Being a destructor, it covers each
    // co_return and also a frame destroyed while suspended.
    struct Count {
        std::atomic<int>& open;
        metrics::WireCounters* counters;

        ~Count() {
            open.fetch_sub(1, std::memory_order_relaxed);
            if (counters) counters->connectionsClosed.add();
        }
    } count{
        fronts[front]->listener.openConnections(thread),
        options.metrics ? &options.metrics->local().wire(fronts[front]->options.name) : nullptr};

    if (count.counters) count.counters->connectionsAccepted.add();

    const exchange::ConnectionSettings& settings = fronts[front]->connectionSettings;
    // Decided first, so a FastCGI listener's `tls` and `h2c` settings are not consulted.
    if (fronts[front]->options.protocol == Protocol::fastCgi) {
        net::PlainTransport io(*loops[thread], std::move(socket));
        // A web server on a Unix-domain socket has no address: the socket's path names it.
        // (Named before the co_await: GCC 12 mishandles a conditional's temporary there.)
        std::string peer = remote.port() ? net::endpointText(remote) : fronts[front]->localAddress;
        co_await fcgi::serveFastCgi(io, settings, *idle[thread], std::move(peer));
        co_return;
    }
    net::TlsContext* tls = fronts[front]->options.tls;
    const ListenerOptions& listener = fronts[front]->options;
    if (!tls) {
        net::PlainTransport io(*loops[thread], std::move(socket));
        if (listener.h2c) {
            const std::optional<bool> http2 = co_await opensWithPreface(
                io,
                *idle[thread],
                exchange::ConnectionSettings::deadlineAfter(options.headerTimeout),
                options.timeout);
            // No verdict closes the connection without an answer, while false falls through to
            // HTTP/1. The bytes were only peeked at, so either protocol still reads them from the
            // start.
            if (!http2) co_return;
            if (*http2) {
                co_await serveHttp2(
                    io, settings, listener.http2, *idle[thread], net::endpointText(remote));
                co_return;
            }
        }
        co_await http1::serveHttp1(io, settings, *idle[thread], net::endpointText(remote));
        co_return;
    }
    net::TlsTransport io(*loops[thread], std::move(socket), *tls);
    // One deadline covers both the first bytes and the handshake: with a headerTimeout of 60
    // seconds, a client that takes 20 to send anything has 40 left to finish the handshake.
    const auto until = exchange::ConnectionSettings::deadlineAfter(options.headerTimeout);
    switch (co_await awaitFirstBytes(io, until, options.timeout)) {
        case FirstBytes::other:
            break;
        // A client that sent "GET / HTTP/1.1" here expects plain HTTP, so the refusal goes out
        // unencrypted, before any handshake, and the connection ends.
        case FirstBytes::requestLine: {
            std::string answer;
            http1::appendRefusal(answer, 400, "this port speaks HTTPS.\r\n");
            io.sendPlain(answer);
            co_return;
        }
        case FirstBytes::undecided:
            co_return;
    }
    if (!co_await io.handshake(until, options.timeout)) co_return;
    // Any other outcome of ALPN, including a client that did not offer it, is served as HTTP/1.
    if (io.applicationProtocol() == "h2") {
        co_await serveHttp2(io, settings, listener.http2, *idle[thread], net::endpointText(remote));
        co_return;
    }
    co_await http1::serveHttp1(io, settings, *idle[thread], net::endpointText(remote));
}

runtime::Task<void> HttpServer::Impl::refreshTls(net::TlsContext& tls, runtime::EventLoop& loop) {
    // The loop has no exit: the task ends when its event loop is destroyed. `tls` is a reference
    // used after each sleep, so the context must outlive the server.
    for (;;) {
        co_await loop.sleepFor(kTlsRefreshEvery);
        tls.refresh(std::chrono::system_clock::now());
    }
}

}  // namespace server
