/*
 * Checks the listener switches against each other in a fixed order and throws at the first
 * conflict. It only reads the record, so a switch changed afterwards is not covered.
 */
#include "settings/modes.hpp"

#include "settings/address.hpp"

#include <stdexcept>
#include <string>

namespace web {

void refuseUnofferedModes(const Settings& s) {
    if (s.Listen.EnableMutualHTTPS && !s.Listen.EnableHTTPS) {
        throw std::runtime_error(
            "EnableMutualHTTPS is switched on, but the TLS listener it checks "
            "client certificates for is not (EnableHTTPS is off)");
    }
    if (s.Listen.AutoTLS && !s.Listen.EnableHTTPS) {
        throw std::runtime_error(
            "AutoTLS is switched on, but the TLS listener it obtains certificates for is not "
            "(EnableHTTPS is off)");
    }
    if (s.Listen.EnableFcgi && !s.Listen.EnableHTTP) {
        throw std::runtime_error(
            "EnableFcgi is switched on, but the plain listener it serves FastCGI on is not "
            "(EnableHTTP is off)");
    }
    if (s.Listen.Graceful && s.Listen.EnableFcgi &&
        (s.Listen.EnableStdIo || fastCgiOnUnixSocket(s.Listen))) {
        // When both causes hold, the message names standard input. EnableStdIo without EnableFcgi
        // never gets here.
        throw std::runtime_error(
            "Graceful is switched on, but a restart hands over TCP sockets only, and FastCGI "
            "listens on " +
            std::string(s.Listen.EnableStdIo ? "standard input" : "a Unix-domain socket"));
    }
    // Last on purpose: with both listeners off but AutoTLS on, the earlier check has already
    // thrown the more specific message.
    if (!s.Listen.EnableHTTP && !s.Listen.EnableHTTPS) {
        throw std::runtime_error("no listener is enabled (EnableHTTP and EnableHTTPS are off)");
    }
}

}  // namespace web
