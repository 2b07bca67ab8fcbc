/*
 * Emits the machine code of the HTTP/1.1 connection loop for the plain and the TLS transport,
 * whose template bodies are in the header.
 */
#include "protocols/http1/http1_connection.hpp"

namespace http1 {

// Pairs with the header's extern template declaration, which stops including files from
// instantiating it implicitly; without this definition their calls would fail to link.
template runtime::Task<void> serveHttp1<net::PlainTransport>(net::PlainTransport&,
                                                             const exchange::ConnectionSettings&,
                                                             exchange::IdleConnections&,
                                                             std::string);
template runtime::Task<void> serveHttp1<net::TlsTransport>(net::TlsTransport&,
                                                           const exchange::ConnectionSettings&,
                                                           exchange::IdleConnections&,
                                                           std::string);

}  // namespace http1
