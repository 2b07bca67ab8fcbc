#include "http/wire/http_server.hpp"

#include "base/throw_trace.hpp"
#include "http/path.hpp"
#include "http/wire/event_loop.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sched.h>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <vector>

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Acceptor = tcp::acceptor;  // only to open the listener
using Clock = EventLoop::Clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// Requests served back to back by one connection, or connections accepted back to back, before
// the thread turns to its other work.
constexpr unsigned kRequestsBeforeYield = 16;

// A body that is read and thrown away: unread request bodies before the next request.
struct DiscardBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}

        void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            return net::buffer_size(buffers);
        }

        void finish(beast::error_code& ec) { ec = {}; }
    };
};

// Storage for the fields of one request head, inside the connection: the parser of each
// request allocates from it and the next request starts it over. A head that outgrows it
// falls back to the heap.
class HeadArena {
public:
    void* allocate(size_t bytes) {
        bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (sizeof storage_ - used_ < bytes) return ::operator new(bytes);
        void* p = storage_ + used_;
        used_ += bytes;
        return p;
    }

    void deallocate(void* p) {
        auto* b = static_cast<unsigned char*>(p);
        if (b < storage_ || b >= storage_ + sizeof storage_) ::operator delete(p);
    }

    // Only once no parser holds anything from it.
    void startOver() { used_ = 0; }

private:
    alignas(std::max_align_t) unsigned char storage_[1024];
    size_t used_ = 0;
};

template <class T>
class HeadAllocator {
public:
    using value_type = T;

    explicit HeadAllocator(HeadArena& arena) : arena_(&arena) {}

    template <class U>
    HeadAllocator(const HeadAllocator<U>& other) : arena_(other.arena()) {}

    T* allocate(size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T))); }

    void deallocate(T* p, size_t) { arena_->deallocate(p); }

    HeadArena* arena() const { return arena_; }

    template <class U>
    bool operator==(const HeadAllocator<U>& other) const {
        return arena_ == other.arena();
    }

private:
    HeadArena* arena_;
};

using HeadFields = http::basic_fields<HeadAllocator<char>>;
template <class Body>
using RequestParser = http::request_parser<Body, HeadAllocator<char>>;

// Contexts of this thread's requests in flight; idle connections hold none.
class ContextPool {
public:
    struct Release {
        void operator()(Context* ctx) const { pool().give(ctx); }
    };

    using Lease = std::unique_ptr<Context, Release>;

    static ContextPool& pool() {
        thread_local ContextPool p;
        return p;
    }

    Lease take() {
        if (free_.empty()) return Lease(new Context());
        Context* ctx = free_.back().release();
        free_.pop_back();
        return Lease(ctx);
    }

private:
    static constexpr size_t kKept = 256;

    void give(Context* ctx) {
        if (free_.size() >= kKept) {
            delete ctx;
            return;
        }
        ctx->reset();
        free_.emplace_back(ctx);
    }

    std::vector<std::unique_ptr<Context>> free_;
};

// A fixed send buffer (the kernel doubles it) lets a cached file or the first stretch of a
// large one leave in one call instead of waiting for the autotuned buffer to grow: on
// loopback this took the 90 KiB file from 64k to 100k answers/s and the 1 MiB one from 10k to
// 18k. It bounds a connection to about 512 KiB in flight, ample for the networks a service
// front sits on; memory is taken only by bytes actually queued. Smaller answers leave in one
// call anyway, so a connection that never sends a large one is spared the system call.
constexpr int kSendBufferBytes = 256 * 1024;
constexpr size_t kLargeBodyBytes = 32 * 1024;

// A body up to this size is copied behind the head, so the answer is one buffer.
constexpr size_t kInlineBodyBytes = 512;

// Bodies above this are written to a temporary file as they arrive rather than held in memory.
constexpr uint64_t kSpoolAbove = 1 << 20;

