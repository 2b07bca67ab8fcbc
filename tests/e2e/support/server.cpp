/*
 * Starts the service as a child process, finds out when it listens and speaks HTTP to it over
 * plain sockets. Service writes the configuration and files into its own directory, launch()
 * forks, and start() polls until a listening socket of the kernel's list turns up among the
 * child's descriptors. Connection collects received bytes in pending_, from which parseReply()
 * cuts complete replies. running() reaps the child and records its status; wait(), lostItsPort()
 * and the destructor depend on that record.
 */
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libdeflate.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower() is undefined for negative values, which a plain char can
        // hold.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sanitizer build of the service reports to its standard error, which goes with the working
// directory; the test that ran it fails with the report instead.
void failOnSanitizerReport(const std::string& err) {
    if (err.find("Sanitizer") != std::string::npos ||
        err.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "the service's standard error holds a sanitizer report:\n" << err;
    }
}

}  // namespace

// Another process may take it before the service does: start() then tries another.
int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind() lets the kernel choose a free one and getsockname() reads it
    // back. Closing the socket releases the port for the service.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// The inodes of the TCP sockets that listen on `port` (any port: -1), on any address, in the
// network this process is in. The kernel's socket diagnostics list the listeners alone;
// /proc/net/tcp would list every socket, and on a busy machine tens of thousands wait there in
// TIME_WAIT.
std::vector<unsigned> listenerInodes(int port) {
    std::vector<unsigned> inodes;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // An empty result reads as "nobody listens", so callers that poll keep trying until their
    // deadline.
    if (fd < 0) return inodes;
    // One request covers one address family, so IPv4 and IPv6 listeners are dumped one after the
    // other over the same socket.
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};

        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = uint8_t(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // The states are a bit mask with one bit for each TCP state; this sets the bit for
        // listening sockets alone.
        message.request.idiag_states = 1u << TCP_LISTEN;
        if (::send(fd, &message, sizeof message, 0) != ssize_t(sizeof message)) break;
        // A dump may arrive in several datagrams, each with several messages. Reading goes on
        // until the kernel marks the end or reports an error; stopping sooner would leave the rest
        // to be taken for the next family's answer.
        for (bool done = false; !done;) {
            alignas(nlmsghdr) char buffer[32768];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            int left = int(n);
            // NLMSG_OK checks that a whole message fits in what is left, and NLMSG_NEXT steps to
            // the next one and lowers `left` by the same amount.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* listener = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The kernel gives the port in network byte order, hence ntohs().
                if (port < 0 || ntohs(listener->id.idiag_sport) == port) {
                    inodes.push_back(listener->idiag_inode);
                }
            }
        }
    }
    ::close(fd);
    return inodes;
}

// The sockets process `pid` holds, named as its descriptors point at them: "socket:[<inode>]".
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code ec;
    // The process may end during the walk, so errors go to `ec` and end the loop instead of
    // throwing.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end;
         it.increment(ec)) {
        // Kept apart from `ec`: a descriptor closed between the listing and this read gives an
        // empty target and is skipped, and the walk goes on.
        std::error_code closed;
        std::string target = fs::read_symlink(it->path(), closed).string();
        if (target.starts_with("socket:")) sockets.insert(std::move(target));
    }
    return sockets;
}

// Whether a socket of the process listens at `path`: /proc/net/unix flags it as accepting
// connections (__SO_ACCEPTCON), and the process holds its inode.
bool processListensAt(pid_t pid, const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column names
    const std::set<std::string> theirs = socketsOf(pid);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
        // The flags are printed in hexadecimal: 00010000 has the accepting bit set, 00000000 does
        // not. They are converted only once the name has matched.
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0 &&
            theirs.contains("socket:[" + inode + "]")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The first header of that name wins, whatever its case. A missing header and an empty one both
// give an empty string; has() tells them apart.
std::string Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return {};
}

bool Reply::has(std::string_view name) const {
    return count(name) > 0;
}

size_t Reply::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += iequal(h.first, name);
    return n;
}

