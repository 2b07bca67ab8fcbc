// The service's process: its start-up plan (startup/), then serving until the listeners stop.
#include "base/unique_fd.hpp"
#include "config/environment_layer.hpp"
#include "logging/logger.hpp"
#include "process/hand_over.hpp"
#include "process/master.hpp"
#include "process/serving_process.hpp"
#include "process/signals.hpp"
#include "server/http_server.hpp"
#include "settings/load.hpp"
#include "startup/plan.hpp"
#include "startup/startup_error.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <memory>
#include <new>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What the start-up reads from this process: its directories and its environment.
startup::Inputs processInputs(int argc, char** argv) {
    std::error_code ec;
    const fs::path workDir = fs::current_path(ec);
    if (ec) throw std::runtime_error(ec.message());
    return {
        .workingDirectory = workDir,
        .applicationDirectory = settings::applicationDirectory(argc > 0 ? argv[0] : "", workDir),
        .env = settings::processEnvironment(),
        .environment = config::processEnvironment()};
}

// Runs `start`, which starts a thread or takes memory; when the system refuses it, a critical
// line names `what` could not start and the process ends with status 1 (other threads may be
// running: no destructors under them).
template <class Start>
void startOrEnd(logging::Logger& log,
                process::HandOver& handOver,
                const char* what,
                Start&& start) {
    std::string refusal;
    try {
        start();
        return;
    } catch (const std::system_error& failure) {
        refusal = failure.what();
    } catch (const std::bad_alloc&) {
        refusal = "out of memory";
    }
    const std::string line = std::string("serving could not start: ") + what + ": " + refusal;
    log.critical("%s", {line});
    handOver.failed(line);
    std::_Exit(1);
}

// Serving: the listeners the plan lists, taken over from the master where it hands one over,
// served until they stop. A service that cannot listen, or stopped listening, ends with status 1.
int serve(startup::Service& service, process::HandOver& handOver) {
    logging::Logger& webLog = service.webLog;
    server::ServerOptions& options = service.server;
    for (size_t i = 0; i < options.listeners.size(); ++i) {
        server::ListenerOptions& listener = options.listeners[i];
        // Only a TCP socket is handed over by a restart (Graceful refuses the others).
        if (listener.source != server::SocketSource::tcp) continue;
        handOver.handOver(service.listenerNames[i], listener, webLog);
    }
    handOver.closeUntaken(webLog);
    admin::Readiness* readiness = service.monitoring ? &service.monitoring->readiness : nullptr;
    std::unique_ptr<process::ServingProcess> process;
    options.serving = [&process, readiness](const std::vector<int>& listening) {
        if (readiness) readiness->serving();
        process->serving(listening);
    };
    server::HttpServer server(*service.dispatcher, webLog, options);
    if (std::optional<std::string> refusal = server.refusal()) {
        throw startup::StartupError(std::move(*refusal));
    }
    process = std::make_unique<process::ServingProcess>(
        server, webLog, handOver, process::servingOptions(service.settings.Listen, [readiness] {
            if (readiness) readiness->draining();
        }));
    startOrEnd(webLog, handOver, "the signal thread", [&] { process->start(); });

    // The listener task; the main thread waits for it to stop serving.
    const std::vector<startup::Announced>& announced = service.announced;
    std::promise<void> ended;
    std::thread listener;
    const auto listenAndServe = [&] {
        for (size_t i = 0; i < announced.size(); ++i) {
            webLog.info(announced[i].line, {options.listeners[i].address});
        }
        std::string failure;
        startOrEnd(webLog, handOver, "the server's I/O threads", [&] { failure = server.run(); });
        const size_t failed = server.failedListener();
        const char* prefix = announced[failed < announced.size() ? failed : 0].failure;
        webLog.critical(prefix, {failure});
        handOver.failed(prefix + failure);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ended.set_value();
    };
    startOrEnd(
        webLog, handOver, "the listener thread", [&] { listener = std::thread(listenAndServe); });
    listener.detach();
    ended.get_future().wait();
    // Other threads may still be serving: leave without running destructors under them.
    std::_Exit(1);
}

// Every connection and every larger cached file holds a descriptor: allow as many as the
// system lets this process have.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A standard descriptor closed at start would be handed out again by the next open or socket,
// and console lines would then go into a file or socket of the service's own: hold each
// closed one with /dev/null.
void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        base::UniqueFd null(::open("/dev/null", O_RDWR));
        if (null.fd() == fd) {
            null.release();  // it holds the place itself
        } else if (null) {
            ::dup2(null.fd(), fd);
        }
    }
}

// glibc raises its threshold for mmap'ed allocations to the largest block freed so far (a
// listing, a large answer), and its trim threshold with it: from then on blocks of that size
// come from the arenas, whose tops stay resident. Fixed thresholds send large blocks back to
// the system when they are freed, and let an idle loop trim the rest (event_loop.cpp).
void keepLargeBlocksOutOfTheArenas() {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    process::holdSignals();
    keepLargeBlocksOutOfTheArenas();
    raiseDescriptorLimit();
    logging::Logger serviceLog;
    logging::Logger webLog;
    process::HandOver handOver;
    try {
        handOver.readEnvironment(webLog, ::getpid());
        startup::Options options;
        // With Graceful on, the started process goes no further than this: it is the master,
        // and its workers run the start to its end.
        options.modesSettled = [&](const settings::Settings& settings) {
            if (!settings.Listen.Graceful || handOver.handedOver()) return;
            std::_Exit(
                process::runMaster(webLog, process::masterOptions(settings.Listen, argc, argv)));
        };
        startup::Service service(processInputs(argc, argv), std::move(options), serviceLog, webLog);
        if (const auto failure = startup::start(service)) {
            handOver.failed(failure->text);
            return failure->status;
        }
        return serve(service, handOver);
    } catch (const std::system_error& failure) {
        // A resource the system refused before the plan's steps could name it.
        webLog.critical("start-up failed: %s", {failure.what()});
        handOver.failed(failure.what());
        return 1;
    } catch (const std::bad_alloc&) {
        webLog.critical("start-up failed: out of memory");
        handOver.failed("out of memory");
        return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        handOver.failed(failure.what());
        return 2;
    }
}