// An unnamed temporary file on disk: TMPDIR, else /var/tmp, else /tmp.
int openSpoolFile() {
    const char* dirs[] = {std::getenv("TMPDIR"), "/var/tmp", "/tmp"};
    for (const char* dir : dirs) {
        if (!dir || !*dir) continue;
        int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    return -1;
}

// A body written, as it is read, to the temporary file set in its value beforehand.
struct SpoolBody {
    struct value_type {
        int fd = -1;
        uint64_t size = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        size_t put(const Buffers& buffers, beast::error_code& ec) {
            size_t taken = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                const char* p = static_cast<const char*>(b.data());
                size_t left = b.size();
                while (left > 0) {
                    ssize_t n = ::write(body_.fd, p, left);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ec = beast::error_code(errno ? errno : EIO, beast::system_category());
                        return taken;
                    }
                    p += n;
                    left -= size_t(n);
                    taken += size_t(n);
                }
            }
            body_.size += taken;
            ec = {};
            return taken;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

beast::error_code lastError() {
    return beast::error_code(errno, beast::system_category());
}

// One connection's socket in its thread's poller, and the time by which what it waits for
// must be ready.
struct Link {
    Link(EventLoop& loop, int fd) : socket(fd), watch(loop, fd) {}

    base::UniqueFd socket;  // non-blocking: a call is tried before any wait
    EventLoop::Watch watch;
    Clock::time_point deadline = Clock::time_point::max();
    bool waited = false;  // since the connection last gave its thread to the others
    bool largeSendBuffer = false;

    int fd() const { return socket.fd(); }
};

// After a write said EAGAIN: until the socket has room again, false when the deadline passed
// first.
Task<bool> waitWritable(Link& link) {
    link.watch.writable = false;
    link.waited = true;
    co_return co_await link.watch.writeReady(link.deadline);
}

// Reads into the parser until `done` holds for it. Bytes already buffered are parsed first;
// the socket is read only once the poller said it has bytes since it last ran dry, so an
// idle connection costs no failed read.
template <class Parser, class Done>
Task<beast::error_code> readUntil(Link& link,
                                  beast::flat_buffer& buffer,
                                  Parser& parser,
                                  Done done) {
    unsigned readsInARow = 0;
    for (;;) {
        if (done(parser)) co_return beast::error_code();
        if (buffer.size() > 0) {
            beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (!ec) continue;
            if (ec != http::error::need_more) co_return ec;
        }
        const size_t room = beast::read_size(buffer, 65536);
        if (room == 0) co_return http::error::buffer_overflow;
        if (!link.watch.readable) {
            link.waited = true;
            readsInARow = 0;
            if (!co_await link.watch.readReady(link.deadline)) {
                co_return beast::error_code(ETIMEDOUT, beast::system_category());
            }
        } else if (++readsInARow > kRequestsBeforeYield) {
            // A body that keeps arriving must not keep the thread from its other connections.
            link.waited = true;
            readsInARow = 0;
            co_await link.watch.loop().yield();
        }
        const auto space = buffer.prepare(room);
        const ssize_t n = ::recv(link.fd(), space.data(), space.size(), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                link.watch.readable = false;
                continue;
            }
            if (errno == EINTR) continue;
            co_return lastError();
        }
        if (n == 0) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            beast::error_code eofEc;
            parser.put_eof(eofEc);
            co_return eofEc;
        }
        if (size_t(n) < space.size()) link.watch.readShort();
        buffer.commit(size_t(n));
    }
}

template <class Parser>
Task<beast::error_code> readHead(Link& link, beast::flat_buffer& buffer, Parser& parser) {
    return readUntil(link, buffer, parser, [](const Parser& p) { return p.is_header_done(); });
}

template <class Parser>
Task<beast::error_code> readWhole(Link& link, beast::flat_buffer& buffer, Parser& parser) {
    return readUntil(link, buffer, parser, [](const Parser& p) { return p.is_done(); });
}

