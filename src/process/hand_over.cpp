/*
 * Carries listening sockets and a report channel from a master to the worker it starts. On the
 * master's side WorkerEnvironment builds the variables before the fork, and the child fills in its
 * pid. In the worker, readEnvironment() turns them into owned descriptors, handOver() gives a
 * socket to the listener of that name, closeUntaken() closes the rest, and ready() or failed()
 * answers on the channel. handOver() must be called in the server's listener order, since ready()
 * pairs its records with the server's sockets by position.
 */
#include "process/hand_over.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace process {

namespace {

// Left out of a worker's environment.
constexpr std::string_view kMastersVariables[] = {
    kListenPidVariable, kListenersVariable, kReadyVariable, "NOTIFY_SOCKET"};
// A pid has at most 7 digits (PID_MAX_LIMIT is 2^22); one more for the end.
constexpr size_t kPidDigits = 11;

// Accepts plain decimal digits, with no sign or space: "12" gives 12, "12a" nothing. At most nine
// digits are read, so the largest result, 999999999, still fits an int and the sum below cannot
// overflow.
std::optional<int> descriptorNumber(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The variable's value, and whether it was set at all; removed from the environment.
std::optional<std::string> takeVariable(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    std::optional<std::string> text;
    // Copied before unsetenv(), after which the pointer from getenv() may no longer be used.
    if (value) text = value;
    ::unsetenv(key.c_str());
    return text;
}

// Standard input, output and error are never a hand-over's: a copied environment naming one
// would make the service write its reports to, or close, its own console.
std::string whyNotOpen(int fd, struct stat& status) {
    const std::string descriptor = "descriptor " + std::to_string(fd);
    if (fd <= STDERR_FILENO) return descriptor + " is a standard descriptor";
    // The one fstat() does two jobs: it fails for a closed descriptor and fills `status`, from
    // which the callers tell a socket.
    if (::fstat(fd, &status) != 0) return descriptor + " is not open";
    return "";
}

// A failed query gives -1, which equals none of the values the callers compare with, so it reads
// as "not that kind of socket".
int socketOption(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
    return value;
}

}  // namespace

std::string whyNotListening(int fd) {
    struct stat status {};

    if (std::string why = whyNotOpen(fd, status); !why.empty()) return why;
    const std::string descriptor = "descriptor " + std::to_string(fd);
    if (!S_ISSOCK(status.st_mode)) return descriptor + " is not a socket";
    const int family = socketOption(fd, SO_DOMAIN);
    if (family != AF_INET && family != AF_INET6) return descriptor + " is not a TCP socket";
    if (socketOption(fd, SO_TYPE) != SOCK_STREAM) return descriptor + " is not a TCP socket";
    // SO_ACCEPTCONN is 1 once listen() has been called; a connected or merely bound TCP socket
    // passes the checks above and is refused here.
    if (socketOption(fd, SO_ACCEPTCONN) != 1) return descriptor + " is not listening";
    return "";
}

// Descriptors can travel over a Unix-domain socket, and SOCK_SEQPACKET keeps record boundaries, so
// one send is received as one word.
std::string whyNotReportChannel(int fd) {
    struct stat status {};

    if (std::string why = whyNotOpen(fd, status); !why.empty()) return why;
    if (!S_ISSOCK(status.st_mode) || socketOption(fd, SO_DOMAIN) != AF_UNIX ||
        socketOption(fd, SO_TYPE) != SOCK_SEQPACKET) {
        return "descriptor " + std::to_string(fd) + " is not a Unix-domain packet socket";
    }
    return "";
}

// `current` must end with a null pointer, as environ does. The entries are copied, and the pid
// entry goes in last because pid_ is found through the last pointer.
WorkerEnvironment::WorkerEnvironment(char** current, const std::string& listeners, int channel) {
    for (char** entry = current; *entry; ++entry) {
        const std::string_view text = *entry;
        const bool handOver = std::any_of(
            std::begin(kMastersVariables), std::end(kMastersVariables), [text](auto name) {
                // The name has to be followed directly by "=", so a variable whose name is merely
                // longer, such as NOTIFY_SOCKET_2, stays in.
                return text.starts_with(name) && text.substr(name.size()).starts_with('=');
            });
        if (!handOver) entries_.emplace_back(text);
    }
    entries_.push_back(std::string(kListenersVariable) + "=" + listeners);
    entries_.push_back(std::string(kReadyVariable) + "=" + std::to_string(channel));
    // Room for the digits of any pid.
    entries_.push_back(std::string(kListenPidVariable) + "=" + std::string(kPidDigits, '\0'));
    // Pointers are taken once entries_ is complete: a later push_back could move the strings and
    // leave them dangling.
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    pid_ = pointers_[entries_.size() - 1] + kListenPidVariable.size() + 1;
}

// The digits come out backwards, 4021 as 1, 2, 0, 4, and are copied in reverse. Nothing is
// allocated, as this runs between fork and exec. The limit of kPidDigits keeps the end mark within
// the entry's storage.
void WorkerEnvironment::namePid(pid_t pid) noexcept {
    char digits[kPidDigits];
    size_t n = 0;
    do {
        digits[n++] = char('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && n < kPidDigits);
    for (size_t i = 0; i < n; ++i) pid_[i] = digits[n - 1 - i];
    pid_[n] = '\0';
}

void HandOver::readEnvironment(logging::Logger& log, pid_t pid) {
    // The three are taken before any is judged, so they leave the environment even when the
    // hand-over is refused.
    const std::optional<std::string> named = takeVariable(kListenPidVariable);
    const std::optional<std::string> channel = takeVariable(kReadyVariable);
    const std::optional<std::string> listeners = takeVariable(kListenersVariable);
    if (!channel && !listeners) return;
    // An unset variable compares unequal to any string, so a missing pid is refused just as a
    // foreign one is.
    if (named != std::to_string(pid)) {
        std::string variables;
        for (const auto& [name, value] :
             {std::pair{kReadyVariable, channel}, std::pair{kListenersVariable, listeners}}) {
            if (!value) continue;
            if (!variables.empty()) variables += " and ";
            variables += std::string(name) + "=" + *value;
        }
        const std::string pidVariable(kListenPidVariable);
        log.warning("%s ignored: %s, and this is process %s",
                    {variables,
                     named ? pidVariable + " is " + *named : pidVariable + " is not set",
                     std::to_string(pid)});
        return;
    }
    // Set before the items are checked: the process counts as handed over even if each descriptor
    // below is refused.
    named_ = true;
    std::vector<int> taken;
    // Each descriptor once: a second item naming it would close it twice.
    const auto take = [&taken](int fd) {
        if (std::find(taken.begin(), taken.end(), fd) != taken.end()) {
            return "descriptor " + std::to_string(fd) + " is named twice";
        }
        taken.push_back(fd);
        return std::string();
    };
    if (channel) {
        const std::optional<int> fd = descriptorNumber(*channel);
        std::string why = fd ? whyNotReportChannel(*fd) : "it is not a descriptor number";
        if (why.empty()) why = take(*fd);
        if (why.empty()) {
            ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
            channel_.reset(*fd);
        } else {
            log.warning("%s=%s ignored: %s", {std::string(kReadyVariable), *channel, why});
        }
    }
    std::string_view rest = listeners ? std::string_view(*listeners) : std::string_view();
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(';'), rest.size());
        const std::string_view item = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t equals = item.find('=');
        const size_t at = item.find('@');
        const std::optional<int> fd =
            equals != 0 && equals < at && at != std::string_view::npos
                ? descriptorNumber(item.substr(equals + 1, at - equals - 1))
                : std::nullopt;
        std::string why = fd ? whyNotListening(*fd) : "it is not name=descriptor@address";
        if (why.empty()) why = take(*fd);
        if (!why.empty()) {
            log.warning("%s item \"%s\" ignored: %s",
                        {std::string(kListenersVariable), std::string(item), why});
            // One refused item does not end the reading; its descriptor is left as it was.
            continue;
        }
        ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
        sockets_.push_back({std::string(item.substr(0, equals)),
                            base::UniqueFd(*fd),
                            std::string(item.substr(at + 1))});
    }
}

void HandOver::handOver(const std::string& name,
                        server::ListenerOptions& listener,
                        logging::Logger& log) {
    // Recorded even when no socket is found, so that served_[i] stays the listener of listening[i]
    // in ready().
    served_.push_back({name, listener.address});
    for (Socket& socket : sockets_) {
        if (socket.name != name || !socket.fd) continue;
        // Ownership moves to the listener here; closeUntaken() then skips this socket.
        listener.inherited = socket.fd.release();
        if (socket.address != listener.address) {
            log.warning(
                "the %s listening socket handed over keeps its address %s; the address the "
                "settings give now, %s, takes effect at the next start that is not a restart",
                {name, socket.address, listener.address});
            listener.address = socket.address;
            // ready() reports this address, so the next worker hears what the socket is really
            // bound to.
            served_.back().address = socket.address;
        }
        return;
    }
}

void HandOver::closeUntaken(logging::Logger& log) {
    for (const Socket& socket : sockets_) {
        if (!socket.fd) continue;
        log.info(
            "the %s listening socket handed over (%s) is closed: the settings have no %s "
            "listener now",
            {socket.name, socket.address, socket.name});
    }
    sockets_.clear();
}

void HandOver::ready(const std::vector<int>& listening) {
    if (!channel_) return;
    std::string word(kReadyWord);
    std::vector<int> sockets;
    for (size_t i = 0; i < served_.size() && i < listening.size(); ++i) {
        // Skips name and descriptor together, which keeps the lines and the descriptors in step:
        // with http at -1 and https at 7, one line for https travels with the one descriptor 7.
        if (listening[i] < 0) continue;
        word += "\n" + served_[i].name + "@" + served_[i].address;
        sockets.push_back(listening[i]);
    }
    iovec part{word.data(), word.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * sockets.size()));
    if (!sockets.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves: for one descriptor on
        // 64-bit Linux, 20 against 24 bytes.
        header->cmsg_len = CMSG_LEN(sizeof(int) * sockets.size());
        std::memcpy(CMSG_DATA(header), sockets.data(), sizeof(int) * sockets.size());
    }
    // A master that has gone is seen on the channel by its reader.
    [[maybe_unused]] ssize_t sent = ::sendmsg(channel_.fd(), &message, MSG_NOSIGNAL);
}

void HandOver::failed(std::string_view why) {
    if (!channel_) return;
    // One record below the channel's buffer: the master reads it whole.
    [[maybe_unused]] ssize_t n =
        ::send(channel_.fd(), why.data(), std::min<size_t>(why.size(), 4000), MSG_NOSIGNAL);
    // The master sees the end of the channel after the reason; a later ready() or failed() finds
    // no channel and does nothing.
    channel_.reset();
}

}  // namespace process
