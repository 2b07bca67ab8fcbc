/*
 * Takes body bytes in pieces and drops, appends or writes them, counting them in each case.
 */
#include "protocols/exchange/body_sink.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace exchange {

bool BodySink::put(std::string_view bytes) {
    switch (kind_) {
        case Kind::discard:
            break;
        case Kind::memory:
            text_->append(bytes);
            break;
        case Kind::file:
            while (!bytes.empty()) {
                // A write may take only part of the bytes, so the loop goes on with the rest.
                const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A write of 0 sets no errno, yet callers print it after a failure.
                    if (n == 0) errno = EIO;
                    return false;
                }
                bytes.remove_prefix(size_t(n));
                size_ += uint64_t(n);
            }
            return true;
    }
    size_ += bytes.size();
    return true;
}

int openSpoolFile() {
    const char* dirs[] = {std::getenv("TMPDIR"), "/var/tmp", "/tmp"};
    for (const char* dir : dirs) {
        if (!dir || !*dir) continue;
        // Fails where the directory's filesystem has no O_TMPFILE, so the next one is tried.
        const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace exchange
