#pragma once

#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "runtime/event_loop.hpp"

#include <chrono>
#include <string>

namespace web {

class IdleConnections;

// What all connections of a server share.
struct ConnectionSettings {
    Handler& handler;
    logging::Logger& log;
    std::chrono::seconds timeout{0};  // to read a request, and to write an answer; 0: none
    Metrics* metrics = nullptr;       // counts the traffic when set
    ListenerName listener = ListenerName::http;
};

// Serves HTTP/1.1 on the transport, one request after another, until the client or the server
// ends the connection, or a drain does (`idle`: its thread's). `remote` is the client's address as
// requests and log lines show it.
// Instantiated for PlainTransport and TlsTransport; another transport adds its line in
// connection.cpp.
template <class Transport>
Task<void> serveHttp1(Transport& io,
                      const ConnectionSettings& settings,
                      IdleConnections& idle,
                      std::string remote);

}  // namespace web
