/*
 * Keeps one worker process serving and replaces it on SIGHUP or when it dies. A single thread
 * polls a signalfd and the workers' channels, with the nearest deadline as its timeout. A worker
 * moves from starting_ to serving_ when its ready word arrives, and to leaving_ once it is
 * replaced; its end is handled in onEnded() according to which of these holds it. The ready word
 * also brings copies of the listening sockets, which held_ keeps open for the next launch(). The
 * loop ends when exit_ is set, or when a stop has seen the last worker reaped.
 */
#include "process/master.hpp"

#include "base/unique_fd.hpp"
#include "process/hand_over.hpp"
#include "process/signals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A worker that served this long before it died did not die at start: its death begins a new
// count of the back-off.
constexpr auto kServedLongEnough = 30s;
// The most listening sockets a ready word carries.
constexpr size_t kMostSockets = 16;

// Why a child ended, for a line: "exit status 2", "signal 9".
std::string endOf(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The exit status that hands on how a child ended: 128 + the signal that killed it.
int exitStatusOf(int status) {
    // A worker that exits with 2 gives 2; one killed by signal 9 gives 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Cut to tenths, and a zero tenth is left out: 1500 ms gives "1.5s", 2000 ms "2s".
std::string seconds(std::chrono::milliseconds wait) {
    const auto tenths = wait.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
           "s";
}

// Tells systemd, when it asked (NOTIFY_SOCKET), the service's state.
void notifySystemd(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    const size_t length = path ? std::strlen(path) : 0;
    // Without the variable, or with a path that does not fit sun_path with its end mark, nothing
    // is sent.
    if (length == 0 || length >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    // The address length passed to sendto() counts just the name's bytes, because in an abstract
    // name a trailing zero byte would be part of the name.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
    const base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    ::sendto(fd.fd(),
             state.data(),
             state.size(),
             MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + length));
}

// The master's own open copy of a listening socket. While it is open the kernel keeps queueing
// connections, even when the worker that accepted them has died.
struct HeldSocket {
    std::string name;
    std::string address;
    base::UniqueFd fd;
};

struct Worker {
    pid_t pid = -1;
    base::UniqueFd channel;
    std::string said;  // why it could not start, as it said
    Clock::time_point started;
    // Set by onServing(); onEnded() measures from it whether the worker served long enough to
    // clear deaths_.
    Clock::time_point servedSince;
};

// At most one worker is starting and one serving, while several may be leaving; a pid is in one of
// the three at a time. All state belongs to the thread in run(), so nothing is locked.
class Master {
public:
    Master(logging::Logger& log, MasterOptions options)
        : log_(log), options_(std::move(options)), pid_(std::to_string(::getpid())) {}

    int run();

private:
    // `text` brings its own joint, ": " or a space, and may hold %s places that the logger fills.
    std::string line(std::string_view text) const {
        return "master process " + pid_ + std::string(text);
    }

    void start(std::string_view why);
    std::optional<Worker> launch(std::string& error);
    void onSignal(int signal);
    void stop(int signal);
    // Reads one word of the worker's; false when there is none now, or the channel has ended.
    bool onWord(Worker& worker);
    void onServing(std::vector<HeldSocket> sockets);
    void onEnded(pid_t pid, int status);
    void onStartFailed(pid_t worker, const std::string& why, int status);
    void onDeadlines();
    std::optional<Clock::time_point> nextDeadline() const;
    void relay(int signal);

    // The wait before the next worker starts, after deaths_ unexpected ends in a row.
    std::chrono::milliseconds backOff() const {
        // The first death costs no wait, the second firstBackOff, the third twice that, the fourth
        // four times, up to largestBackOff. The shift stops at 20 so that a long row of deaths
        // cannot overflow it.
        if (deaths_ <= 1) return std::chrono::milliseconds(0);
        return std::min(options_.largestBackOff,
                        options_.firstBackOff * (int64_t(1) << std::min(deaths_ - 2, 20)));
    }

    logging::Logger& log_;
    const MasterOptions options_;
    const std::string pid_;
    // Filled from a worker's ready word and emptied by stop(); launch() passes on what is here.
    std::vector<HeldSocket> held_;
    std::optional<Worker> serving_;
    std::optional<Worker> starting_;
    std::vector<pid_t> leaving_;  // told to drain, or killed: theirs to end
    bool everServed_ = false;
    bool stopping_ = false;
    // The serving worker's exit status when it ends during a stop; stays 0 if none was serving.
    int stopStatus_ = 0;
    int deaths_ = 0;        // unexpected ends in a row
    int failedStarts_ = 0;  // replacements in a row that ended before they served
    // When the next worker is due after a back-off; empty when none is.
    std::optional<Clock::time_point> replaceAt_;
    // Once set, the loop in run() ends with this status at its next check.
    std::optional<int> exit_;
};

int Master::run() {
    const base::UniqueFd signals = heldSignals();
    if (!signals) {
        log_.critical(line(": signalfd: %s"), {std::strerror(errno)});
        return 1;
    }
    // The first worker gets an empty list of sockets. If it cannot be launched, start() sets exit_
    // and the loop is not entered.
    start("");
    while (!exit_) {
        // A stop is complete when the last worker has been reaped, those still draining from
        // earlier restarts included.
        if (stopping_ && !serving_ && !starting_ && leaving_.empty()) return stopStatus_;
        pollfd watched[3] = {{signals.fd(), POLLIN, 0}};
        nfds_t count = 1;
        for (const auto* worker : {&starting_, &serving_}) {
            // A channel that has ended is reset and left out here; watched further, its hang-up
            // would wake poll() at once in each round.
            if (*worker && (*worker)->channel)
                watched[count++] = {(*worker)->channel.fd(), POLLIN, 0};
        }
        int wait = -1;
        if (const auto deadline = nextDeadline()) {
            // Rounded up: with 0.4 ms left, a wait of 0 would spin until the deadline, while 1 ms
            // passes it. A deadline already gone is clamped to 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            wait = int(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        if (::poll(watched, count, wait) < 0 && errno != EINTR) {
            log_.error(line(": poll: %s"), {std::strerror(errno)});
            ::usleep(100'000);
            continue;
        }
        if (watched[0].revents & POLLIN) {
            while (const int signal = nextSignal(signals.fd())) onSignal(signal);
        }
        for (nfds_t i = 1; i < count; ++i) {
            if (!watched[i].revents) continue;
            // A worker may have ended, or begun to serve, while the signals were read.
            for (auto* worker : {&starting_, &serving_}) {
                // Matched by descriptor number, not by worker. Should a number freed meanwhile
                // belong to a newer channel, onWord() does not wait and finds nothing to read.
                if (*worker && (*worker)->channel.fd() == watched[i].fd) {
                    // One record per round is enough: poll() reports the channel again while more
                    // are queued.
                    onWord(**worker);
                    break;
                }
            }
        }
        // Comes after the words are read, so a ready word that has arrived by the time limit
        // counts before the worker would be killed.
        onDeadlines();
    }
    return *exit_;
}

// The earlier of the due replacement and the starting worker's time limit; with neither, poll()
// waits without end.
std::optional<Clock::time_point> Master::nextDeadline() const {
    std::optional<Clock::time_point> next = replaceAt_;
    if (starting_) {
        const auto until = starting_->started + options_.readyTimeout;
        if (!next || until < *next) next = until;
    }
    return next;
}

void Master::onDeadlines() {
    const auto now = Clock::now();
    if (replaceAt_ && now >= *replaceAt_) {
        replaceAt_.reset();
        if (!starting_) start("");
    }
    if (starting_ && now >= starting_->started + options_.readyTimeout) {
        // Killed, it is no longer a restart under way: the next SIGHUP is heard.
        ::kill(starting_->pid, SIGKILL);
        // Listed as leaving so that onEnded() reaps it silently; its failure is reported right
        // here.
        leaving_.push_back(starting_->pid);
        const pid_t pid = starting_->pid;
        starting_.reset();
        // The killed worker has no exit status yet, so 1 stands in; it matters if this was the
        // first worker. starting_ is already empty, as onStartFailed() expects.
        onStartFailed(
            pid, "did not serve within " + seconds(options_.readyTimeout) + " and is killed", 1);
    }
}

// Call with starting_ empty, since it is overwritten at the end. An empty `why` marks a start that
// is not a requested restart and changes the log line alone.
void Master::start(std::string_view why) {
    std::string error;
    std::optional<Worker> worker = launch(error);
    if (!worker) {
        if (serving_) {
            log_.error(line(" restart failed: %s; worker %s keeps serving"),
                       {error, std::to_string(serving_->pid)});
            return;
        }
        // With no worker serving, a failed launch ends the master; the back-off covers workers
        // that ran and then failed.
        log_.critical(line(": no worker could start: %s"), {error});
        exit_ = 1;
        return;
    }
    if (why.empty()) {
        log_.info(line(": worker %s starts"), {std::to_string(worker->pid)});
    } else {
        log_.info(line(" restarting (%s): worker %s starts with the listening sockets"),
                  {why, std::to_string(worker->pid)});
    }
    starting_ = std::move(worker);
}

// Returns once the child runs its program or has failed to: the child writes errno into a pipe
// that a successful exec closes. On failure `error` says why and the result is empty. Serving is a
// later step, seen on the channel.
std::optional<Worker> Master::launch(std::string& error) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return std::nullopt;
    }
    base::UniqueFd channel(ends[0]);
    const base::UniqueFd theirs(ends[1]);
    // Closed by the exec itself: its end tells that the child runs its program.
    int execEnds[2];
    if (::pipe2(execEnds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const base::UniqueFd execRead(execEnds[0]);
    base::UniqueFd execWrite(execEnds[1]);

    // Everything the child needs is made before it exists: between fork and exec it may make
    // async-signal-safe calls only.
    std::string listeners;
    std::vector<int> inherited;
    for (const HeldSocket& socket : held_) {
        if (!listeners.empty()) listeners += ';';
        // The master's own descriptor numbers can be named, because fork copies the descriptor
        // table and exec keeps the numbers.
        listeners += socket.name + "=" + std::to_string(socket.fd.fd()) + "@" + socket.address;
        inherited.push_back(socket.fd.fd());
    }
    WorkerEnvironment environment(environ, listeners, theirs.fd());
    std::vector<std::string> arguments = options_.invocation.arguments;
    std::vector<char*> argv;
    // These point into `arguments`, which must stay unchanged until the exec.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* executable = options_.invocation.executable.c_str();
    const char* directory = options_.invocation.directory.c_str();

    const pid_t pid = ::fork();
    if (pid == 0) {
        releaseSignals();
        // Only the hand-over is inherited: the files of this process are not.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        // Follows the close_range() call, which marks everything from 3 up close-on-exec; the flag
        // is then lifted from the sockets and the channel handed over. Marking rather than closing
        // keeps the exec pipe usable for an error report.
        for (int fd : inherited) ::fcntl(fd, F_SETFD, 0);
        ::fcntl(theirs.fd(), F_SETFD, 0);
        environment.namePid(::getpid());
        // An empty directory means it could not be read at the start; the child then stays where
        // the master is.
        if (!*directory || ::chdir(directory) == 0) {
            ::execve(executable, argv.data(), environment.entries());
        }
        // Reached when chdir() or execve() failed. errno is saved before write() can change it.
        const int failure = errno;
        [[maybe_unused]] ssize_t n = ::write(execWrite.fd(), &failure, sizeof failure);
        ::_exit(127);
    }
    const int forkError = errno;
    // The parent's write end has to go before the read below: left open, it would keep the pipe
    // from ending after a successful exec.
    execWrite.reset();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(forkError);
        return std::nullopt;
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(execRead.fd(), &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    // No bytes mean the exec closed the pipe. A child that reported an error is reaped here, so
    // onEnded() does not hear of it.
    if (n == sizeof execError && execError != 0) {
        ::waitpid(pid, nullptr, 0);
        error = options_.invocation.executable + " cannot be run: " + std::strerror(execError);
        return std::nullopt;
    }
    Worker worker;
    worker.pid = pid;
    // The other end, `theirs`, closes in the master on return, so the channel ends when the
    // worker's side is gone.
    worker.channel = std::move(channel);
    worker.started = Clock::now();
    return worker;
}

void Master::onSignal(int signal) {
    switch (signal) {
        // Several children that end close together may raise a single SIGCHLD, so waitpid() is
        // repeated until none is left to reap.
        case SIGCHLD: {
            int status = 0;
            pid_t pid;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) onEnded(pid, status);
            return;
        }
        case SIGTERM:
        case SIGINT:
            stop(signal);
            return;
        // The checks keep to one starting worker at a time. Past the last one a worker is serving,
        // and it goes on doing so until the new one is ready.
        case SIGHUP:
            if (stopping_) {
                log_.warning(line(" is stopping; this SIGHUP is ignored"));
            } else if (starting_) {
                log_.warning(line(": a restart is under way (worker %s); this SIGHUP is ignored"),
                             {std::to_string(starting_->pid)});
            } else if (!serving_) {
                log_.warning(
                    line(": no worker serves now, a new one starts soon; this SIGHUP "
                         "is ignored"));
            } else {
                start("SIGHUP");
            }
            return;
        case SIGUSR1:
            reopenLogs(log_, "master process " + pid_);
            relay(SIGUSR1);
            return;
        default:
            log_.warning(line(": %s ignored"), {signalName(signal)});
            return;
    }
}

// Leaves out the draining workers in leaving_; stop() signals those itself.
void Master::relay(int signal) {
    for (const auto* worker : {&serving_, &starting_}) {
        if (*worker) ::kill((*worker)->pid, signal);
    }
}

void Master::stop(int signal) {
    // A replacement still waiting for its time would otherwise start in the middle of the stop.
    replaceAt_.reset();
    // New connections are refused from now on, not left in a backlog nobody takes them from;
    // the workers close their own once they drain.
    held_.clear();
    if (!stopping_) {
        log_.info(line(" stopping (%s): %s"),
                  {signalName(signal),
                   serving_ ? "worker " + std::to_string(serving_->pid) + " drains"
                            : std::string("no worker serves")});
    }
    stopping_ = true;
    // Repeated for a second SIGTERM or SIGINT, while the line above is logged once.
    relay(signal);
    for (pid_t pid : leaving_) ::kill(pid, signal);
}

bool Master::onWord(Worker& worker) {
    // Larger than the 4000 bytes failed() sends at most, so a reason arrives whole.
    char text[4096];
    // Aligned because the CMSG macros read cmsghdr structures in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostSockets)];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(worker.channel.fd(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    // True lets the loop in onEnded() try again, where false would end it with words unread.
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && errno == EAGAIN) return false;
    // Owned at once, so that on each way out the descriptors not moved into held_ are closed.
    std::vector<base::UniqueFd> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // The payload's length over the size of one descriptor: on 64-bit Linux a cmsg_len of 24
        // less the 16 of the header makes 8 bytes, two descriptors.
        const size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            received.emplace_back(fd);
        }
    }
    if (n <= 0) {
        // The end: the worker has gone or is going; its end is reaped.
        worker.channel.reset();
        return false;
    }
    const std::string_view word(text, size_t(n));
    if (!starting_ || &worker != &*starting_) return true;  // a serving one has no more to say
    const size_t firstEnd = std::min(word.find('\n'), word.size());
    if (word.substr(0, firstEnd) != kReadyWord) {
        // Anything but a ready word is a reason for failing. It is kept until the worker is reaped
        // and logged then, with the exit status.
        worker.said.append(word);
        return true;
    }
    std::vector<HeldSocket> sockets;
    std::string_view rest = word.substr(firstEnd);
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::string_view item = rest.substr(0, std::min(rest.find('\n'), rest.size()));
        rest.remove_prefix(item.size());
        const size_t at = item.find('@');
        // sockets.size() is also the index of the next descriptor. A line without "@", or with no
        // descriptor left for it, ends the list, and descriptors left over close with `received`.
        if (at == std::string_view::npos || sockets.size() >= received.size()) break;
        sockets.push_back({std::string(item.substr(0, at)),
                           std::string(item.substr(at + 1)),
                           std::move(received[sockets.size()])});
    }
    // onServing() empties starting_, which `worker` refers to, so `worker` must not be touched
    // after this call.
    onServing(std::move(sockets));
    return true;
}

