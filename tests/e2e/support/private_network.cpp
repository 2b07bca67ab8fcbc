/*
 * Detaches the caller from the machine's network and brings up the loopback interface of the new
 * one, returning a reason on failure and nothing on success.
 */
#include "support/private_network.hpp"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

std::optional<std::string> enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace of its own (unshare: ") + std::strerror(errno) +
               ")";
    }
    // The socket carries no traffic; the interface requests below just need a descriptor in the
    // new namespace.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket in the new network: ") + std::strerror(errno);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP keeps the others.
    int result = ::ioctl(fd, SIOCGIFFLAGS, &loopback);
    if (result == 0) {
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        result = ::ioctl(fd, SIOCSIFFLAGS, &loopback);
    }
    // Saved because close() may change errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) return std::string("loopback stays down: ") + std::strerror(error);
    return std::nullopt;
}

}  // namespace e2e