// Writes both pieces whole: false when the peer is gone or the deadline passed. With `last`
// the bytes stay queued for the shutdown that follows, so its FIN leaves in the same segment.
Task<bool> writeAll(Link& link,
                    std::string_view first,
                    std::string_view second = {},
                    bool last = false) {
    const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
    const size_t total = first.size() + second.size();
    size_t done = 0;
    while (done < total) {
        ssize_t n;
        if (done < first.size() && !second.empty()) {
            iovec both[2] = {{const_cast<char*>(first.data() + done), first.size() - done},
                             {const_cast<char*>(second.data()), second.size()}};
            msghdr message{};
            message.msg_iov = both;
            message.msg_iovlen = 2;
            n = ::sendmsg(link.fd(), &message, flags);
        } else {
            // One piece goes with send(2), cheaper than sendmsg(2).
            const std::string_view rest =
                done < first.size() ? first.substr(done) : second.substr(done - first.size());
            n = ::send(link.fd(), rest.data(), rest.size(), flags);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            if (!co_await waitWritable(link)) co_return false;
            continue;
        }
        done += size_t(n);
    }
    co_return true;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "status code";
    }
}

bool bodyAllowed(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

// The Date header's value, formatted at most once per second per thread.
std::string_view httpDate() {
    thread_local time_t cachedSecond = 0;
    thread_local char text[40];
    thread_local size_t length = 0;
    time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm gmt;
        ::gmtime_r(&now, &gmt);
        length = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        cachedSecond = now;
    }
    return {text, length};
}

// Header values never carry a line break onto the wire.
void appendHeaderText(std::string& out, std::string_view text) {
    for (char c : text) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

void appendNumber(std::string& out, uint64_t n) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, size_t(end - p));
}

// The response head: status line, the handler's headers, framing, Date, connection.
void composeHead(
    std::string& out, const Response& response, bool keepAlive, bool http10, bool withLength) {
    const int status = response.statusOrOk();
    out.clear();
    out.append("HTTP/1.1 ");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
    bool hasLength = false;
    for (const auto& f : response.headers.fields()) {
        if (base::iequals(f.name, "Content-Length")) {
            if (!bodyAllowed(status)) continue;
            hasLength = true;
        }
        if (base::iequals(f.name, "Connection") || base::iequals(f.name, "Date") ||
            base::iequals(f.name, "Transfer-Encoding")) {
            continue;
        }
        appendHeaderText(out, f.name);
        out.append(": ");
        appendHeaderText(out, f.value);
        out.append("\r\n");
    }
    if (withLength && !hasLength && bodyAllowed(status)) {
        out.append("Content-Length: ");
        appendNumber(out, response.bodySize());
        out.append("\r\n");
    }
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
    if (!keepAlive) {
        out.append("Connection: close\r\n");
    } else if (http10) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
}

std::string hostOf(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    return addr.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
    std::string host = hostOf(ep);
    std::string out;
    if (host.find(':') != std::string::npos) {
        out = "[" + host + "]";
    } else {
        out = host;
    }
    out.push_back(':');
    out.append(std::to_string(ep.port()));
    return out;
}

