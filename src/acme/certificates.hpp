#pragma once

#include "acme/jws.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace acme {

struct X509Free {
    void operator()(X509* certificate) const;
};

using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate chain with its key, ready to be set on connections.
struct ServedCertificate {
    std::vector<X509Ptr> chain;  // the leaf first
    KeyPtr key;
    int64_t notBefore = 0;  // of the leaf, seconds since the epoch
    int64_t notAfter = 0;

    // Sets the pair on the connection; false when OpenSSL refuses it.
    bool useOn(SSL* ssl) const;
};

// The key and chain of PEM text (any order of blocks); null when either is missing or they do
// not belong together.
std::shared_ptr<const ServedCertificate> servedCertificateFromPem(std::string_view pem);

// A certificate signing request for one DNS name, signed by `key`, in DER.
std::string certificateRequest(EVP_PKEY* key, const std::string& name);

// The self-signed certificate a TLS-ALPN-01 validation expects for `name` (RFC 8737): the
// name, and the SHA-256 of the key authorization in the critical acmeIdentifier extension.
std::shared_ptr<const ServedCertificate> validationCertificate(const std::string& name,
                                                               std::string_view keyAuthorization);

}  // namespace acme
