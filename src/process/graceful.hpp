#pragma once

// The graceful mode of the process: SIGTERM and SIGINT drain the server and end the process;
// SIGHUP starts a successor from the same executable that takes the listening sockets over, and
// drains this process once the successor serves.
#include "logging/logger.hpp"
#include "server/http_server.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace web {

// How this process was started, for its successor: the executable's path (read when the
// process starts, so a binary replaced since is the one a restart runs), the arguments and the
// working directory.
struct Invocation {
    std::string executable;
    std::vector<std::string> arguments;
    std::string directory;

    static Invocation current(int argc, char** argv);
};

// A listener as a restart hands it over.
struct HandedListener {
    std::string name;     // "http", "https"
    std::string address;  // the address its socket was opened for
};

class GracefulMode {
public:
    // `listeners`: in the order of the server's; `timeout`: how long a drain may take, 0 for no
    // end; `draining`: called as a drain begins, before the listeners close.
    GracefulMode(HttpServer& server,
                 logging::Logger& log,
                 Invocation invocation,
                 std::vector<HandedListener> listeners,
                 std::chrono::seconds timeout,
                 std::function<void()> draining);

    // SIGTERM, SIGINT and SIGHUP wait from now on, blocked in this thread and in every thread
    // started afterwards: before any other thread starts, since one that lets them in would
    // end the process by their default action.
    static void holdSignals();

    // Acts on those signals, held since holdSignals(), on a thread of its own for the rest of
    // the process's life. Once.
    void start();

    // The server serves: systemd, when it asked (NOTIFY_SOCKET), learns that this process is
    // ready and the service's main one.
    static void announceServing();

private:
    struct Successor {
        pid_t pid = -1;
        int pipe = -1;  // read end: "ready", or why it failed, then the end
        std::string said;
    };

    void run();
    void onSignal(int signal);
    void restart();
    void onSuccessor();
    void drain(std::string_view why);
    void checkDrain();

    HttpServer& server_;
    logging::Logger& log_;
    const Invocation invocation_;
    const std::vector<HandedListener> listeners_;
    const std::chrono::seconds timeout_;
    const std::function<void()> onDraining_;
    const std::string pid_;  // this process's, as its lines show it
    int signals_ = -1;       // signalfd of the held signals
    Successor successor_;
    bool draining_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace web
