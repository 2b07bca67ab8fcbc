#pragma once

#include "settings/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace settings {

// "host:port", the host in square brackets when it contains a ":"; with port 0 the host text
// is the whole address.
std::string listenAddress(std::string_view host, int64_t port);

// The plain HTTP listener's address, from HTTPAddr and HTTPPort.
inline std::string httpListenAddress(const ListenSettings& listen) {
    return listenAddress(listen.HTTPAddr, listen.HTTPPort);
}

// With EnableFcgi, an absolute HTTPAddr and HTTPPort 0 name a Unix-domain socket to listen on.
inline bool fastCgiOnUnixSocket(const ListenSettings& listen) {
    return listen.EnableFcgi && !listen.EnableStdIo && listen.HTTPPort == 0 &&
           listen.HTTPAddr.starts_with('/');
}

// Whether the TLS listener offers HTTP/2: with FastCGI a web server in front speaks to the
// clients, and HTTP/2 is off.
inline bool http2Offered(const ListenSettings& listen) {
    return listen.EnableHTTP2 && !listen.EnableFcgi;
}

// The TLS listener's address, from HTTPSAddr and HTTPSPort.
inline std::string httpsListenAddress(const ListenSettings& listen) {
    return listenAddress(listen.HTTPSAddr, listen.HTTPSPort);
}

// The monitoring listener's address, from AdminAddr and AdminPort.
inline std::string adminListenAddress(const ListenSettings& listen) {
    return listenAddress(listen.AdminAddr, listen.AdminPort);
}

}  // namespace settings