// Splits the request target into the path and the query text; an absolute-form target
// gives its path, an authority-form or asterisk target an empty path.
void splitTarget(std::string_view target,
                 std::string_view& path,
                 std::string_view& query,
                 std::string_view& authority) {
    if (!target.empty() && target.front() != '/') {
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) {
            path = {};
            query = {};
            return;
        }
        target.remove_prefix(scheme + 3);
        size_t slash = target.find_first_of("/?");
        authority = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    size_t q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string lowerErrorText(const beast::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// The connection was dropped, or its network failed, while it waited in the queue: the next
// one may be fine (accept(2) asks for these to be retried like EAGAIN).
bool connectionGoneBeforeAccept(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool temporaryAcceptError(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == net::error::connection_reset ||
           ec.value() == ENFILE;
}

// The CPUs this process may run on; none when they cannot be read.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

void pinToCpu(std::thread& thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
}

}  // namespace

struct HttpServer::Impl {
    Handler& handler;
    logging::Logger& log;
    ServerOptions options;

    // One I/O thread's handle of the listening socket, touched only on that thread.
    struct Listener {
        explicit Listener(int fd) : socket(fd) {}

        base::UniqueFd socket;
        EventLoop::Watch* watch = nullptr;    // while the accepting task waits on it
        EventLoop::Sleep* backOff = nullptr;  // while it waits after an accept error
        bool closed = false;
    };

    net::io_context setupContext{1};  // name resolution while opening the listener
    std::string localAddress;         // of the listener, for its failure line
    // Open connections per I/O thread: a thread that accepts more than its share hands the
    // new connection to the least busy one. They outlive the loops, whose tasks count out.
    std::unique_ptr<std::atomic<int>[]> connections;
    std::vector<std::unique_ptr<EventLoop>> loops;  // one per I/O thread
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::thread> threads;

    std::mutex failureMutex;
    std::condition_variable failed;
    std::optional<std::string> failure;

    Impl(Handler& h, logging::Logger& l, ServerOptions o)
        : handler(h), log(l), options(std::move(o)) {}

    ~Impl() {
        for (auto& loop : loops) loop->stop();
        for (auto& t : threads) t.join();
        // Suspended connections end with their loop and still count themselves out, so the
        // loops go while the counters stand.
        loops.clear();
        listeners.clear();
    }

    std::string run();
    bool openAcceptor(Acceptor& acceptor, std::string& error);
    Task<void> acceptLoop(size_t thread);
    size_t leastBusyThread() const;
    void fail(std::string text);
    void startConnection(int fd, const tcp::endpoint& remote, size_t thread);
    Task<void> serveConnection(int fd, tcp::endpoint remote, size_t thread);
    Task<bool> writeResponse(
        Link& link, std::string& head, const Response& response, bool sendBody, bool last);
    Clock::time_point deadlineFromNow() const;
};

HttpServer::HttpServer(Handler& handler, logging::Logger& log, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, log, std::move(options))) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::run() {
    return impl_->run();
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    impl.fail("http: Server closed");
    std::lock_guard lock(impl.failureMutex);
    // A loop whose listener could not be made has nothing to close.
    for (size_t i = 0; i < impl.listeners.size(); ++i) {
        impl.loops[i]->post([listener = impl.listeners[i].get()] {
            listener->closed = true;
            if (listener->watch) listener->watch->cancel();
            if (listener->backOff) listener->backOff->cancel();
        });
    }
}

bool HttpServer::Impl::openAcceptor(Acceptor& acceptor, std::string& error) {
    std::string_view address = options.address;
    std::string host;
    std::string port = "80";
    if (!address.empty()) {
        size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            error = "listen tcp " + std::string(address) + ": address " + std::string(address) +
                    ": missing port in address";
            return false;
        }
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    const std::string shown = options.address.empty() ? ":80" : options.address;
    auto fail = [&](std::string_view op, const beast::error_code& ec) {
        error = "listen tcp" + std::string(options.tcp4Only ? "4 " : " ") + shown + ": " +
                std::string(op) + lowerErrorText(ec);
        return false;
    };

    beast::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        unsigned long portNumber = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || portNumber > 65535) {
                error = "listen tcp " + shown + ": unknown port";
                return false;
            }
            portNumber = portNumber * 10 + unsigned(c - '0');
        }
        if (portNumber > 65535) {
            error = "listen tcp " + shown + ": invalid port";
            return false;
        }
        endpoint = tcp::endpoint(options.tcp4Only ? tcp::v4() : tcp::v6(), uint16_t(portNumber));
    } else {
        tcp::resolver resolver(setupContext);
        auto results = options.tcp4Only
                           ? resolver.resolve(tcp::v4(), host, port, tcp::resolver::passive, ec)
                           : resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (ec || results.empty()) return fail("", ec ? ec : net::error::host_not_found);
        endpoint = results.begin()->endpoint();
    }

    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty() && !options.tcp4Only) {
        // No IPv6 on this machine: all interfaces means all IPv4 interfaces.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail("socket: ", ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
        acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind: ", ec);
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: ", ec);
    return true;
}