// Takes one reply off the front of `raw`. A `consumed` above 0 means the reply is complete and
// that many bytes long. With `consumed` 0, a status of 0 means that more bytes are needed or the
// status line is too short, and a set status means that the body runs until the connection closes.
Reply parseReply(std::string_view raw, size_t& consumed, bool head) {
    consumed = 0;
    Reply reply;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return reply;
    std::string_view head_text = raw.substr(0, end);
    size_t lineEnd = head_text.find("\r\n");
    std::string_view statusLine = head_text.substr(0, lineEnd);
    // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, so a shorter line holds no
    // status.
    if (statusLine.size() < 12) return reply;
    reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    // `lineEnd` is where the previous line stopped. The last header line has no CRLF within
    // `head_text`, so the search gives npos, the line runs to the end and the loop stops after it.
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head_text.find("\r\n", start);
        std::string_view line = head_text.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    size_t bodyStart = end + 4;
    // An interim reply has no body, so just its head is consumed; the final reply follows in the
    // same bytes.
    if (reply.status == 100) {
        consumed = bodyStart;
        return reply;
    }
    size_t length = 0;
    // The answer to a HEAD request may carry the Content-Length of a body that is not sent;
    // waiting for those bytes would never end.
    bool noBody = head || reply.status == 304 || reply.status == 204;
    if (!noBody && reply.has("Content-Length")) {
        length = std::stoul(reply.header("Content-Length"));
    } else if (!noBody && iequal(reply.header("Transfer-Encoding"), "chunked")) {
        size_t pos = bodyStart;
        std::string body;
        for (;;) {
            size_t eol = raw.find("\r\n", pos);
            if (eol == std::string_view::npos) return Reply{};
            // Chunk sizes are hexadecimal: "1a" is 26 bytes. The conversion stops at the first
            // other character, so an extension after the size is ignored.
            size_t size = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
            pos = eol + 2;
            // The chunk's data and the CRLF after it must both be there. Otherwise the parse is
            // given up with `consumed` at 0, and the next call starts again from the head with
            // more bytes.
            if (raw.size() < pos + size + 2) return Reply{};
            body.append(raw.substr(pos, size));
            pos += size + 2;
            // Tested after `pos` has moved, so the blank line behind the last chunk is consumed
            // too: "5\r\nhello\r\n0\r\n\r\n" takes all 15 bytes.
            if (size == 0) break;
        }
        reply.body = body;
        consumed = pos;
        return reply;
    } else if (!noBody) {
        return reply;  // until close: the caller decides
    }
    if (raw.size() < bodyStart + length) return Reply{};
    reply.body = std::string(raw.substr(bodyStart, length));
    consumed = bodyStart + length;
    return reply;
}

Connection::Connection(int port, int receiveBuffer) {
    // Close-on-exec: a service started later must not inherit the test's client ends.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect(), because the size has to be known when the connection negotiates its
    // window.
    if (receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved before close() can change it. The socket is closed here because the
        // destructor does not run for a constructor that throws.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a
        // write to a closed connection into an error instead of a SIGPIPE that would end the test
        // process. An error ends the sending without a word; the test learns of it from what it
        // reads.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(size_t(n));
    }
}

// Adds whatever one receive brings to pending_. A time-out, the end of the connection and an error
// all give false.
bool Connection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
    return true;
}

Reply Connection::read(bool head, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t consumed = 0;
        // Bytes already received are tried first, so the second of two pipelined replies can be
        // returned without touching the socket.
        Reply r = parseReply(pending_, consumed, head);
        if (consumed > 0) {
            pending_.erase(0, consumed);
            if (r.status == 100) continue;
            return r;
        }
        // The time-out covers the whole reply: each wait gets only what is left until the
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) {
            // A body framed by the end of the connection.
            size_t end = pending_.find("\r\n\r\n");
            // A status without consumed bytes marks a reply with neither a length nor chunks.
            // Whatever arrived before the stream ended or the time ran out is its body. For an
            // incomplete reply the status is 0, and pending_ keeps its bytes.
            if (end != std::string::npos && r.status) {
                r.body = pending_.substr(end + 4);
                pending_.clear();
            }
            return r;
        }
    }
}

std::string Connection::readAll(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) break;
    }
    // Hands over the bytes and leaves pending_ empty, so nothing is returned twice.
    return std::exchange(pending_, {});
}

bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char c;
    // MSG_PEEK leaves the byte for a later read. Just an orderly close gives 0: waiting data gives
    // 1 and a reset gives -1, so both count as not closed.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

bool Connection::endedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char c;
    // Unlike closedByPeer(), this takes a reset for an end as well. Unread data still gives false.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void Connection::resetOnClose() {
    // Lingering switched on with zero seconds makes close() drop unsent data and reset the
    // connection instead of ending it in order.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// Returns the limit in force afterwards, which may be below `wanted`, or 0 when it cannot be read.
