#include "logging/whole_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <limits.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

namespace {

// How long a line already begun waits for room for its next piece.
constexpr int kPieceWaitMilliseconds = 1000;
// A pipe that reports room takes this much in one write without blocking; a longer line goes
// out in pieces of this size (on a pipe it is not written atomically anyway).
constexpr size_t kPieceBytes = PIPE_BUF;

// Errors and hang-ups show up in the write that follows, so they count as room.
bool roomWithin(int fd, int milliseconds) {
    for (;;) {
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, milliseconds);
        if (polled < 0 && errno == EINTR) continue;
        return polled != 0;
    }
}

}  // namespace

int WholeLineWriter::write(int fd, std::string_view line) {
    std::string joined;
    if (cut_) {
        joined.reserve(line.size() + 1);
        joined.push_back('\n');
        joined.append(line);
        line = joined;
    }
    if (room_ == Room::polled && !roomWithin(fd, 0)) return EAGAIN;
    size_t sent = 0;
    while (sent < line.size()) {
        const size_t left = line.size() - sent;
        const ssize_t written = ::write(
            fd, line.data() + sent, room_ == Room::polled ? std::min(left, kPieceBytes) : left);
        int error = 0;
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
        } else {
            sent += size_t(written);
            if (written == 0) error = EIO;  // no progress and no reason: do not spin
            if (sent < line.size() && room_ == Room::polled &&
                !roomWithin(fd, kPieceWaitMilliseconds)) {
                error = EAGAIN;
            }
        }
        if (error != 0) {
            if (sent > 0 && !takeBack(fd, sent)) cut_ = true;
            return error;
        }
    }
    cut_ = false;
    return 0;
}

bool WholeLineWriter::takeBack(int fd, size_t sent) {
    struct stat status {};

    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // After a write the offset is the end of what it wrote, with O_APPEND too.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < off_t(sent)) return false;
    const off_t start = end - off_t(sent);
    return ::ftruncate(fd, start) == 0 && ::lseek(fd, start, SEEK_SET) == start;
}

}  // namespace logging
