/*
 * Reads a file into memory through a descriptor that closes itself on each way out. It reads until
 * end of file instead of asking for the size first, so files under /proc, which report size 0,
 * come back whole.
 */
#include "base/files.hpp"

#include "base/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace base {

std::optional<std::string> readWholeFile(const std::string& path, std::string& error) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        error = "open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string content;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n > 0) {
            content.append(buffer.data(), size_t(n));
        } else if (n == 0) {
            // An empty file ends here too, with an empty string and not the nullopt of a failure.
            return content;
        } else if (errno != EINTR) {
            // An interrupted read is simply tried again; another error drops what was read so far.
            error = "read " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
}

}  // namespace base