// Callers have to fit their number of connections to the result.
long raiseOpenFileLimit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(wanted)) {
        // The soft limit is raised no further than the hard one: 20000 wanted under a hard limit
        // of 4096 gives 4096. It is read again below, so the result is what really applies.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(wanted)
                                                         : std::min(rlim_t(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : long(limit.rlim_cur);
}

std::string decode(std::string_view body, std::string_view coding) {
    if (coding.empty()) return std::string(body);
    if (coding != "gzip" && coding != "deflate") return "<bad stream>";
    // There is room for 65536 bytes of output. A body that decodes to more fails like a damaged
    // one and gives "<bad stream>".
    std::string out(1 << 16, '\0');
    size_t n = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    const auto result =
        coding == "gzip"
            ? libdeflate_gzip_decompress(d, body.data(), body.size(), out.data(), out.size(), &n)
            : libdeflate_zlib_decompress(d, body.data(), body.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    if (result != LIBDEFLATE_SUCCESS) return "<bad stream>";
    out.resize(n);
    return out;
}

std::string requestText(std::string_view method,
                        std::string_view target,
                        std::string_view headers,
                        std::string_view body) {
    // `headers` is pasted in as it is, so each line in it must bring its own CRLF.
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers);
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

Service::Service(Options options) : options_(std::move(options)) {
    port_ = unusedPort();
    if (options_.admin) adminPort_ = unusedPort();
    writeConf();
    for (const auto& [path, text] : options_.files) dir_.write(path, text);
}

// Called by the constructor and again by start() after a change of ports, so the file must be
// written whole from options_ and the current ports.
void Service::writeConf() {
    if (options_.noConf) return;
    std::string conf = options_.conf;
    if (options_.writeListen) {
        const std::string& keys = options_.listenKeys;
        conf = keys + "Addr = 127.0.0.1\n" + keys + "Port = " + std::to_string(port_) + "\n" + conf;
    }
    if (options_.admin) {
        conf += "\nEnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " +
                std::to_string(adminPort_) + "\n";
    }
    dir_.write("conf/app.conf", conf);
}

Service::~Service() {
    // Once running() has reaped the child, its pid may belong to another process, so it must not
    // be signalled again.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (unreadPipe_ >= 0) ::close(unreadPipe_);
    // The log can still be read here, because dir_ is destroyed after this body.
    if (pid_ > 0) failOnSanitizerReport(err());
}

void Service::start(bool waitForPort) {
    launch();
    if (!waitForPort) return;
    constexpr int kAttempts = 10;
    // The first launch is above, so the bound allows nine more, ten in all. Any failure other than
    // a lost port ends the loop without an exception; the test sees it through running() or
    // wait().
    for (int attempt = 1; !waitForListener() && lostItsPort() && attempt < kAttempts; ++attempt) {
        failOnSanitizerReport(err());  // the next start writes over it
        port_ = unusedPort();
        if (options_.admin) adminPort_ = unusedPort();
        writeConf();
        launch();
    }
}

// An exit with status 1 is taken to mean that the port was gone. A retry makes sense only when the
// port comes from the configuration written here. running() is called first because it fills in
// status_.
bool Service::lostItsPort() {
    if (running() || options_.noConf || !options_.writeListen) return false;
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 1;
}

bool Service::waitForListener() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // With the admin server enabled, both ports must be listening before the service counts as
        // started.
        if (listensOn(port_) && (!options_.admin || listensOn(adminPort_))) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool Service::waitForUnixListener(const std::string& path,
                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked once even with a time-out of zero. Whether the process still runs is not looked at,
    // so a service that has ended uses up the whole time-out.
    while (!processListensAt(pid_, path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool Service::listensOn(int port) const {
    return processListensOn(pid_, port);
}

bool processListensOn(pid_t pid, int port) {
    const std::vector<unsigned> inodes = listenerInodes(port);
    // Saves walking the descriptors of two processes while nobody listens on the port.
    if (inodes.empty()) return false;
    // Until it has started the binary, the process holds copies of this one's descriptors.
    const std::set<std::string> theirs = socketsOf(pid);
    const std::set<std::string> ours = socketsOf(::getpid());
    for (const unsigned inode : inodes) {
        const std::string socket = "socket:[" + std::to_string(inode) + "]";
        if (theirs.contains(socket) && !ours.contains(socket)) return true;
    }
    return false;
}

void Service::launch() {
    if (unreadPipe_ >= 0) ::close(unreadPipe_);
    unreadPipe_ = -1;
    // start() may launch several times, so what running() recorded about the previous process has
    // to be cleared.
    exited_ = false;
    status_ = 0;
    const char* binary = std::getenv("KELVRA_BINARY");
    if (!binary) throw std::runtime_error("KELVRA_BINARY is not set");
    // The environment is built from nothing, so the variables of the test run do not reach the
    // service unless they are added here.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
    // A sanitizer build of the service runs with the options the tests run with.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    int pipeEnds[2] = {-1, -1};
    const StandardOutput kind = options_.standardOutput;
    if (kind == StandardOutput::ReaderGone || kind == StandardOutput::Unread) {
        // Both ends close on exec, so the service keeps just the copy that dup2() puts on its
        // standard output and never holds a read end of its own pipe.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // One page: a few dozen log lines fill it.
        if (kind == StandardOutput::Unread) ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::chdir(dir_.path().c_str());
        // A relative name: the child has already changed to the service's directory, where err()
        // looks for it.
        int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        if (kind == StandardOutput::File) {
            int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
        } else if (kind == StandardOutput::Closed) {
            ::close(1);
        } else {
            ::dup2(pipeEnds[1], 1);
        }
        // A negative value leaves the service with the test's own standard input.
        if (options_.standardInput >= 0) ::dup2(options_.standardInput, 0);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        // The launcher's words come first and the binary becomes their last argument; with no
        // launcher, the binary is what gets run. With a launcher, pid_ is the launcher's process
        // unless it replaces itself with the binary.
        for (auto& word : options_.launcher) argv.push_back(word.data());
        argv.push_back(const_cast<char*>(binary));
        argv.push_back(nullptr);
        ::execvpe(argv.front(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    // Holding the read end without reading makes the service's writes block once the pipe is full.
    // Closing it, as in the other case, makes them fail for want of a reader.
    if (kind == StandardOutput::Unread) {
        unreadPipe_ = pipeEnds[0];
    } else if (pipeEnds[0] >= 0) {
        ::close(pipeEnds[0]);
    }
}

std::string Service::out() const {
    return readFile(dir_.path() / "stdout.log");
}

std::string Service::err() const {
    return readFile(dir_.path() / "stderr.log");
}

bool Service::running() {
    if (exited_) return false;
    int status = 0;
    // This call collects the child, which works only once; exited_ keeps later calls from waiting
    // for a pid that is gone.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return false;
    }
    return true;
}

int Service::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
    // A death by signal is reported as a shell does it: SIGKILL, signal 9, gives 137. -1 stands
    // for the time-out.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int Service::openDescriptors() const {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    // -1 means the listing could not be read, as when the process is gone.
    return ec ? -1 : n;
}

// Returns the last count, so a failed comparison shows how many descriptors remain. An unreadable
// listing gives -1, which passes for a low count; check running() first, as expectRecovered()
// does.
int Service::waitForDescriptorsAtMost(int limit, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = openDescriptors();
    while (n > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        n = openDescriptors();
    }
    return n;
}

std::string Service::descriptorTarget(int fd) const {
    std::error_code ec;
    auto target =
        fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

long Service::residentKiB() const {
    const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return -1;
    // Skips the six characters of "VmRSS:". strtol() then passes over the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

size_t Service::listeningSockets() const {
    const std::set<std::string> theirs = socketsOf(pid_);
    size_t n = 0;
    // -1 asks for listeners on any port. These are TCP sockets; Unix-domain listeners are not
    // counted.
    for (const unsigned inode : listenerInodes(-1)) {
        n += theirs.contains("socket:[" + std::to_string(inode) + "]");
    }
    return n;
}

// Uses a new connection that closes on return. `head` must be true for a HEAD request, or read()
// waits for a body that does not come.
Reply Service::request(std::string_view raw, bool head) {
    Connection c(port_);
    c.send(raw);
    return c.read(head);
}

Reply Service::get(std::string_view target) {
    return request(requestText("GET", target));
}

bool Service::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads the whole log again on each turn, so text printed before the call counts too. It
        // needs StandardOutput::File, the one kind that writes stdout.log.
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace e2e
