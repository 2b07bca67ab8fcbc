#include "http/wire/http_server.hpp"

#include "http/wire/connection.hpp"
#include "http/wire/event_loop.hpp"
#include "http/wire/listener.hpp"
#include "http/wire/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web {

struct HttpServer::Impl {
    ServerOptions options;
    ConnectionSettings connectionSettings;
    Listener listener;
    std::vector<std::unique_ptr<EventLoop>> loops;  // one per I/O thread
    std::vector<std::thread> threads;

    std::mutex failureMutex;
    std::condition_variable failed;
    std::optional<std::string> failure;

    Impl(Handler& handler, logging::Logger& log, ServerOptions o)
        : options(std::move(o)),
          connectionSettings{handler, log, options.timeout},
          listener(
              log,
              [this](int fd, const Endpoint& remote, size_t thread) {
                  startConnection(fd, remote, thread);
              },
              [this](std::string text) { fail(std::move(text)); }) {}

    // The threads are joined before their loops are destroyed. Suspended connections also refer to
    // their entry in idle, which the order of the members would destroy before loops; clearing
    // loops in the body avoids that. After an early return of run() there are no threads to join.
    ~Impl() {
        for (auto& loop : loops) loop->stop();
        for (auto& t : threads) t.join();
        // Suspended connections end with their loop and still count themselves out, so the
        // loops go while the listener's counters stand.
        loops.clear();
    }

    std::string run();
    void fail(std::string text);
    void startConnection(int fd, const Endpoint& remote, size_t thread);
    Task<void> serveConnection(int fd, Endpoint remote, size_t thread);
};

HttpServer::HttpServer(Handler& handler, logging::Logger& log, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, log, std::move(options))) {}

// Defined here because destroying impl_ needs the complete Impl.
HttpServer::~HttpServer() = default;

std::string HttpServer::run() {
    return impl_->run();
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    impl.fail("http: Server closed");
    std::lock_guard lock(impl.failureMutex);
    impl.listener.stop();
}

std::string HttpServer::Impl::run() {
    const OpenedListener opened = openListener(options.address, options.tcp4Only);
    if (opened.fd < 0) return opened.error;

    // Each I/O thread accepts on a duplicate of its own; this one is closed when run() returns.
    struct CloseOriginal {
        int fd;

        ~CloseOriginal() { ::close(fd); }
    } original{opened.fd};

    if (options.listening) options.listening(opened.port);
    std::unique_lock lock(failureMutex);
    if (failure) return *failure;  // stopped before it ran

    const std::vector<int> cpus = allowedCpus();
    const unsigned n =
        options.threads ? options.threads : unsigned(std::max<size_t>(1, cpus.size()));
    std::vector<EventLoop*> loopsOf;
    try {
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<EventLoop>());
            loopsOf.push_back(loops.back().get());
        }
    } catch (const std::system_error& e) {
        return "listen tcp " + options.address + ": " + e.what();
    }
    if (std::string error = listener.share(opened, loopsOf); !error.empty()) {
        return "listen tcp " + options.address + ": " + error;
    }
    // With one I/O thread per CPU, each keeps to its own: its connections stay warm in that
    // CPU's caches instead of following the thread around.
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([this, i] {
            loops[i]->spawn(listener.acceptLoop(i));
            loops[i]->run();
        });
        if (cpus.size() == n) pinToCpu(threads.back(), cpus[i]);
    }
    failed.wait(lock, [&] { return failure.has_value(); });
    return *failure;
}

void HttpServer::Impl::fail(std::string text) {
    std::lock_guard lock(failureMutex);
    if (!failure) failure = std::move(text);
    failed.notify_all();
}

void HttpServer::Impl::startConnection(int fd, const Endpoint& remote, size_t thread) {
    listener.openConnections(thread).fetch_add(1, std::memory_order_relaxed);
    try {
        loops[thread]->spawn(serveConnection(fd, remote, thread));
    } catch (const std::bad_alloc&) {
        // No frame for it: the connection never started, so it is closed here.
        ::close(fd);
        listener.openConnections(thread).fetch_sub(1, std::memory_order_relaxed);
    }
}

Task<void> HttpServer::Impl::serveConnection(int fd, Endpoint remote, size_t thread) {
    struct Count {
        std::atomic<int>& open;

        ~Count() { open.fetch_sub(1, std::memory_order_relaxed); }
    } count{listener.openConnections(thread)};

    PlainTransport io(*loops[thread], fd);
    co_await serveHttp1(io, connectionSettings, endpointText(remote));
}

}  // namespace web
