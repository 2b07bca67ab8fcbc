#pragma once

#include "settings/settings.hpp"

namespace settings {

// Switches that cannot be served as they are set stop the start rather than serving something
// else: throws std::runtime_error naming the first: mutual TLS or automatic certificates
// without the TLS listener, FastCGI without the plain listener it is served on, Graceful with
// FastCGI on a Unix-domain socket or standard input (a restart hands over TCP sockets only), an
// HTTP/2 limit outside what HTTP/2 allows, or no listener at all.
void refuseUnofferedModes(const Settings& settings);

}  // namespace settings
