#pragma once

#include "acme/certificate_manager.hpp"
#include "http/handler.hpp"

namespace acme {

// The plain listener's handler with automatic certificates: answers the authority's HTTP-01
// validations under /.well-known/acme-challenge/ before anything else sees the request, and
// hands every other request on.
class ChallengeHandler : public http::Handler {
public:
    ChallengeHandler(http::Handler& next, const CertificateManager& certificates)
        : next_(next), certificates_(certificates) {}

    uint64_t bodyWanted(const http::Request& request) const override;
    void serve(http::Context& ctx) override;

private:
    http::Handler& next_;
    const CertificateManager& certificates_;
};

}  // namespace acme
