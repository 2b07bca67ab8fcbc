#include "net/listener.hpp"

#include "base/decimal.hpp"
#include "base/unique_fd.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connections accepted back to back before the thread turns to its open ones.
constexpr unsigned kAcceptsBeforeYield = 16;

std::string lowerErrorText(const boost::system::error_code& ec) {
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

bool temporaryAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNRESET;
}

// The number a port's text gives when it is all decimal digits (past 65535 it stays past), or
// none: a service name, or nothing.
std::optional<uint64_t> decimalPort(std::string_view text) {
    return base::parseDecimal(text, 65536, base::PastLimit::saturates);
}

std::string lowerErrorText(int error) {
    return lowerErrorText(boost::system::error_code(error, boost::system::system_category()));
}

// The peer of an accepted connection; a Unix-domain peer has no address of its own.
tcp::endpoint peerEndpoint(const sockaddr_storage& peer, socklen_t length) {
    tcp::endpoint endpoint;
    if ((peer.ss_family == AF_INET || peer.ss_family == AF_INET6) &&
        length <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), &peer, length);
        endpoint.resize(length);
    }
    return endpoint;
}

// The socket files of open listeners, where a signal handler can find them: fixed storage
// claimed and freed through atomic flags, no locks and no allocation.
struct MadeSocketFile {
    std::atomic<bool> claimed{false};
    std::atomic<bool> made{false};
    char path[sizeof(sockaddr_un::sun_path)] = {};
    dev_t device = 0;
    ino_t inode = 0;
};

MadeSocketFile madeSocketFiles[8];

void noteMade(const OpenedListener& opened) {
    for (MadeSocketFile& slot : madeSocketFiles) {
        bool free = false;
        if (!slot.claimed.compare_exchange_strong(free, true)) continue;
        std::memcpy(slot.path, opened.socketFile.c_str(), opened.socketFile.size() + 1);
        slot.device = opened.device;
        slot.inode = opened.inode;
        slot.made.store(true);
        return;
    }
}

void forgetMade(const OpenedListener& opened) {
    for (MadeSocketFile& slot : madeSocketFiles) {
        if (slot.made.load() && slot.device == opened.device && slot.inode == opened.inode &&
            opened.socketFile == slot.path) {
            slot.made.store(false);
            slot.claimed.store(false);
            return;
        }
    }
}

// Removes the file at `path` while it is still the socket file of that identity.
void removeIfStill(const char* path, dev_t device, ino_t inode) {
    struct stat status {};

    if (::lstat(path, &status) == 0 && status.st_dev == device && status.st_ino == inode) {
        ::unlink(path);
    }
}

// What a listening socket is bound to, as OpenedListener gives it.
void describeBound(int fd, OpenedListener& opened) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    if (local.ss_family == AF_UNIX) {
        const auto& unixAddress = reinterpret_cast<const sockaddr_un&>(local);
        const size_t pathLength =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        opened.network = "unix";
        opened.localAddress.assign(unixAddress.sun_path,
                                   ::strnlen(unixAddress.sun_path, pathLength));
        return;
    }
    const tcp::endpoint endpoint = peerEndpoint(local, length);
    opened.localAddress = endpointText(endpoint);
    opened.port = endpoint.port();
}

}  // namespace

std::string endpointText(const Endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    const std::string host = address.to_string();
    std::string out;
    if (host.find(':') != std::string::npos) {
        out.append("[").append(host).append("]");
    } else {
        out = host;
    }
    out.push_back(':');
    out.append(std::to_string(endpoint.port()));
    return out;
}

