/*
 * Joins host and port into a listen address: "::1" with 8080 gives "[::1]:8080", an empty host
 * ":8080".
 */
#include "settings/address.hpp"

namespace settings {

std::string listenAddress(std::string_view host, int64_t port) {
    if (port == 0) return std::string(host);
    std::string address;
    if (host.find(':') != std::string_view::npos) {
        address.append("[").append(host).append("]");
    } else {
        address.append(host);
    }
    return address.append(":").append(std::to_string(port));
}

}  // namespace settings
