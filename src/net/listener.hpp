#pragma once

#include "base/unique_fd.hpp"
#include "logging/logger.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace net {

using Endpoint = boost::asio::ip::tcp::endpoint;

// "192.0.2.1:5000", "[2001:db8::1]:5000"; an IPv4-mapped address shows as IPv4.
std::string endpointText(const Endpoint& endpoint);

// A listening socket, or why it could not be opened.
struct OpenedListener {
    base::UniqueFd fd;  // non-blocking; none when opening failed
    // What it is bound to, as endpointText gives it, or the path of a Unix-domain socket.
    std::string localAddress;
    uint16_t port = 0;
    std::string error;            // "listen tcp ...: ..." when opening failed
    std::string network = "tcp";  // "tcp" or "unix", as failure texts name it
    // The socket file this process made, to be removed with the listener.
    std::string socketFile;
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens a socket listening on `address`: "host:port", ":port" (all interfaces), "[v6]:port";
// empty: all interfaces, port 80. The port is checked before any name is resolved, so a number
// outside 0-65535 is refused rather than cut down to 16 bits. With `bind` off it stops before
// binding: only `error` is set, when the address cannot be used, and no socket is kept.
OpenedListener openListener(std::string_view address, bool tcp4Only, bool bind = true);

// Takes over `fd`, a listening TCP socket handed over by another process, as openListener
// would have opened it; the error names the descriptor when it is no such socket, and `fd` is
// closed then.
OpenedListener adoptListener(int fd);

// Opens a Unix-domain socket listening at `path`, its file made by bind with mode 0660 (no mode
// is set on the path afterwards, which could follow a link put there meanwhile). A socket file
// nothing listens on any more (its process was killed) is replaced; one that something still
// listens on is refused as in use, and so is any other kind of file.
OpenedListener openUnixListener(const std::string& path);

// Why no Unix-domain socket can ever be made at `path`: a file there that is not a socket.
// None when there is none.
std::optional<std::string> socketPathProblem(const std::string& path);

// The listening socket a FastCGI process manager hands over as standard input, on a duplicate
// of its own; refused unless it is a listening stream socket (TCP or Unix-domain).
OpenedListener openStandardInputListener();

// Why descriptor `fd` is not a listening stream socket; none when it is one.
std::optional<std::string> listeningSocketProblem(int fd);

// Closes the listening socket, and removes its socket file while that is still the one it
// made (not one another process has put there since).
void closeListener(OpenedListener& opened);

// Removes the socket files of the listeners still open (as closeListener would), with
// async-signal-safe calls only: for a process that ends by a signal.
void removeMadeSocketFiles() noexcept;

// The CPUs this process may run on; none when they cannot be read.
std::vector<int> allowedCpus();

void pinToCpu(std::thread& thread, int cpu);

// One listening socket served by every I/O thread: each accepts on its own duplicate of it, so
// a connection is mostly served where it was accepted; a thread that has taken more than its
// share hands a new connection to the least busy one.
class Listener {
public:
    // Where accepted connections go, on the loop of the thread that is to serve them.
    using Start = std::function<void(int fd, const Endpoint& remote, size_t thread)>;
    // Serving on this listener ended with that failure.
    using Fail = std::function<void(std::string text)>;

    Listener(logging::Logger& log, Start start, Fail fail);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // A handle of `opened` for each loop: 0, or the errno of the duplicate that could not be
    // made. Once, before any accepting.
    int share(const OpenedListener& opened, const std::vector<runtime::EventLoop*>& loops);

    // The accepting task of the thread: runs until stop() or a failure that is not temporary.
    runtime::Task<void> acceptLoop(size_t thread);

    // From any thread: every accepting task takes the connections already waiting, ends and
    // closes its handle.
    void stop();

    // Open connections of the thread; each counts itself in and out.
    std::atomic<int>& openConnections(size_t thread) { return connections_[thread]; }

    // Whether an accepting task has not ended yet: until then it may still take a connection
    // that no count holds.
    bool accepting() const { return accepting_.load(std::memory_order_acquire) > 0; }

private:
    struct Handle;

    size_t leastBusyThread() const;

    logging::Logger& log_;
    Start start_;
    Fail fail_;
    std::string localAddress_;
    std::string network_;
    std::vector<runtime::EventLoop*> loops_;
    std::vector<std::unique_ptr<Handle>> handles_;  // one per loop
    std::unique_ptr<std::atomic<int>[]> connections_;
    std::atomic<int> accepting_{0};  // accepting tasks made and not yet ended
};

}  // namespace net
