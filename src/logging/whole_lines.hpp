#pragma once

#include <chrono>
#include <string_view>

namespace logging {

// How a descriptor takes lines.
enum class Room {
    always,  // a file: a write takes what the disk has room for and never waits
    polled,  // standard output, shared and left blocking: a line starts only when there is
             // room now, and a line already begun waits a while for room for its next piece
};

// Writes lines to a descriptor, each whole or not at all, so that a full disk or a reader that
// stopped never leaves part of a line for the next one to be glued to. The owner's lock is held
// around each call.
class WholeLineWriter {
public:
    explicit WholeLineWriter(Room room) : room_(room) {}

    // 0 when `line` (ending in a line feed) went out whole. Otherwise the errno that stopped
    // it (EAGAIN: no room in time), and what went out of it is cut off a regular file again, so
    // that the file ends at a line boundary; where that cannot be done (a pipe), the next line
    // written starts with a line feed of its own.
    int write(int fd, std::string_view line);

private:
    // Undoes the `sent` bytes a failed line left at the end of the file; false where it cannot.
    static bool takeBack(int fd, size_t sent);

    const Room room_;
    bool cut_ = false;  // what was written last ends inside a line
};

}  // namespace logging
