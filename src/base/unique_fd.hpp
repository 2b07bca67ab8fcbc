#pragma once

#include <unistd.h>
#include <utility>

namespace base {

// Owns one file descriptor and closes it at the end.
class UniqueFd {
public:
    UniqueFd() = default;

    explicit UniqueFd(int fd) noexcept : fd_(fd) {}

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }

    ~UniqueFd() { reset(); }

    int fd() const noexcept { return fd_; }

    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Hands the descriptor over; it is no longer closed here.
    int release() noexcept { return std::exchange(fd_, -1); }

    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace base