OpenedListener openListener(std::string_view address, bool tcp4Only, bool bind) {
    OpenedListener opened;
    std::string host;
    std::string port = "80";
    if (!address.empty()) {
        const size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            opened.error = "listen tcp " + std::string(address) + ": address " +
                           std::string(address) + ": missing port in address";
            return opened;
        }
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    const std::string prefix = std::string(tcp4Only ? "listen tcp4 " : "listen tcp ") +
                               (address.empty() ? ":80" : std::string(address)) + ": ";
    auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
        opened.error = prefix + std::string(op) + lowerErrorText(ec);
        return std::move(opened);
    };

    // Checked before anything is resolved: a resolver takes the number modulo 65536.
    const std::optional<uint64_t> number = decimalPort(port);
    if (number && *number > 65535) {
        opened.error = prefix + "invalid port";
        return opened;
    }
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        // All interfaces: the port must be a number; none at all is port 0.
        if (!number && !port.empty()) {
            opened.error = prefix + "unknown port";
            return opened;
        }
        endpoint = tcp::endpoint(tcp4Only ? tcp::v4() : tcp::v6(), uint16_t(number.value_or(0)));
    } else {
        asio::io_context resolving{1};
        tcp::resolver resolver(resolving);
        auto results = tcp4Only
                           ? resolver.resolve(tcp::v4(), host, port, tcp::resolver::passive, ec)
                           : resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (ec || results.empty()) return fail("", ec ? ec : asio::error::host_not_found);
        endpoint = results.begin()->endpoint();
    }

    asio::io_context context{1};
    tcp::acceptor acceptor(context);
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty() && !tcp4Only) {
        // No IPv6 on this machine: all interfaces means all IPv4 interfaces.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail("socket: ", ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!bind) return opened;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepted sockets take the option from their listener, which saves a call on each; set
    // before listen(), it reaches the first connection too.
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind: ", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: ", ec);
    acceptor.non_blocking(true, ec);
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    opened.localAddress = endpointText(local);
    opened.port = local.port();
    opened.fd.reset(acceptor.release(ec));
    return opened;
}

OpenedListener adoptListener(int fd) {
    base::UniqueFd adopted(fd);
    OpenedListener opened;
    const auto refuse = [&](std::string reason) {
        opened.error = "listen tcp: inherited descriptor " + std::to_string(fd) + ": " + reason;
        return std::move(opened);
    };
    int listening = 0;
    int type = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
        return refuse(std::strerror(errno));
    }
    size = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
    tcp::endpoint local;
    socklen_t length = socklen_t(local.capacity());
    if (!listening || type != SOCK_STREAM || ::getsockname(fd, local.data(), &length) != 0 ||
        (local.data()->sa_family != AF_INET && local.data()->sa_family != AF_INET6)) {
        return refuse("not a listening TCP socket");
    }
    local.resize(length);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return refuse(std::strerror(errno));
    }
    // As openListener sets it (the process that opened it did so too).
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    opened.fd = std::move(adopted);
    opened.localAddress = endpointText(local);
    opened.port = local.port();
    return opened;
}

std::optional<std::string> socketPathProblem(const std::string& path) {
    struct stat status {};

    if (::lstat(path.c_str(), &status) != 0 || S_ISSOCK(status.st_mode)) return std::nullopt;
    return "listen unix " + path + ": the file there is not a socket";
}

