/*
 * Checks listener switches that depend on one another, then the HTTP/2 limits, then that a main
 * listener is on. It only reads the settings and throws at the first failure, so the order of the
 * checks decides which message appears when several would fail. Other code can rely on these rules
 * once the call has returned.
 */
#include "settings/modes.hpp"

#include "settings/address.hpp"

#include <stdexcept>
#include <string>

namespace settings {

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
    // EnableStdIo matters here only together with EnableFcgi, and it takes precedence in the
    // message when the address also names a socket.
    if (s.Listen.Graceful && s.Listen.EnableFcgi &&
        (s.Listen.EnableStdIo || fastCgiOnUnixSocket(s.Listen))) {
        throw std::runtime_error(
            "Graceful is switched on, but a restart hands over TCP sockets only, and FastCGI "
            "listens on " +
            std::string(s.Listen.EnableStdIo ? "standard input" : "a Unix-domain socket"));
    }

    // HTTP/2's own bounds (RFC 9113 section 6.5.2).
    const struct {
        const char* name;
        int64_t value, least, most;
    } http2[] = {
        {"HTTP2MaxConcurrentStreams", s.Listen.HTTP2MaxConcurrentStreams, 1, 0x7fffffff},
        {"HTTP2MaxFrameSize", s.Listen.HTTP2MaxFrameSize, 16384, 16777215},
        {"HTTP2InitialWindowSize", s.Listen.HTTP2InitialWindowSize, 65535, 0x7fffffff},
    };

    for (const auto& bound : http2) {
        // Both ends are allowed: a frame size of 16384 passes, 16383 throws. Comparing as int64_t
        // matters because the listeners step narrows these values to uint32_t, where 4294967297
        // would turn into 1.
        if (bound.value < bound.least || bound.value > bound.most) {
            throw std::runtime_error(
                std::string(bound.name) + " is " + std::to_string(bound.value) + ", outside " +
                std::to_string(bound.least) + " to " + std::to_string(bound.most));
        }
    }
    // EnableAdmin does not count as a listener here.
    if (!s.Listen.EnableHTTP && !s.Listen.EnableHTTPS) {
        throw std::runtime_error("no listener is enabled (EnableHTTP and EnableHTTPS are off)");
    }
}

}  // namespace settings
