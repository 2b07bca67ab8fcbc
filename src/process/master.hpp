#pragma once

// The master of the graceful mode: the process that was started stays for the life of the
// service (process 1 in a container, the main process under systemd). It serves nothing itself:
// a worker it starts from the same executable serves, and hands its listening sockets to the
// master once it does, so every later worker starts with them. The master relays signals,
// restarts on SIGHUP (a new worker, and once it serves, the old one drains), replaces a worker
// that dies, reaps every child, and writes the lines of all of it.
#include "logging/logger.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace process {

// How this process was started, for its workers: the executable's path (read when the process
// starts, so a binary replaced since is the one a restart runs), the arguments and the working
// directory.
struct Invocation {
    std::string executable;
    std::vector<std::string> arguments;
    std::string directory;

    static Invocation current(int argc, char** argv);
};

struct MasterOptions {
    Invocation invocation;
    // A new worker that does not serve within it is killed: GracefulTimeout, 60 s when that is
    // 0 (a drain without an end still needs a restart that ends).
    std::chrono::milliseconds readyTimeout{60'000};
    // After a worker dies unexpectedly, the waits before its replacements start: the first
    // starts at once, each further one waits twice as long, up to the largest.
    std::chrono::milliseconds firstBackOff{500};
    std::chrono::milliseconds largestBackOff{30'000};
    // Workers in a row that end before they serve, after which the master gives up.
    int startFailures = 5;
};

// The master's options from the settings and the command line.
MasterOptions masterOptions(const settings::ListenSettings& listen, int argc, char** argv);

// Serves as the master until the service ends; returns the process's exit status: the last
// serving worker's (0 after a drain that ended), the first worker's when it never served, 1
// when workers keep ending before they serve.
int runMaster(logging::Logger& log, MasterOptions options);

}  // namespace process
