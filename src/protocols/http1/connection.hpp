#pragma once

#include "protocols/exchange/connection_settings.hpp"
#include "runtime/event_loop.hpp"

#include <string>

namespace web {

class IdleConnections;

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
