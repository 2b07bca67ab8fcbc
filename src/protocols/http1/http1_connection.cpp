#include "protocols/http1/http1_connection.hpp"

namespace web {

template Task<void> serveHttp1<PlainTransport>(PlainTransport&,
                                               const ConnectionSettings&,
                                               IdleConnections&,
                                               std::string);
template Task<void> serveHttp1<TlsTransport>(TlsTransport&,
                                             const ConnectionSettings&,
                                             IdleConnections&,
                                             std::string);

}  // namespace web
