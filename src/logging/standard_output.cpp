#include "logging/standard_output.hpp"

#include <algorithm>
#include <cerrno>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace logging {

namespace {

// How long a line waits for room before standard output counts as stalled.
constexpr int kStallMilliseconds = 1000;
// A pipe that reports room takes this much in one write without blocking; a longer line goes
// out in pieces of this size (on a pipe it is not written atomically anyway).
constexpr std::size_t kPieceBytes = PIPE_BUF;

std::mutex outputMutex;
bool stalled = false;  // guarded by outputMutex

}  // namespace

void writeStandardOutput(std::string_view text) {
    // The descriptor's flags are shared with whoever else holds it (a terminal, the shell's
    // pipe), so it stays blocking; waiting for room with poll keeps a write from blocking.
    const std::lock_guard lock(outputMutex);
    while (!text.empty()) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, stalled ? 0 : kStallMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            stalled = true;
            return;  // the rest of the line is lost
        }
        // Errors and hang-ups show up in the write below.
        const ssize_t written =
            ::write(STDOUT_FILENO, text.data(), std::min(text.size(), kPieceBytes));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        stalled = false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace logging
