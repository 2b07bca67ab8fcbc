#include "process/signals.hpp"

#include "server/http_server.hpp"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process {

namespace {

constexpr int kActedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};

// The signals held: those of kActedOn not ignored at start. Written once before any thread.
sigset_t held;

}  // namespace

void holdSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&held);
    for (int signal : kActedOn) {
        struct sigaction current {};

        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
            signal != SIGCHLD) {
            continue;
        }
        // An ignored SIGCHLD would make the kernel reap children itself, out of our sight.
        if (signal == SIGCHLD) ::signal(SIGCHLD, SIG_DFL);
        sigaddset(&held, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void releaseSignals() noexcept {
    ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

base::UniqueFd heldSignals() {
    return base::UniqueFd(::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK));
}

int nextSignal(int signals) {
    signalfd_siginfo caught;
    if (::read(signals, &caught, sizeof caught) != sizeof caught) return 0;
    return int(caught.ssi_signo);
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGCHLD:
            return "SIGCHLD";
        default:
            return "a signal";
    }
}

void endBySignal(int signal) {
    server::removeSocketFiles();
    if (::getpid() == 1) ::_exit(128 + signal);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Blocked in every thread: raised here and let in here, it ends the process.
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);  // not reached
}

void reopenLogs(logging::Logger& log, const std::string& who) {
    const std::vector<std::string> failures = log.reopen();
    log.info("%s reopened its log files (SIGUSR1)", {who});
    for (const std::string& failure : failures) {
        log.error("%s: a log file could not be reopened, the old one is kept: %s", {who, failure});
    }
}

void reapEndedChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace process