OpenedListener openUnixListener(const std::string& path) {
    OpenedListener opened;
    opened.network = "unix";
    opened.localAddress = path;
    auto fail = [&](std::string_view op, int error) {
        opened.error = "listen unix " + path + ": " + std::string(op) + lowerErrorText(error);
        return std::move(opened);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return fail("bind: ", EINVAL);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* named = reinterpret_cast<const sockaddr*>(&address);
    if (std::optional<std::string> problem = socketPathProblem(path)) {
        opened.error = std::move(*problem);
        return opened;
    }
    base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return fail("socket: ", errno);

    struct stat status {};

    if (::lstat(path.c_str(), &status) == 0) {
        // A socket file from before: still in use while something accepts on it, else left by
        // a process that ended without removing it.
        base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.fd(), named, sizeof address) != 0 && errno == ECONNREFUSED) {
            ::unlink(path.c_str());
        }
    }
    // The file is made with its mode: a mode set on the path afterwards would follow whatever
    // was put there in between. The umask is the process's, so it is changed for the bind
    // alone, and it only narrows what another thread might make meanwhile.
    const mode_t umaskBefore = ::umask(0117);
    const int bound = ::bind(socket.fd(), named, sizeof address);
    const int bindError = errno;
    ::umask(umaskBefore);
    if (bound != 0) return fail("bind: ", bindError);
    if (::lstat(path.c_str(), &status) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail("lstat: ", error);
    }
    if (::listen(socket.fd(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail("listen: ", error);
    }
    opened.socketFile = path;
    opened.device = status.st_dev;
    opened.inode = status.st_ino;
    opened.fd = std::move(socket);
    noteMade(opened);
    return opened;
}

std::optional<std::string> listeningSocketProblem(int fd) {
    const std::string name = "descriptor " + std::to_string(fd);

    struct stat status {};

    if (::fstat(fd, &status) != 0) return name + " is not open";
    if (!S_ISSOCK(status.st_mode)) return name + " is not a socket";
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return name + " is not a stream socket";
    }
    length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        return name + " is a socket that does not listen";
    }
    return std::nullopt;
}

OpenedListener openStandardInputListener() {
    const int fd = STDIN_FILENO;
    OpenedListener opened;
    opened.localAddress = "descriptor " + std::to_string(fd);
    if (const std::optional<std::string> problem = listeningSocketProblem(fd)) {
        opened.error = "listen: " + *problem;
        return opened;
    }
    base::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own || ::fcntl(own.fd(), F_SETFL, ::fcntl(own.fd(), F_GETFL) | O_NONBLOCK) != 0) {
        opened.error = "listen: " + opened.localAddress + ": " + lowerErrorText(errno);
        return opened;
    }
    describeBound(own.fd(), opened);
    opened.fd = std::move(own);
    return opened;
}

void closeListener(OpenedListener& opened) {
    if (!opened.socketFile.empty()) {
        forgetMade(opened);
        removeIfStill(opened.socketFile.c_str(), opened.device, opened.inode);
    }
    opened.fd.reset();
}

void removeMadeSocketFiles() noexcept {
    for (const MadeSocketFile& slot : madeSocketFiles) {
        if (slot.made.load()) removeIfStill(slot.path, slot.device, slot.inode);
    }
}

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

// One I/O thread's handle of the listening socket, touched only on that thread.
struct Listener::Handle {
    explicit Handle(int fd) : socket(fd) {}

    base::UniqueFd socket;
    runtime::EventLoop::Watch* watch = nullptr;    // while the accepting task waits on it
    runtime::EventLoop::Sleep* backOff = nullptr;  // while it waits after an accept error
    bool closed = false;
};

Listener::Listener(logging::Logger& log, Start start, Fail fail)
    : log_(log), start_(std::move(start)), fail_(std::move(fail)) {}

Listener::~Listener() = default;

