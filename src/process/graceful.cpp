/*
 * Runs a process's graceful ending and its restart without losing the listening sockets. One
 * detached thread polls a signal descriptor and, during a restart, a pipe from the successor, so
 * the state of drain and successor changes on that thread alone. SIGHUP forks and executes a
 * successor that inherits the sockets; once it reports itself ready, this process drains, while a
 * successor that fails leaves it serving. SIGTERM and SIGINT drain at once. Draining ends the
 * process, either when no connection is open or when the timeout runs out. Signals must be held
 * before start(), since a signalfd yields only blocked ones.
 */
#include "process/graceful.hpp"

#include "process/hand_over.hpp"
#include "runtime/event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace web {

namespace {

using namespace std::chrono_literals;

// The text gathered from the pipe must equal this exactly; any other text counts as the reason for
// a failure once the pipe ends.
constexpr std::string_view kReady = "ready";
// How often a drain looks whether its connections are gone.
constexpr auto kDrainPoll = 20ms;

// The signals of the mode: blocked in every thread and read from a descriptor by the mode's
// thread, so no handler runs.
sigset_t handledSignals() {
    // The same set is blocked, read through the signalfd and unblocked in the forked child, so a
    // signal added here is covered in all three places.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "SIGHUP";
    }
}

// An unset variable and an empty one both come back empty. The copy gives getenv the terminating
// null a view may lack.
std::string environmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? value : "";
}

