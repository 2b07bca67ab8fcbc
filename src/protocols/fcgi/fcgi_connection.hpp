#pragma once

#include "protocols/exchange/connection_settings.hpp"
#include "protocols/exchange/drain.hpp"
#include "runtime/event_loop.hpp"

#include <string>

namespace web {

// Serves the FastCGI responder role on the transport, for the web server in front. The records
// of several requests may interleave on the connection; each request is dispatched once its
// STDIN has ended, and its answer goes back as a CGI head ("Status: 200 OK" and the header
// lines) and the body in STDOUT records, then END_REQUEST. The connection ends when the web
// server closes it, after a request that did not ask to keep it, or at a record that breaks
// the protocol, which is reported as an error line. Once its server drains, it ends when no
// request is in progress: after an answer, or while it waits idle (`idle`). `peer` is the web
// server's side of the connection as error lines show it. Instantiated for PlainTransport.
template <class Transport>
Task<void> serveFastCgi(Transport& io,
                        const ConnectionSettings& settings,
                        IdleConnections& idle,
                        std::string peer);

}  // namespace web
