#pragma once

// What the process that serves does with its signals, on a thread of its own (signals.hpp).
// Alone (Graceful off): SIGTERM, SIGINT and SIGHUP end it after a line naming the signal, and
// as process 1 it reaps the orphans of its namespace. As the worker of a master (Graceful on):
// SIGTERM and SIGINT drain it, after DrainDelay in which /readyz says so while every listener
// serves; the master's word drains it at once (another worker serves), and so does the master's
// end. Both: SIGUSR1 reopens the log files, SIGUSR2 is ignored, each with a line.
#include "logging/logger.hpp"
#include "process/hand_over.hpp"
#include "server/http_server.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace process {

struct ServingOptions {
    std::chrono::seconds timeout{0};     // how long a drain may take; 0 for no end
    std::chrono::seconds drainDelay{0};  // SIGTERM, SIGINT: serving on while /readyz says 503
    std::function<void()> draining;      // a drain begins: /readyz answers 503 from now on
};

// The options from the settings; `draining` as ServingOptions has it.
ServingOptions servingOptions(const settings::ListenSettings& listen,
                              std::function<void()> draining);

class ServingProcess {
public:
    // `handOver`: a worker's, from its master (handedOver()); otherwise the process serves
    // alone.
    ServingProcess(server::HttpServer& server,
                   logging::Logger& log,
                   HandOver& handOver,
                   ServingOptions options);

    // Acts on the held signals on a thread of its own for the rest of the process's life. Once,
    // after the loggers are set up. Throws std::system_error when the system refuses it.
    void start();

    // The server serves on `listening`: a worker tells its master, with the sockets.
    void serving(const std::vector<int>& listening);

private:
    void run();
    void onSignal(int signal);
    void onMaster();
    void drain(std::string_view why, std::chrono::seconds delay);
    void checkDrain();

    server::HttpServer& server_;
    logging::Logger& log_;
    HandOver& handOver_;
    const ServingOptions options_;
    const bool worker_;
    int master_;             // the channel from the master, a worker's, while it is there
    const std::string pid_;  // this process's, as its lines show it
    base::UniqueFd signals_;
    bool draining_ = false;         // a drain has begun
    bool replaced_ = false;         // the master's word: another worker serves
    bool listenersClosed_ = false;  // past the delay: the listeners are closed
    std::string why_;               // what began the drain
    std::chrono::steady_clock::time_point closeAt_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace process
