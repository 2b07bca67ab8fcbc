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

namespace process {

// The pid the hand-over is meant for, the listening sockets
// ("http=3@127.0.0.1:8080;https=4@:10443": name, descriptor, the address it was opened for) and the
// channel that hears "ready" or why the start failed.
inline constexpr std::string_view kListenPidVariable = "KELVRA_LISTEN_PID";
inline constexpr std::string_view kListenersVariable = "KELVRA_LISTEN_FDS";
inline constexpr std::string_view kReadyVariable = "KELVRA_READY_FD";

// Why descriptor `fd` cannot be served as a handed-over TCP listener (not open, not a socket,
// not IPv4 or IPv6, not a stream, not listening), or empty when it can.
std::string whyNotListening(int fd);

// Why descriptor `fd` cannot be the channel to the master (not open, not a Unix-domain packet
// socket), or empty when it can.
std::string whyNotReportChannel(int fd);

// The environment a worker starts with: `current` without any hand-over variables and without
// NOTIFY_SOCKET (the master alone speaks to systemd), plus a hand-over of `listeners` (as
// kListenersVariable holds them) and the channel `channel`. The pid it names is written in by
// the child, between fork and exec.
class WorkerEnvironment {
public:
    WorkerEnvironment(char** current, const std::string& listeners, int channel);

    // Async-signal-safe: writes `pid` into the kListenPidVariable entry.
    void namePid(pid_t pid) noexcept;

    char** entries() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    char* pid_ = nullptr;  // the digits of the kListenPidVariable entry
};

// The master's word to a worker on the channel: drain, another worker serves now.
inline constexpr std::string_view kDrainWord = "drain";
// A worker's first word on the channel once it serves: then a line "name@address" for each of
// its listening sockets, which travel with it (SCM_RIGHTS), in the same order.
inline constexpr std::string_view kReadyWord = "ready";

// What the master handed over when it started this process as a worker. Nothing when this
// process was started otherwise.
class HandOver {
public:
    // Read from the environment and removed from it, so that nothing this process starts sees
    // it: before any thread starts. Variables that do not name this process (`pid`), and
    // descriptors that are not what they are named as, are passed over with a warning each.
    void readEnvironment(logging::Logger& log, pid_t pid);

    // Whether a hand-over named this process: a master started it as its worker.
    bool handedOver() const { return named_; }

    // Serves `listener` (named `name` in the hand-over) from the socket handed over for it, if
    // there is one. A socket keeps the address it was opened for; when the settings now give
    // another, a warning says so and `listener.address` becomes the socket's.
    void handOver(const std::string& name, server::ListenerOptions& listener, logging::Logger& log);

    // Closes the sockets no listener took: their listeners are gone from the settings.
    void closeUntaken(logging::Logger& log);

    // Tells the master this process serves, with `listening`, the server's listening sockets
    // in the order of the listeners handOver() was asked about (-1 for one not open); the
    // channel stays open for the master's word (channel()), also when the master has gone.
    void ready(const std::vector<int>& listening);

    // Tells the master why this process could not start, and closes the channel.
    void failed(std::string_view why);

    // The channel: after ready(), readable when the master has a word (kDrainWord) or is gone;
    // -1 when there is none. It stays open from readEnvironment() until failed().
    int channel() const { return channel_.fd(); }

private:
    struct Socket {
        std::string name;
        base::UniqueFd fd;
        std::string address;
    };

    struct Served {
        std::string name;
        std::string address;
    };

    bool named_ = false;
    std::vector<Socket> sockets_;
    std::vector<Served> served_;  // every listener handOver() was asked about
    base::UniqueFd channel_;
};

}  // namespace process
