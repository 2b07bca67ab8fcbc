#pragma once

#include "protocols/exchange/connection_settings.hpp"
#include "protocols/h2/session.hpp"
#include "runtime/event_loop.hpp"

#include <string>

namespace exchange {
class IdleConnections;
}  // namespace exchange

namespace h2 {

// Serves HTTP/2 on the transport, the client's connection preface first, until both sides are
// done, the client goes, a time-out passes or a drain ends it (`idle`: its thread's): a drain
// sends GOAWAY, lets the streams in flight finish, then closes. Reads go on while an answer
// waits to be written, so WINDOW_UPDATE, PING and new streams are taken meanwhile.
// Instantiated for PlainTransport and TlsTransport.
template <class Transport>
runtime::Task<void> serveHttp2(Transport& io,
                               const exchange::ConnectionSettings& settings,
                               const Http2Options& options,
                               exchange::IdleConnections& idle,
                               std::string remote);

}  // namespace h2
