#include "process/serving_process.hpp"

#include "process/signals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace process {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a drain looks whether its connections are gone.
constexpr auto kDrainPoll = 20ms;

}  // namespace

ServingOptions servingOptions(const settings::ListenSettings& listen,
                              std::function<void()> draining) {
    ServingOptions options;
    options.timeout = std::chrono::seconds(std::max<int64_t>(0, listen.GracefulTimeout));
    options.drainDelay = std::chrono::seconds(std::max<int64_t>(0, listen.DrainDelay));
    options.draining = std::move(draining);
    return options;
}

ServingProcess::ServingProcess(server::HttpServer& server,
                               logging::Logger& log,
                               HandOver& handOver,
                               ServingOptions options)
    : server_(server),
      log_(log),
      handOver_(handOver),
      options_(std::move(options)),
      worker_(handOver.handedOver()),
      master_(handOver.channel()),
      pid_(std::to_string(::getpid())) {}

void ServingProcess::start() {
    signals_ = heldSignals();
    if (!signals_) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    std::thread([this] { run(); }).detach();
}

void ServingProcess::serving(const std::vector<int>& listening) {
    handOver_.ready(listening);
}

void ServingProcess::run() {
    for (;;) {
        pollfd watched[2] = {{signals_.fd(), POLLIN, 0}, {master_, POLLIN, 0}};
        const int wait = draining_ ? int(kDrainPoll.count()) : -1;
        if (::poll(watched, master_ >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) {
            log_.error("process %s: poll: %s", {pid_, std::strerror(errno)});
            std::this_thread::sleep_for(kDrainPoll);
        }
        if (watched[0].revents & POLLIN) {
            while (const int signal = nextSignal(signals_.fd())) onSignal(signal);
        }
        if (master_ >= 0 && watched[1].revents) onMaster();
        if (draining_) checkDrain();
    }
}

void ServingProcess::onSignal(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            if (!worker_) {
                log_.info("process %s ended by %s", {pid_, signalName(signal)});
                endBySignal(signal);
            }
            if (signal == SIGHUP) {
                log_.warning("process %s: SIGHUP ignored: a worker's master restarts the service",
                             {pid_});
            } else {
                drain(signalName(signal), options_.drainDelay);
            }
            return;
        case SIGUSR1:
            reopenLogs(log_, "process " + pid_);
            return;
        case SIGCHLD:
            if (::getpid() == 1) reapEndedChildren();
            return;
        default:
            log_.warning("process %s: %s ignored", {pid_, signalName(signal)});
            return;
    }
}

void ServingProcess::onMaster() {
    char word[64];
    const ssize_t n = ::recv(master_, word, sizeof word, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0 && std::string_view(word, size_t(n)) == kDrainWord) {
        replaced_ = true;
        drain("restart", 0s);
        return;
    }
    if (n > 0) return;
    // The channel stays open (its owner is the hand-over, used on another thread); it is only
    // no longer watched.
    master_ = -1;
    drain("the master has gone", 0s);
}

void ServingProcess::drain(std::string_view why, std::chrono::seconds delay) {
    if (!draining_) {
        draining_ = true;
        why_ = why;
        // Replaced, the service as a whole stays ready: the new worker answers /readyz.
        if (options_.draining && !replaced_) options_.draining();
        closeAt_ = Clock::now() + delay;
        if (delay.count() > 0) {
            log_.info(
                "process %s draining (%s): /readyz answers 503, every listener serves for "
                "DrainDelay (%ss)",
                {pid_, why_, std::to_string(delay.count())});
        }
    } else if (!listenersClosed_ && delay.count() == 0) {
        closeAt_ = Clock::now();  // another worker serves: no reason to wait
    }
    checkDrain();
}

void ServingProcess::checkDrain() {
    const auto now = Clock::now();
    // Replaced, this worker closes every listener, the monitoring one too, and serves what each
    // took; otherwise the monitoring listener stays open to the end and is not waited for.
    const std::optional<http::ListenerName> spared =
        replaced_ ? std::nullopt : std::optional(http::ListenerName::admin);
    if (!listenersClosed_) {
        if (now < closeAt_) return;
        listenersClosed_ = true;
        deadline_ = now + options_.timeout;
        // The monitoring listener closes last, so /readyz tells why until the end; unless
        // another worker serves, whose /readyz is the service's.
        server_.drain(spared);
        log_.info("process %s draining (%s): no new connections, %s open",
                  {pid_, why_, std::to_string(server_.openConnections(spared))});
    }
    // A listener just closed may still be taking a connection on one of its threads.
    const size_t open = server_.openConnections(spared);
    if (open == 0 && !server_.accepting(spared)) {
        server_.drain();
        log_.info("process %s drained: every connection has ended", {pid_});
        std::_Exit(0);
    }
    if (options_.timeout.count() > 0 && now >= deadline_) {
        log_.warning("process %s: the drain outlasted GracefulTimeout (%ss): %s connections cut",
                     {pid_, std::to_string(options_.timeout.count()), std::to_string(open)});
        std::_Exit(1);
    }
}

}  // namespace process
