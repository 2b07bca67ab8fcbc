// The listeners step: the list of listeners the server opens, in order, with their lines; two
// that would share an address; and, for the check, whether each address can be used.
#include "net/listener.hpp"
#include "settings/address.hpp"
#include "startup/steps.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace startup::steps {

namespace {

// With EnableFcgi the plain listener speaks FastCGI on its address: a host and port, or a
// Unix-domain socket when HTTPAddr is an absolute path and HTTPPort 0, or with EnableStdIo the
// listening socket a process manager hands over as standard input.
server::ListenerOptions fastCgiListener(const settings::ListenSettings& listen) {
    server::ListenerOptions fcgi;
    fcgi.protocol = server::Protocol::fastCgi;
    fcgi.address = settings::httpListenAddress(listen);
    if (listen.EnableStdIo) {
        fcgi.source = server::SocketSource::standardInput;
        fcgi.address = "stdin";  // as the lines show it
    } else if (settings::fastCgiOnUnixSocket(listen)) {
        fcgi.source = server::SocketSource::unixPath;
    }
    return fcgi;
}

// The limits every HTTP/2 connection of a listener has, from the settings.
h2::Http2Options http2Limits(const settings::ListenSettings& listen) {
    h2::Http2Options limits;
    limits.maxConcurrentStreams = uint32_t(listen.HTTP2MaxConcurrentStreams);
    limits.maxFrameSize = uint32_t(listen.HTTP2MaxFrameSize);
    limits.initialWindowSize = uint32_t(listen.HTTP2InitialWindowSize);
    return limits;
}

void add(Service& s, server::ListenerOptions listener, const char* name, Announced lines) {
    s.server.listeners.push_back(std::move(listener));
    s.listenerNames.push_back(name);
    s.announced.push_back(lines);
}

// The host and the port of a TCP listen address ("host:port", "[v6]:port", ":port").
struct HostAndPort {
    std::string_view host;
    std::string_view port;
};

HostAndPort split(std::string_view address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {address, {}};
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, address.substr(colon + 1)};
}

bool allInterfaces(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "::";
}

// What names a listener's port in the settings.
const char* portSetting(const char* name) {
    const std::string_view n = name;
    return n == "https" ? "HTTPSPort" : n == "admin" ? "AdminPort" : "HTTPPort";
}

// Two listeners on one port where their hosts overlap cannot both open: the second would find
// the address in use.
void refuseSharedAddresses(const Service& s) {
    const auto& listeners = s.server.listeners;
    for (size_t i = 0; i < listeners.size(); ++i) {
        if (listeners[i].source != server::SocketSource::tcp) continue;
        const HostAndPort a = split(listeners[i].address);
        if (a.port.empty() || a.port == "0") continue;
        for (size_t j = 0; j < i; ++j) {
            if (listeners[j].source != server::SocketSource::tcp) continue;
            const HostAndPort b = split(listeners[j].address);
            if (a.port != b.port) continue;
            if (a.host != b.host && !allInterfaces(a.host) && !allInterfaces(b.host)) continue;
            throw StartupError(std::string(portSetting(s.listenerNames[i])) + " and " +
                               portSetting(s.listenerNames[j]) + " are both " +
                               std::string(a.port) + ": the " + s.listenerNames[i] +
                               " listener on " + listeners[i].address + " and the " +
                               s.listenerNames[j] + " listener on " + listeners[j].address +
                               " cannot share the port");
        }
    }
}

// Every address is checked as the server opens it; with --bind each socket is bound and held
// until all are, as the server holds them, then closed.
void checkAddresses(Service& s) {
    std::vector<net::OpenedListener> held;  // TCP only: no socket file to remove
    for (const server::ListenerOptions& listener : s.server.listeners) {
        std::optional<std::string> error;
        if (listener.source == server::SocketSource::unixPath) {
            error = server::checkUnixListenPath(listener.address, s.options.bind);
        } else if (listener.source == server::SocketSource::tcp) {
            held.push_back(net::openListener(listener.address, s.server.tcp4Only, s.options.bind));
            if (!held.back().error.empty()) error = held.back().error;
        }
        if (error) s.findings.error(*error);
    }
}  // the sockets close as `held` goes

// Two listeners whose documented default is every interface, where what they serve is no one
// else's business: the service keeps the default, the check says so.
void reportOpenToEveryNetwork(Service& s) {
    const settings::ListenSettings& listen = s.settings.Listen;
    for (const server::ListenerOptions& listener : s.server.listeners) {
        if (listener.protocol == server::Protocol::fastCgi &&
            listener.source == server::SocketSource::tcp && listen.HTTPAddr.empty()) {
            s.findings.warning(
                "EnableFcgi is on and HTTPAddr is empty: FastCGI listens on every interface, "
                "where anyone who reaches port " +
                std::to_string(listen.HTTPPort) +
                " sets REMOTE_ADDR and HTTPS as they like; set HTTPAddr = 127.0.0.1 (or the "
                "path of a Unix-domain socket, with HTTPPort = 0)");
        }
        if (listener.name == http::ListenerName::admin && listen.AdminAddr.empty()) {
            s.findings.warning(
                "EnableAdmin is on and AdminAddr is empty: the monitoring listener serves "
                "/settings and /metrics without authentication on every interface; set "
                "AdminAddr = 127.0.0.1 (or a private interface)");
        }
    }
}

}  // namespace

void listeners(Service& s) {
    const settings::ListenSettings& listen = s.settings.Listen;
    s.server.tcp4Only = listen.ListenTCP4;
    s.server.timeout = std::chrono::seconds(listen.ServerTimeOut);
    s.server.headerTimeout = std::chrono::seconds(listen.HeaderTimeOut);
    s.server.idleTimeout = std::chrono::seconds(listen.IdleTimeOut);
    if (listen.EnableHTTP && listen.EnableFcgi) {
        server::ListenerOptions fcgi = fastCgiListener(listen);
        fcgi.handler = s.challenges.get();
        const bool onStandardInput = fcgi.source == server::SocketSource::standardInput;
        add(s,
            std::move(fcgi),
            "http",
            {onStandardInput ? "fcgi server Running on %s" : "fcgi server Running on fcgi://%s",
             "fcgi server ListenAndServe: "});
    } else if (listen.EnableHTTP) {
        server::ListenerOptions plain;
        plain.address = settings::httpListenAddress(listen);
        plain.handler = s.challenges.get();
        plain.h2c = listen.EnableH2C && !listen.EnableFcgi;
        plain.http2 = http2Limits(listen);
        add(s,
            std::move(plain),
            "http",
            {"http server Running on http://%s",
             listen.ListenTCP4 ? "Listen for HTTP[normal mode]: " : "ListenAndServe: "});
    }
    if (listen.EnableHTTPS) {
        server::ListenerOptions secure;
        secure.address = settings::httpsListenAddress(listen);
        secure.tls = s.tls.get();
        secure.http2 = http2Limits(listen);
        secure.name = http::ListenerName::https;
        add(s,
            std::move(secure),
            "https",
            {"https server Running on https://%s", "ListenAndServeTLS: "});
    }
    if (s.monitoring) {
        server::ListenerOptions admin;
        admin.address = settings::adminListenAddress(listen);
        admin.handler = &s.monitoring->handler;
        admin.name = http::ListenerName::admin;
        add(s,
            std::move(admin),
            "admin",
            {"admin server Running on http://%s", "admin server ListenAndServe: "});
        s.server.metrics = &s.monitoring->metrics;
    }
    reportOpenToEveryNetwork(s);
    refuseSharedAddresses(s);
    if (s.checking()) checkAddresses(s);
}

}  // namespace startup::steps