int Listener::share(const OpenedListener& opened, const std::vector<runtime::EventLoop*>& loops) {
    localAddress_ = opened.localAddress;
    network_ = opened.network;
    loops_ = loops;
    connections_ = std::make_unique<std::atomic<int>[]>(loops.size());
    for (size_t i = 0; i < loops.size(); ++i) {
        const int fd = ::fcntl(opened.fd.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno;
        handles_.push_back(std::make_unique<Handle>(fd));
    }
    // Each handle gets its accepting task once the threads start.
    accepting_.store(int(handles_.size()), std::memory_order_release);
    return 0;
}

void Listener::stop() {
    // A loop whose handle could not be made has nothing to close.
    for (size_t i = 0; i < handles_.size(); ++i) {
        loops_[i]->post([handle = handles_[i].get()] {
            handle->closed = true;
            if (handle->watch) handle->watch->cancel();
            if (handle->backOff) handle->backOff->cancel();
        });
    }
}

size_t Listener::leastBusyThread() const {
    size_t best = 0;
    for (size_t i = 1; i < loops_.size(); ++i) {
        if (connections_[i].load(std::memory_order_relaxed) <
            connections_[best].load(std::memory_order_relaxed)) {
            best = i;
        }
    }
    return best;
}

namespace {

// A connection on its way to another thread, counted there until it counts itself.
struct HandedOver {
    explicit HandedOver(std::atomic<int>& count) : count(count) {
        count.fetch_add(1, std::memory_order_relaxed);
    }

    ~HandedOver() { count.fetch_sub(1, std::memory_order_relaxed); }

    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;

    std::atomic<int>& count;
};

}  // namespace

runtime::Task<void> Listener::acceptLoop(size_t thread) {
    Handle& handle = *handles_[thread];
    runtime::EventLoop& loop = *loops_[thread];

    // Once every thread stops accepting, all handles are closed and the port is free again.
    // The task counts out last, after every connection it took has counted itself in.
    struct Close {
        Handle& handle;
        std::atomic<int>& accepting;

        ~Close() {
            handle.watch = nullptr;
            handle.backOff = nullptr;
            handle.socket.reset();
            accepting.fetch_sub(1, std::memory_order_release);
        }
    } closing{handle, accepting_};

    std::optional<runtime::EventLoop::Watch> watching;
    try {
        watching.emplace(loop, handle.socket.fd(), true);
    } catch (const std::system_error& e) {
        fail_("listen " + network_ + " " + localAddress_ + ": " + e.what());
        co_return;
    }
    runtime::EventLoop::Watch& watch = *watching;
    handle.watch = &watch;

    auto delay = 5ms;
    unsigned acceptedInARow = 0;
    while (!handle.closed) {
        // Connections that keep coming must not keep the thread from its open ones.
        if (++acceptedInARow > kAcceptsBeforeYield) {
            acceptedInARow = 0;
            co_await loop.yield();
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            watch.accept(reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                acceptedInARow = 0;
                co_await watch.readReady();
                continue;
            }
            if (error == EINTR || connectionGoneBeforeAccept(error)) continue;
            const boost::system::error_code ec(error, boost::system::system_category());
            if (temporaryAcceptError(error)) {
                log_.httpServerMessage("http: Accept error: " + lowerErrorText(ec) +
                                       "; retrying in " + std::to_string(delay.count()) + "ms");
                auto backOff = loop.sleepFor(delay);
                handle.backOff = &backOff;
                co_await backOff;
                handle.backOff = nullptr;
                delay = std::min(delay * 2, std::chrono::milliseconds(1s));
                continue;
            }
            fail_("accept " + network_ + " " + localAddress_ + ": " + lowerErrorText(ec));
            co_return;
        }
        const tcp::endpoint remote = peerEndpoint(peer, length);
        delay = 5ms;
        // The thread whose wake-up came first may take a burst of connections: share them.
        const size_t least = leastBusyThread();
        if (connections_[thread].load(std::memory_order_relaxed) >
            connections_[least].load(std::memory_order_relaxed) + 1) {
            // Shared, so the socket is closed even if the other loop ends before it runs this.
            auto socket = std::make_shared<base::UniqueFd>(fd);
            // Counted on its new thread from the hand-over on: a drain that reads the counts
            // meanwhile waits for it, instead of ending with its request unanswered. The count
            // goes once the connection counts itself, or with the work if it never runs.
            auto handedOver = std::make_shared<HandedOver>(connections_[least]);
            loops_[least]->post([this, socket, remote, least, handedOver] {
                start_(socket->release(), remote, least);
            });
            continue;
        }
        start_(fd, remote, thread);
    }
    // Connections the system completed before the listener closed would be reset with it: they
    // are served too. The socket is read directly, since its edge may not have reached the
    // watch yet.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(handle.socket.fd(),
                                 reinterpret_cast<sockaddr*>(&peer),
                                 &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || connectionGoneBeforeAccept(errno)) continue;
            break;
        }
        const tcp::endpoint remote = peerEndpoint(peer, length);
        start_(fd, remote, thread);
    }
}

}  // namespace net