void Master::onServing(std::vector<HeldSocket> sockets) {
    // The newest worker's listeners are the service's: one its settings dropped goes now.
    held_ = std::move(sockets);
    Worker worker = std::move(*starting_);
    starting_.reset();
    worker.servedSince = Clock::now();
    const std::string pid = std::to_string(worker.pid);
    // The old worker is told to drain once the new one serves, so the sockets are accepted from
    // throughout a restart.
    if (serving_) {
        log_.info(line(" restarted: worker %s serves now; worker %s drains"),
                  {pid, std::to_string(serving_->pid)});
        if (serving_->channel) {
            ::send(serving_->channel.fd(), kDrainWord.data(), kDrainWord.size(), MSG_NOSIGNAL);
        }
        // In leaving_, its end is expected and does not count as a death.
        leaving_.push_back(serving_->pid);
    } else {
        log_.info(line(": worker %s serves"), {pid});
        if (!everServed_) notifySystemd("READY=1");
    }
    everServed_ = true;
    // deaths_ is not cleared here: a worker that serves and soon dies again must keep lengthening
    // the back-off.
    failedStarts_ = 0;
    // The old Worker's channel closes with this, so after the drain word the old worker sees the
    // channel end.
    serving_ = std::move(worker);
}

void Master::onEnded(pid_t pid, int status) {
    if (const auto leaving = std::find(leaving_.begin(), leaving_.end(), pid);
        leaving != leaving_.end()) {
        leaving_.erase(leaving);
        return;
    }
    // What a new worker said before it ended is heard first: why it failed, or that it served.
    while (starting_ && starting_->pid == pid && starting_->channel && onWord(*starting_)) {
    }
    // Still starting after its words were heard, so it failed. Had a ready word been among them,
    // the worker would be serving_ by now and is handled below as one that died in service.
    if (starting_ && starting_->pid == pid) {
        const Worker worker = std::move(*starting_);
        starting_.reset();
        // During a stop a starting worker's end is expected: nothing is logged or replaced, and
        // stopStatus_ stays as it is.
        if (stopping_) return;
        std::string why = worker.said.empty() ? "it said nothing" : worker.said;
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        onStartFailed(
            pid, "ended before it served (" + endOf(status) + "): " + why, exitStatusOf(status));
        return;
    }
    if (serving_ && serving_->pid == pid) {
        const Worker worker = std::move(*serving_);
        // Emptied before anything is started, since start() and onStartFailed() take a filled
        // serving_ to mean that the service still runs.
        serving_.reset();
        if (stopping_) {
            // The master ends with the status of the worker that was serving.
            stopStatus_ = exitStatusOf(status);
            return;
        }
        // Died: another worker takes the listening sockets, at once the first time, then
        // waiting longer each time it happens again soon after.
        if (Clock::now() - worker.servedSince >= kServedLongEnough) deaths_ = 0;
        // A death after 30 seconds of service counts as the first again and is replaced at once;
        // one after 5 seconds adds to the row and may have to wait.
        ++deaths_;
        if (starting_) {
            // A restart under way: the worker it starts serves in its place.
            log_.error(line(": worker %s ended unexpectedly (%s); worker %s, starting, takes "
                            "its place"),
                       {std::to_string(pid), endOf(status), std::to_string(starting_->pid)});
            return;
        }
        const std::chrono::milliseconds wait = backOff();
        log_.error(line(": worker %s ended unexpectedly (%s); a new worker starts %s"),
                   {std::to_string(pid),
                    endOf(status),
                    wait.count() ? "in " + seconds(wait) : std::string("now")});
        if (wait.count() == 0) {
            start("");
        } else {
            replaceAt_ = Clock::now() + wait;
        }
        return;
    }
    // An orphan of the namespace, reaped: nothing of the service's.
}

