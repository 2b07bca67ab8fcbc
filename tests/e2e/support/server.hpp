#pragma once

#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace e2e {

// One parsed HTTP response.
struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case), or the empty text.
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
    size_t count(std::string_view name) const;
};

// Parses one response from the front of raw; consumed tells how many bytes it took, 0 when
// raw holds no complete response. Responses to HEAD carry no body.
Reply parseReply(std::string_view raw, size_t& consumed, bool head = false);

// A client connection to 127.0.0.1.
class Connection {
public:
    // A receive buffer size other than 0 is set before connecting, so the window the
    // connection starts with is that small.
    explicit Connection(int port, int receiveBuffer = 0);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view bytes);
    // Reads one whole response (blocks up to the time-out).
    Reply read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the peer closes or the time-out passes; returns everything read.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Like closedByPeer, but a reset counts as well: a peer that closes with unread bytes
    // from us resets the connection.
    bool endedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Makes close() send a reset instead of an orderly end (SO_LINGER with zero time).
    void resetOnClose();

    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string pending_;
};

// Where the service's standard output goes.
enum class StandardOutput {
    File,        // stdout.log in the working directory, read by Service::out()
    Closed,      // descriptor 1 closed before the binary starts
    ReaderGone,  // a pipe whose read end was closed: writes fail with EPIPE
    Unread,      // a pipe of one page that the test holds open and never reads: it fills up
};

struct Options {
    // Contents of conf/app.conf; the fixture puts the address and port of the listener named by
    // listenKeys (HTTPAddr and HTTPPort, or HTTPSAddr and HTTPSPort, ...) first, unless
    // writeListen is false. No conf file at all when noConf is set.
    std::string conf;
    bool noConf = false;
    bool writeListen = true;
    std::string listenKeys = "HTTP";
    std::map<std::string, std::string> files;  // relative path -> contents
    std::map<std::string, std::string> env;    // added to a minimal environment
    StandardOutput standardOutput = StandardOutput::File;
    // A command the binary runs under: its words before the binary's path (found on PATH),
    // such as {"unshare", "--pid", "--fork"}. Empty: the binary runs itself.
    std::vector<std::string> launcher;
    // The monitoring listener on 127.0.0.1 and a port of its own (adminPort()), appended to the
    // conf file with the listen address.
    bool admin = false;
    // A descriptor the service gets as its standard input (a listening socket, as a FastCGI
    // process manager hands it over); -1: the test's own.
    int standardInput = -1;
};

// The real binary, started in a fresh temporary working directory.
class Service {
public:
    explicit Service(Options options = {});
    ~Service();

    // Starts the process. Waiting for the port, returns once the process itself listens on it
    // (or has exited, or ten seconds passed); a process that lost its port to another before it
    // could listen is started again on another port, which port() then gives.
    void start(bool waitForPort = true);

    int port() const { return port_; }

    int adminPort() const { return adminPort_; }

    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits for the process to end; returns its exit status, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();

    // The status waitpid gave for the ended process, which tells a signal from an exit code.
    int waitStatus() const { return status_; }

    pid_t pid() const { return pid_; }

    // The process's open file descriptors, from /proc/<pid>/fd (-1 when it cannot be read).
    int openDescriptors() const;
    // Polls until at most `limit` descriptors are open or the time-out passes; returns the
    // last count seen.
    int waitForDescriptorsAtMost(int limit,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // What descriptor `fd` of the process refers to (readlink of /proc/<pid>/fd/<fd>), or the
    // empty text when it is not open.
    std::string descriptorTarget(int fd) const;
    // Resident memory in KiB, VmRSS of /proc/<pid>/status (-1 when it cannot be read).
    long residentKiB() const;
    // The listening sockets the process holds, each once however many descriptors share it.
    size_t listeningSockets() const;

    // One request on a new connection; the answer parsed.
    Reply request(std::string_view raw, bool head = false);
    Reply get(std::string_view target);
    // Waits until stdout holds `text` (or time-out); returns whether it does.
    bool waitForOutput(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the process listens on the Unix-domain socket at `path` (or time-out); the
    // line that names a listener is written before the listener opens.
    bool waitForUnixListener(const std::string& path,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void writeConf();
    void launch();
    // Waits until the process listens on its port (true) or has exited.
    bool waitForListener();
    // Ended with status 1 on a port the fixture chose: the status of nothing but a listener
    // that failed, which on 127.0.0.1 and a port unused a moment before means that another
    // process (under ctest -j, another test's service) bound it in between.
    bool lostItsPort();
    // Only a socket of the process itself counts: a connection could reach another test's
    // service that took the port first.
    bool listensOn(int port) const;

    Options options_;
    TempDirectory dir_;
    int port_ = 0;
    int adminPort_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    int unreadPipe_ = -1;  // the read end held for StandardOutput::Unread
};

// A TCP port on 127.0.0.1 that nothing listens on at this moment; another process may take it
// before the caller does.
int unusedPort();

// Whether process `pid` itself holds a socket listening on the TCP port.
bool processListensOn(pid_t pid, int port);

// Raises this process's soft limit of open files towards `wanted` (at most the hard limit);
// a service started afterwards inherits it. Returns the soft limit now in force.
long raiseOpenFileLimit(long wanted);

// A test suite whose tests share one started service. The suite names itself as Suite and may
// hide options() to give the service's options.
template <class Suite>
class SharedServiceTest : public testing::Test {
public:
    static Options options() { return {}; }

protected:
    static void SetUpTestSuite() {
        service_ = new Service(Suite::options());
        service_->start();
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    static inline Service* service_ = nullptr;
};

// An answer's body decoded from the content coding it names: "gzip", "deflate" (a zlib stream)
// or "" (none). At most 64 KiB; "<bad stream>" when the body is not in that coding.
std::string decode(std::string_view body, std::string_view coding);

// A request text: method, target and extra header lines ("Name: value\r\n" each).
std::string requestText(std::string_view method,
                        std::string_view target,
                        std::string_view headers = "",
                        std::string_view body = "");

}  // namespace e2e