// Why a child ended, for a line: "exit status 2", "signal 9".
std::string endOf(int status) {
    // A raw wait status packs the code: 512 gives "exit status 2", while a bare 9 gives "signal
    // 9".
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

// Records how to start this program again. The executable is kept as a path, so a restart runs
// whatever file stands there by then.
Invocation Invocation::current(int argc, char** argv) {
    Invocation invocation;
    char path[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length. When it
    // fails, argv[0] stands in.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    invocation.executable = n > 0 ? std::string(path, size_t(n)) : (argc > 0 ? argv[0] : "");
    for (int i = 0; i < argc; ++i) invocation.arguments.emplace_back(argv[i]);
    char directory[PATH_MAX];
    // On failure the directory stays empty, and restart() then skips its chdir.
    if (::getcwd(directory, sizeof directory)) invocation.directory = directory;
    return invocation;
}

// `listeners` must be in the order of the server's listening sockets: restart() pairs the two by
// index.
GracefulMode::GracefulMode(HttpServer& server,
                           logging::Logger& log,
                           Invocation invocation,
                           std::vector<HandedListener> listeners,
                           std::chrono::seconds timeout,
                           std::function<void()> draining)
    : server_(server),
      log_(log),
      invocation_(std::move(invocation)),
      listeners_(std::move(listeners)),
      timeout_(timeout),
      onDraining_(std::move(draining)),
      pid_(std::to_string(::getpid())) {}

// Threads inherit the mask of their creator, so this belongs before any other thread starts; a
// thread left unblocked could take the signal with its default action, which ends the process.
void GracefulMode::holdSignals() {
    const sigset_t set = handledSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void GracefulMode::start() {
    const sigset_t set = handledSignals();
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ < 0) {
        throw std::runtime_error(std::string("graceful mode: signalfd: ") + std::strerror(errno));
    }
    // The detached thread keeps using this object and is never joined, so the object must live as
    // long as the process.
    std::thread([this] { run(); }).detach();
}

void GracefulMode::announceServing() {
    const std::string path = environmentValue("NOTIFY_SOCKET");
    sockaddr_un address{};
    // A path that fills sun_path is refused too: with the usual 108 bytes, 107 is the longest
    // accepted.
    if (path.empty() || path.size() >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
    // Naming the pid tells the service manager which process is the main one after a restart. The
    // address length passed below leaves out a trailing null, which would count as part of an
    // abstract socket's name.
    const std::string state = "READY=1\nMAINPID=" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd,
             state.data(),
             state.size(),
             MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + path.size()));
    ::close(fd);
}

void GracefulMode::run() {
    for (;;) {
        pollfd watched[2] = {{signals_, POLLIN, 0}, {successor_.pipe, POLLIN, 0}};
        // Without a drain the poll sleeps until a descriptor has something; a drain needs the
        // timed wake-ups, as closing connections signal nothing here.
        const int wait = draining_ ? int(kDrainPoll.count()) : -1;
        if (::poll(watched, successor_.pipe >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) {
            log_.error("graceful mode: poll: %s", {std::strerror(errno)});
            std::this_thread::sleep_for(kDrainPoll);
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo caught;
            // The descriptor is non-blocking, so this takes every pending signal and stops when
            // the read finds none.
            while (::read(signals_, &caught, sizeof caught) == sizeof caught) {
                onSignal(int(caught.ssi_signo));
            }
        }
        // A restart begun by a signal just above may have set the pipe, but its `revents` is still
        // 0 from this turn's poll, so it is first read after the next one.
        if (successor_.pipe >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            onSuccessor();
        }
        if (draining_) checkDrain();
    }
}

void GracefulMode::onSignal(int signal) {
    if (signal != SIGHUP) {
        // A successor that has not taken over yet goes with this process.
        if (successor_.pid > 0) ::kill(successor_.pid, SIGTERM);
        drain(signalName(signal));
        return;
    }
    if (draining_) {
        log_.warning("process %s is draining; this SIGHUP is ignored", {pid_});
    } else if (successor_.pid > 0) {
        log_.warning("process %s: a restart is under way (process %s); this SIGHUP is ignored",
                     {pid_, std::to_string(successor_.pid)});
    } else {
        restart();
    }
}

void GracefulMode::restart() {
    const std::vector<int> sockets = server_.listeningSockets();
    std::string handed;
    // Builds entries of name, descriptor and address: listeners a and b on descriptors 7 and 9
    // give "a=7@X;b=9@Y". A negative descriptor is skipped without shifting the pairing.
    for (size_t i = 0; i < sockets.size() && i < listeners_.size(); ++i) {
        if (sockets[i] < 0) continue;
        if (!handed.empty()) handed += ';';
        handed +=
            listeners_[i].name + "=" + std::to_string(sockets[i]) + "@" + listeners_[i].address;
    }
    // `report`: inherited, for the successor's word; `exec`: closed by the exec itself, so its
    // end tells that the child runs its program and holds no descriptor of this process.
    int report[2];
    int exec[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        log_.error("process %s restart failed: pipe: %s; this process keeps serving",
                   {pid_, std::strerror(errno)});
        return;
    }
    if (::pipe2(exec, O_CLOEXEC) != 0) {
        log_.error("process %s restart failed: pipe: %s; this process keeps serving",
                   {pid_, std::strerror(errno)});
        ::close(report[0]);
        ::close(report[1]);
        return;
    }

    // Everything the child needs is made before it exists: between fork and exec it may make
    // async-signal-safe calls only.
    SuccessorEnvironment environment(environ, handed, report[1]);
    // execve wants mutable pointers; `argv` points into these copies, which must stay unchanged
    // until the exec.
    std::vector<std::string> arguments = invocation_.arguments;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* executable = invocation_.executable.c_str();
    const char* directory = invocation_.directory.c_str();

    EventLoop::childStarting(true);
    const pid_t pid = ::fork();
    const sigset_t handled = handledSignals();
    if (pid == 0) {
        // The mask outlives the exec: the successor starts as any process does.
        ::sigprocmask(SIG_UNBLOCK, &handled, nullptr);
        // Only the hand-over is inherited: the connections and files of this process are not.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        // The range call marked every descriptor from 3 up to close on exec; clearing the flag
        // again lets just these sockets and the report pipe through.
        for (int fd : sockets) {
            if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
        }
        ::fcntl(report[1], F_SETFD, 0);
        environment.namePid(::getpid());
        if (!*directory || ::chdir(directory) == 0) {
            ::execve(executable, argv.data(), environment.entries());
        }
        // Reached only when chdir or execve failed, so errno is from whichever it was. The parent
        // reads it from the pipe.
        const int error = errno;
        [[maybe_unused]] ssize_t n = ::write(exec[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved at once, because the closes that follow may overwrite errno. The parent must close its
    // write ends, or its reads would never meet the end of either pipe.
    const int forkError = errno;
    ::close(report[1]);
    ::close(exec[1]);
    int execError = 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(exec[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        // A successful exec closes the pipe with nothing written, so n is 0; a full int means the
        // child failed before running the program.
        if (n != sizeof execError) execError = 0;
    }
    ::close(exec[0]);
    EventLoop::childStarting(false);
    if (pid < 0) {
        ::close(report[0]);
        log_.error("process %s restart failed: fork: %s; this process keeps serving",
                   {pid_, std::strerror(forkError)});
        return;
    }
    if (execError != 0) {
        ::close(report[0]);
        ::waitpid(pid, nullptr, 0);
        log_.error("process %s restart failed: %s cannot be run: %s; this process keeps serving",
                   {pid_, invocation_.executable, std::strerror(execError)});
        return;
    }
    // From here run() watches the pipe too, and further SIGHUPs are refused until onSuccessor()
    // clears this.
    successor_ = {pid, report[0], {}};
    log_.info("process %s restarting (SIGHUP): process %s starts with the listening sockets",
              {pid_, std::to_string(pid)});
}

void GracefulMode::onSuccessor() {
    char buffer[4096];
    const ssize_t n = ::read(successor_.pipe, buffer, sizeof buffer);
    if (n > 0) {
        successor_.said.append(buffer, size_t(n));
        // The word may arrive split: "rea" returns here, and "dy" then completes it.
        if (successor_.said != kReady) return;  // the rest, or the end, comes next
        ::close(successor_.pipe);
        log_.info("process %s restarted: process %s serves now",
                  {pid_, std::to_string(successor_.pid)});
        // The successor is the service's main process now: it is no longer this one's to end.
        successor_ = {};
        drain("restart");
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // The end: the successor could not start, and has gone or is going.
    ::close(successor_.pipe);
    int status = 0;
    const pid_t pid = successor_.pid;
    // Blocks until the child is gone, which also reaps it; signals arriving meanwhile stay
    // pending.
    const bool ended = ::waitpid(pid, &status, 0) == pid;
    std::string why = successor_.said.empty() ? "it said nothing" : successor_.said;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    log_.error(
        "process %s restart failed: process %s ended before it served (%s): %s; this "
        "process keeps serving",
        {pid_, std::to_string(pid), ended ? endOf(status) : "unknown", why});
    successor_ = {};
}

void GracefulMode::drain(std::string_view why) {
    // A repeated signal neither extends the deadline nor runs the callback again.
    if (draining_) return;
    draining_ = true;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    onDraining_();
    server_.drain();
    log_.info("process %s draining (%s): no new connections, %s open",
              {pid_, why, std::to_string(server_.openConnections())});
}

void GracefulMode::checkDrain() {
    const size_t open = server_.openConnections();
    if (open == 0) {
        log_.info("process %s drained: every connection has ended", {pid_});
        // Ends the process without destructors or exit handlers, which could otherwise run while
        // other threads still use the same objects.
        std::_Exit(0);
    }
    // A timeout of 0 sets no limit: the drain then lasts until the last connection ends.
    if (timeout_.count() > 0 && std::chrono::steady_clock::now() >= deadline_) {
        log_.warning("process %s: the drain outlasted GracefulTimeout (%ss): %s connections cut",
                     {pid_, std::to_string(timeout_.count()), std::to_string(open)});
        std::_Exit(1);
    }
}

}  // namespace web
