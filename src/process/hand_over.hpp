#pragma once

// The hand-over a process finds when the process that started it passes it listening sockets
// and a channel to report on: three environment variables, obeyed only when they name this
// process, as sd_listen_fds does with LISTEN_PID.
#include "base/unique_fd.hpp"
#include "logging/logger.hpp"
#include "server/http_server.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace web {

// The pid the hand-over is meant for, the listening sockets
// ("http=3@127.0.0.1:8080;https=4@:10443": name, descriptor, the address it was opened for) and the
// channel that hears "ready" or why the start failed.
inline constexpr std::string_view kListenPidVariable = "KELVRA_LISTEN_PID";
inline constexpr std::string_view kListenersVariable = "KELVRA_LISTEN_FDS";
inline constexpr std::string_view kReadyVariable = "KELVRA_READY_FD";

// Why descriptor `fd` cannot be served as a handed-over TCP listener (not open, not a socket,
// not IPv4 or IPv6, not a stream, not listening), or empty when it can.
std::string whyNotListening(int fd);

// Why descriptor `fd` cannot be the channel a report is written to (not open, neither a pipe
// nor a socket), or empty when it can.
std::string whyNotReportChannel(int fd);

// The environment a successor starts with: `current` without any hand-over variables, plus a
// hand-over of `listeners` (as kListenersVariable holds them) and the report channel
// `channel`. The pid it names is written in by the child, between fork and exec.
class SuccessorEnvironment {
public:
    SuccessorEnvironment(char** current, const std::string& listeners, int channel);

    // Async-signal-safe: writes `pid` into the kListenPidVariable entry.
    void namePid(pid_t pid) noexcept;

    char** entries() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    char* pid_ = nullptr;  // the digits of the kListenPidVariable entry
};

// What the process before this one handed over when it started this one. Nothing when this
// process was started otherwise.
class Predecessor {
public:
    // Read from the environment and removed from it, so that nothing this process starts sees
    // it: before any thread starts. Variables that do not name this process (`pid`), and
    // descriptors that are not what they are named as, are passed over with a warning each.
    void readEnvironment(logging::Logger& log, pid_t pid);

    // Whether a hand-over named this process: it was started as a successor.
    bool handedOver() const { return named_; }

    // Serves `listener` (named `name` in the hand-over) from the socket handed over for it, if
    // there is one. A socket keeps the address it was opened for; when the settings now give
    // another, a warning says so and `listener.address` becomes the socket's.
    void handOver(const std::string& name, ListenerOptions& listener, logging::Logger& log);

    // Closes the sockets no listener took: their listeners are gone from the settings.
    void closeUntaken(logging::Logger& log);

    // Tells the predecessor this process serves, or why it could not start; once.
    void ready();
    void failed(std::string_view why);

private:
    struct Socket {
        std::string name;
        base::UniqueFd fd;
        std::string address;
    };

    void tell(std::string_view message);

    bool named_ = false;
    std::vector<Socket> sockets_;
    base::UniqueFd channel_;
};

}  // namespace web