// `why`: how it failed; `status`: the exit status it hands on when it was the first worker.
void Master::onStartFailed(pid_t worker, const std::string& why, int status) {
    const std::string pid = std::to_string(worker);
    // A failed restart leaves the service as it was: no retry is scheduled and neither count
    // changes. The next SIGHUP may try again.
    if (serving_) {
        log_.error(line(" restart failed: worker %s %s; worker %s keeps serving"),
                   {pid, why, std::to_string(serving_->pid)});
        return;
    }
    // If no worker has ever served, retrying is skipped and the worker's own status becomes the
    // master's, so whoever started the service sees the failure directly.
    if (!everServed_) {
        log_.critical(line(": worker %s %s"), {pid, why});
        exit_ = status;
        return;
    }
    log_.error(line(": worker %s %s"), {pid, why});
    // onServing() clears this count. With startFailures at 5, four failed replacements are each
    // followed by another and the fifth ends the master.
    if (++failedStarts_ >= options_.startFailures) {
        log_.critical(line(": %s workers in a row ended before they served; the service stops"),
                      {std::to_string(failedStarts_)});
        exit_ = 1;
        return;
    }
    // A failed start lengthens the same back-off as a crash: after one crash and one failed
    // replacement deaths_ is 2 and the wait is firstBackOff, after the next failure twice that, up
    // to the limit.
    ++deaths_;
    const std::chrono::milliseconds wait = backOff();
    log_.info(line(": a new worker starts in %s"), {seconds(wait)});
    replaceAt_ = Clock::now() + wait;
}

}  // namespace

