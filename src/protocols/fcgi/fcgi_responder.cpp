/*
 * Holds the one instantiation of serveFastCgi for PlainTransport; the header's extern template
 * declaration relies on it at link time.
 */
#include "protocols/fcgi/fcgi_responder.hpp"

namespace fcgi {

template runtime::Task<void> serveFastCgi<net::PlainTransport>(net::PlainTransport&,
                                                               const exchange::ConnectionSettings&,
                                                               exchange::IdleConnections&,
                                                               std::string);

}  // namespace fcgi