std::string HttpServer::Impl::run() {
    Acceptor listener(setupContext);
    std::string error;
    if (!openAcceptor(listener, error)) return error;
    std::unique_lock lock(failureMutex);
    if (failure) return *failure;  // stopped before it ran

    // Every I/O thread accepts on its own handle of the one listening socket, so a new
    // connection is served where it was accepted, with no hand-off between threads.
    const std::vector<int> cpus = allowedCpus();
    const unsigned n =
        options.threads ? options.threads : unsigned(std::max<size_t>(1, cpus.size()));
    beast::error_code ignored;
    localAddress = endpointText(listener.local_endpoint(ignored));
    listener.non_blocking(true, ignored);
    connections = std::make_unique<std::atomic<int>[]>(n);
    try {
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<EventLoop>());
            const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return "listen tcp " + options.address + ": dup: " + std::strerror(errno);
            listeners.push_back(std::make_unique<Listener>(fd));
        }
    } catch (const std::system_error& e) {
        return "listen tcp " + options.address + ": " + e.what();
    }
    // With one I/O thread per CPU, each keeps to its own: its connections stay warm in that
    // CPU's caches instead of following the thread around.
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([this, i] {
            loops[i]->spawn(acceptLoop(i));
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

size_t HttpServer::Impl::leastBusyThread() const {
    size_t best = 0;
    for (size_t i = 1; i < loops.size(); ++i) {
        if (connections[i].load(std::memory_order_relaxed) <
            connections[best].load(std::memory_order_relaxed)) {
            best = i;
        }
    }
    return best;
}

Task<void> HttpServer::Impl::acceptLoop(size_t thread) {
    Listener& listener = *listeners[thread];
    EventLoop& loop = *loops[thread];

    // Once every thread stops accepting, all handles are closed and the port is free again.
    struct Close {
        Listener& listener;

        ~Close() {
            listener.watch = nullptr;
            listener.backOff = nullptr;
            ::close(listener.socket.release());
        }
    } closing{listener};

    std::optional<EventLoop::Watch> watching;
    try {
        watching.emplace(loop, listener.socket.fd(), true);
    } catch (const std::system_error& e) {
        fail("listen tcp " + localAddress + ": " + e.what());
        co_return;
    }
    EventLoop::Watch& watch = *watching;
    listener.watch = &watch;

    auto delay = 5ms;
    unsigned acceptedInARow = 0;
    while (!listener.closed) {
        // Connections that keep coming must not keep the thread from its open ones.
        if (++acceptedInARow > kRequestsBeforeYield) {
            acceptedInARow = 0;
            co_await loop.yield();
            continue;
        }
        tcp::endpoint remote;
        socklen_t length = socklen_t(remote.capacity());
        const int fd =
            ::accept4(listener.socket.fd(), remote.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const beast::error_code ec = lastError();
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watch.readable = false;
                acceptedInARow = 0;
                co_await watch.readReady();
                continue;
            }
            if (errno == EINTR || connectionGoneBeforeAccept(errno)) continue;
            if (temporaryAcceptError(ec)) {
                log.httpServerMessage("http: Accept error: " + lowerErrorText(ec) +
                                      "; retrying in " + std::to_string(delay.count()) + "ms");
                auto backOff = loop.sleepFor(delay);
                listener.backOff = &backOff;
                co_await backOff;
                listener.backOff = nullptr;
                delay = std::min(delay * 2, std::chrono::milliseconds(1s));
                continue;
            }
            fail("accept tcp " + localAddress + ": " + lowerErrorText(ec));
            co_return;
        }
        remote.resize(length);
        delay = 5ms;
        // The thread whose wake-up came first may take a burst of connections: share them.
        const size_t least = leastBusyThread();
        if (connections[thread].load(std::memory_order_relaxed) >
            connections[least].load(std::memory_order_relaxed) + 1) {
            // Shared, so the socket is closed even if the other loop ends before it runs this.
            auto socket = std::make_shared<base::UniqueFd>(fd);
            loops[least]->post([this, socket, remote, least] {
                startConnection(socket->release(), remote, least);
            });
            continue;
        }
        startConnection(fd, remote, thread);
    }
}

void HttpServer::Impl::startConnection(int fd, const tcp::endpoint& remote, size_t thread) {
    connections[thread].fetch_add(1, std::memory_order_relaxed);
    try {
        loops[thread]->spawn(serveConnection(fd, remote, thread));
    } catch (const std::bad_alloc&) {
        // No frame for it: the connection never started, so it is closed here.
        ::close(fd);
        connections[thread].fetch_sub(1, std::memory_order_relaxed);
    }
}

// The file's bytes straight from the page cache to the socket.
Task<bool> sendFile(Link& link, const Response& response) {
    off_t offset = off_t(response.fileOffset);
    uint64_t remaining = response.fileLength;
    while (remaining > 0) {
        ssize_t n = ::sendfile(link.fd(),
                               response.file->fd(),
                               &offset,
                               size_t(std::min<uint64_t>(remaining, 1 << 30)));
        if (n > 0) {
            remaining -= uint64_t(n);
            continue;
        }
        if (n == 0) co_return false;  // the file shrank under us
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return false;
        if (!co_await waitWritable(link)) co_return false;
    }
    co_return true;
}

Clock::time_point HttpServer::Impl::deadlineFromNow() const {
    return options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
}

Task<bool> HttpServer::Impl::writeResponse(
    Link& link, std::string& head, const Response& response, bool sendBody, bool last) {
    link.deadline = deadlineFromNow();
    sendBody = sendBody && response.sendBody && bodyAllowed(response.statusOrOk());
    std::string_view body;
    if (sendBody && !response.file)
        body = response.sharedBody ? response.sharedSlice : response.body;
    if (!link.largeSendBuffer && sendBody && (response.file || body.size() >= kLargeBodyBytes)) {
        ::setsockopt(link.fd(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
        link.largeSendBuffer = true;
    }
    if (sendBody && response.file) {
        // The head waits in the kernel for the file's first bytes, so both leave in the same
        // segments; whatever does not fit now goes out the usual way.
        ssize_t sent = ::send(link.fd(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) co_return false;
        const size_t done = sent > 0 ? size_t(sent) : 0;
        if (done < head.size() && !co_await writeAll(link, std::string_view(head).substr(done))) {
            co_return false;
        }
        co_return co_await sendFile(link, response);
    }
    if (body.size() <= kInlineBodyBytes) {
        head.append(body);
        body = {};
    }
    co_return co_await writeAll(link, head, body, last);
}

Task<void> HttpServer::Impl::serveConnection(int fd, tcp::endpoint remote, size_t thread) {
    struct Count {
        std::atomic<int>& open;

        ~Count() { open.fetch_sub(1, std::memory_order_relaxed); }
    } count{connections[thread]};

    Link link(*loops[thread], fd);
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const std::string remoteText = endpointText(remote);
    unsigned servedWithoutWait = 0;
    beast::flat_buffer buffer;  // outlives each request: it may hold pipelined bytes
    std::string head;
    HeadArena arena;

    for (;;) {
        arena.startOver();
        RequestParser<http::empty_body> parser(std::piecewise_construct,
                                               std::make_tuple(),
                                               std::make_tuple(HeadAllocator<char>(arena)));
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(boost::none);
        link.deadline = deadlineFromNow();
        const beast::error_code ec = co_await readHead(link, buffer, parser);
        if (ec == http::error::end_of_stream) break;  // clean close between requests
        if (ec) {
            if (ec == http::error::header_limit) {
                static constexpr std::string_view tooLarge =
                    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too "
                    "Large";
                co_await writeAll(link, tooLarge, {}, true);
            } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                       ec != http::error::partial_message) {
                static constexpr std::string_view bad =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
                co_await writeAll(link, bad, {}, true);
            }
            break;
        }

        const auto& header = parser.get();
        ContextPool::Lease lease = ContextPool::pool().take();
        Context& ctx = *lease;
        Request& request = ctx.request;
        request.method = header.method_string();
        request.target = header.target();
        request.version = header.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : header) request.headers.add(field.name_string(), field.value());
        request.remoteAddr = remoteText;
        const bool keepAliveWanted = header.keep_alive();
        const bool http10 = header.version() == 10;

        if (request.method == "OPTIONS" && request.target == "*") {
            ctx.response.writeHeader(200);
            ctx.response.headers.set("Content-Length", "0");
        } else {
            std::string_view path, query, authority;
            splitTarget(request.target, path, query, authority);
            if (!percentDecodePath(path, request.path)) {
                static constexpr std::string_view badPath =
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid URL "
                    "escape";
                co_await writeAll(link, badPath, {}, true);
                break;
            }
            request.rawQuery = query;
            request.host.assign(authority.empty() ? std::string_view(header[http::field::host])
                                                  : authority);
        }
        request.contentLength = parser.content_length()
                                    ? std::optional<uint64_t>(*parser.content_length())
                                    : std::nullopt;
        request.hasBody = !parser.is_done();
        if (!request.hasBody) request.contentLength.reset();
        if (parser.content_length() && *parser.content_length() == 0) request.contentLength = 0;

        // The body, read only as far as dispatch will look at it.
        bool bodyPending = request.hasBody;
        bool keepAlive = keepAliveWanted;
        const bool dispatchIt = !(request.method == "OPTIONS" && request.target == "*");
        if (dispatchIt && bodyPending) {
            const uint64_t wanted = handler.bodyWanted(request);
            if (wanted > 0) {
                if (request.contentLength && *request.contentLength > wanted) {
                    request.bodyOverLimit = true;
                } else {
                    if (beast::iequals(header[http::field::expect], "100-continue")) {
                        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                        if (!co_await writeAll(link, cont)) break;
                    }
                    beast::error_code bec;
                    // Where no temporary file can be made, the body is read into memory.
                    const int spoolFile =
                        wanted > kSpoolAbove &&
                                (!request.contentLength || *request.contentLength > kSpoolAbove)
                            ? openSpoolFile()
                            : -1;
                    if (spoolFile >= 0) {
                        RequestParser<SpoolBody> bodyParser(std::move(parser));
                        bodyParser.get().body().fd = spoolFile;
                        bodyParser.body_limit(wanted);
                        bec = co_await readWhole(link, buffer, bodyParser);
                        const auto& spooled = bodyParser.get().body();
                        auto mapped = std::make_shared<const SpooledBody>(spooled.fd, spooled.size);
                        if (!bec && !mapped->mapped()) bec = net::error::no_memory;
                        request.spooled = std::move(mapped);
                    } else {
                        RequestParser<http::string_body> bodyParser(std::move(parser));
                        bodyParser.body_limit(wanted);
                        bec = co_await readWhole(link, buffer, bodyParser);
                        request.body = std::move(bodyParser.get().body());
                    }
                    if (bec == http::error::body_limit) {
                        request.body.clear();
                        request.spooled.reset();
                        request.bodyOverLimit = true;
                        keepAlive = false;
                    } else if (bec) {
                        break;
                    } else {
                        bodyPending = false;
                    }
                }
            }
        }

        if (dispatchIt) {
            try {
                handler.serve(ctx);
            } catch (...) {
                // Not recovered by dispatch: report it with its stack and drop the connection.
                const base::Failure failure = base::currentFailure();
                std::string report = "http: panic serving " + remoteText + ": " + failure.text;
                for (const std::string& frame : failure.frames) report.append("\n").append(frame);
                log.httpServerMessage(report);
                break;
            }
            if (ctx.response.abandon) break;
        }

        // A body nobody read is drained when small; otherwise the connection ends after this.
        const bool drainable = bodyPending && keepAlive && !request.bodyOverLimit &&
                               (!request.contentLength || *request.contentLength <= kMaxDrainBytes);
        if (bodyPending && !drainable) keepAlive = false;

        composeHead(head, ctx.response, keepAlive, http10, true);
        const bool ok =
            co_await writeResponse(link, head, ctx.response, request.method != "HEAD", !keepAlive);
        if (!ok || !keepAlive) break;

        if (bodyPending) {
            RequestParser<DiscardBody> drain(std::move(parser));
            drain.body_limit(kMaxDrainBytes);
            if (co_await readWhole(link, buffer, drain)) break;
        }

        // A client whose requests keep arriving lets the thread's other connections in now
        // and then.
        if (link.waited) {
            link.waited = false;
            servedWithoutWait = 0;
        } else if (++servedWithoutWait == kRequestsBeforeYield) {
            servedWithoutWait = 0;
            co_await link.watch.loop().yield();
        }
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace web