Invocation Invocation::current(int argc, char** argv) {
    Invocation invocation;
    char path[PATH_MAX];
    // readlink() writes no end mark, so the string is built from the length. If the link cannot be
    // read, argv[0] takes its place.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    invocation.executable = n > 0 ? std::string(path, size_t(n)) : (argc > 0 ? argv[0] : "");
    for (int i = 0; i < argc; ++i) invocation.arguments.emplace_back(argv[i]);
    char directory[PATH_MAX];
    // Left empty when the directory cannot be read, which launch() takes as "do not change it".
    if (::getcwd(directory, sizeof directory)) invocation.directory = directory;
    return invocation;
}

MasterOptions masterOptions(const settings::ListenSettings& listen, int argc, char** argv) {
    MasterOptions options;
    options.invocation = Invocation::current(argc, argv);
    // A GracefulTimeout of 0 or less leaves readyTimeout at its default, since a limit of 0 would
    // kill a worker as soon as it starts.
    if (listen.GracefulTimeout > 0)
        options.readyTimeout = std::chrono::seconds(listen.GracefulTimeout);
    return options;
}

// Blocks for the life of the service and returns the status the process should exit with.
int runMaster(logging::Logger& log, MasterOptions options) {
    return Master(log, std::move(options)).run();
}

}  // namespace process
