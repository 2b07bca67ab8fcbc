#pragma once

#include <string_view>

typedef struct ssl_st SSL;

namespace net {

// Chooses a TLS connection's certificate by the name the client asks for (SNI), for a
// listener whose certificates are obtained while it runs. Called on I/O threads, from the
// handshake, for many connections at once.
class CertificateSelector {
public:
    enum class Choice {
        fallback,  // the listener's own certificate pair serves this name
        chosen,    // a certificate was set on the connection
        pending,   // one is being obtained: ask again in a moment
        refused,   // fail the handshake
    };

    virtual ~CertificateSelector() = default;

    // `challenge`: the client offered only the ALPN protocol of a certificate authority's
    // validation ("acme-tls/1").
    virtual Choice choose(SSL* ssl, std::string_view serverName, bool challenge) = 0;
};

}  // namespace net
