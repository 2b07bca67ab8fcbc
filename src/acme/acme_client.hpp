#pragma once

#include "acme/https_client.hpp"
#include "acme/jws.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace acme {

// A problem document (RFC 8555, section 6.7) the certificate authority answered with.
struct AcmeProblem : AcmeError {
    AcmeProblem(std::string type, std::string detail)
        : AcmeError(type + ": " + detail), type(std::move(type)), detail(std::move(detail)) {}

    std::string type;
    std::string detail;
};

// Where the answers to the authority's validations are published while it checks them.
struct ChallengeAnswers {
    // `type` is "http-01" (the key authorization under the token's path) or "tls-alpn-01"
    // (a certificate for the name made from it).
    std::function<void(const std::string& type,
                       const std::string& name,
                       const std::string& token,
                       const std::string& keyAuthorization)>
        publish;
    std::function<void(const std::string& type, const std::string& name, const std::string& token)>
        withdraw;
};

struct AcmeOptions {
    std::string directoryUrl;
    std::string email;                        // empty: an account without a contact
    std::vector<std::string> challengeTypes;  // the ones to use, preferred first
};

// The client side of ACME (RFC 8555): an account under a key of its own, then for each name an
// order, its authorisation by one of the allowed validations, finalisation with a CSR and the
// download of the chain. Blocking; its exchanges and waits go through the functions given, so
// canned answers can drive it.
class AcmeClient {
public:
    using Transport = std::function<HttpAnswer(const HttpAsk&)>;
    using Wait = std::function<void(std::chrono::milliseconds)>;

    AcmeClient(AcmeOptions options, EVP_PKEY* accountKey, Transport transport, Wait wait);

    // The PEM chain issued for `name` and the public half of `certificateKey`. Throws
    // AcmeProblem for a refusal of the authority, AcmeError for any other failure.
    std::string obtain(const std::string& name,
                       EVP_PKEY* certificateKey,
                       const ChallengeAnswers& answers);

private:
    struct Posted {
        HttpAnswer answer;
        boost::json::value body;  // null unless the answer is JSON
    };

    void discover();
    void ensureAccount();
    std::string nonce();
    // A signed POST; a refused nonce is retried with the fresh one the refusal carries.
    Posted post(const std::string& url, const std::string& payload);
    // POST-as-GET until the object's status leaves `waitingStatuses`.
    boost::json::object pollUntilSettled(const std::string& url,
                                         std::initializer_list<std::string_view> waitingStatuses);
    void authorise(const std::string& name,
                   const std::string& url,
                   const ChallengeAnswers& answers);

    AcmeOptions options_;
    EVP_PKEY* accountKey_;
    Transport transport_;
    Wait wait_;
    std::string thumbprint_;

    std::string newNonceUrl_, newAccountUrl_, newOrderUrl_;
    std::string accountUrl_;
    std::string nonce_;
};

}  // namespace acme
