#include "protocols/fcgi/fcgi_responder.hpp"

namespace web {

template Task<void> serveFastCgi<PlainTransport>(PlainTransport&,
                                                 const ConnectionSettings&,
                                                 IdleConnections&,
                                                 std::string);

}  // namespace web
