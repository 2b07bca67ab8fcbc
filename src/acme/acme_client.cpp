/*
 * Obtains a certificate for one name from an ACME authority, sending every request through the
 * transport given to the constructor. A call to obtain reads the directory, registers the account,
 * opens an order, settles its authorizations, finalises with a CSR and downloads the chain. The
 * directory's URLs, the account URL and the latest nonce stay in the object, so a later call can
 * go straight to its order. Nothing locks these fields, so calls on one client must not overlap.
 */
#include "acme/acme_client.hpp"

#include "acme/certificates.hpp"
#include "base/ascii.hpp"
#include "base/decimal.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace acme {

namespace json = boost::json;

namespace {

// A refused nonce is normal (RFC 8555, section 6.5) and cheap to retry; a server that keeps
// refusing is reported.
constexpr int kNonceRetries = 10;
// Validation and issuance are quick at a working authority: about two minutes of polling.
constexpr int kPolls = 40;
constexpr auto kFirstPollWait = std::chrono::milliseconds(250);
constexpr auto kLongestPollWait = std::chrono::seconds(5);

// A prefix match, so a type with parameters such as "application/json; charset=utf-8" still
// counts.
bool isJson(const HttpAnswer& answer) {
    const std::string type = base::lowerCase(answer.header("Content-Type"));
    return type.starts_with("application/json") || type.starts_with("application/problem+json");
}

// A value that is no object, a missing member and a member that is no string all read as empty, so
// callers need a single test.
std::string text(const json::value& value, std::string_view key) {
    if (!value.is_object()) return {};
    const json::value* member = value.as_object().if_contains(key);
    return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

[[noreturn]] void unexpected(const std::string& what, const HttpAnswer& answer) {
    throw AcmeError(what + ": unexpected answer (status " + std::to_string(answer.status) + ")");
}

// The problem an answer of 400 or more carries; a general one when it carries none.
[[noreturn]] void throwProblem(const HttpAnswer& answer, const json::value& body) {
    // With a null body and status 503 the error reads "status 503: no detail given".
    std::string type = text(body, "type");
    std::string detail = text(body, "detail");
    if (type.empty()) type = "status " + std::to_string(answer.status);
    if (detail.empty()) detail = "no detail given";
    throw AcmeProblem(std::move(type), std::move(detail));
}

// The wait a Retry-After of seconds asks for, kept within the polling bounds.
std::chrono::milliseconds retryAfter(const HttpAnswer& answer, std::chrono::milliseconds fallback) {
    // "0" gives 250 ms, "3" gives 3 s and "60" gives 5 s; a header that yields no number leaves
    // the fallback.
    const std::optional<uint64_t> seconds = base::parseDecimal(answer.header("Retry-After"), 9999);
    if (!seconds) return fallback;
    return std::clamp<std::chrono::milliseconds>(
        std::chrono::seconds(*seconds), kFirstPollWait, kLongestPollWait);
}

}  // namespace

// The key is kept as a bare pointer and never freed here, so it must outlive the client. Its
// thumbprint is computed once, for the key authorizations made in authorise.
AcmeClient::AcmeClient(AcmeOptions options, EVP_PKEY* accountKey, Transport transport, Wait wait)
    : options_(std::move(options)),
      accountKey_(accountKey),
      transport_(std::move(transport)),
      wait_(std::move(wait)),
      thumbprint_(jwkThumbprint(publicJwk(accountKey))) {}

void AcmeClient::discover() {
    // A filled newOrderUrl_ doubles as the mark that the directory has been read.
    if (!newOrderUrl_.empty()) return;
    const HttpAnswer answer = transport_({"GET", options_.directoryUrl, ""});
    json::value directory;
    if (answer.status == 200 && isJson(answer)) {
        // With an error code, malformed JSON does not throw here; it leaves no URLs to find and is
        // reported below.
        boost::system::error_code ec;
        directory = json::parse(answer.body, ec);
    }
    newNonceUrl_ = text(directory, "newNonce");
    newAccountUrl_ = text(directory, "newAccount");
    newOrderUrl_ = text(directory, "newOrder");
    if (newNonceUrl_.empty() || newAccountUrl_.empty() || newOrderUrl_.empty()) {
        // Clearing the mark makes the next call fetch the directory again rather than rely on a
        // partial one.
        newOrderUrl_.clear();
        throw AcmeError("the directory " + options_.directoryUrl +
                        " is not an ACME directory (status " + std::to_string(answer.status) + ")");
    }
}

std::string AcmeClient::nonce() {
    if (nonce_.empty()) {
        const HttpAnswer answer = transport_({"HEAD", newNonceUrl_, ""});
        nonce_ = answer.header("Replay-Nonce");
        if (nonce_.empty()) unexpected("newNonce", answer);
    }
    // A nonce is good for one request, so it is moved out and the field left empty.
    return std::exchange(nonce_, {});
}

AcmeClient::Posted AcmeClient::post(const std::string& url, const std::string& payload) {
    for (int attempt = 0;; ++attempt) {
        // Signed anew on each attempt, since every attempt needs a nonce of its own.
        const std::string body = signedRequest(accountKey_, accountUrl_, nonce(), url, payload);
        Posted posted{transport_({"POST", url, body}), nullptr};
        // Taken before the status is looked at, because refusals bring a nonce too. If the header
        // is missing, the next nonce() asks for one with a HEAD.
        nonce_ = posted.answer.header("Replay-Nonce");
        if (isJson(posted.answer)) {
            boost::system::error_code ec;
            posted.body = json::parse(posted.answer.body, ec);
            if (ec) posted.body = nullptr;
        }
        if (posted.answer.status < 400) return posted;
        // Attempts 0 to 9 may retry; an eleventh refusal in a row is thrown as a problem.
        if (text(posted.body, "type") == "urn:ietf:params:acme:error:badNonce" &&
            attempt < kNonceRetries) {
            continue;
        }
        throwProblem(posted.answer, posted.body);
    }
}

void AcmeClient::ensureAccount() {
    if (!accountUrl_.empty()) return;
    json::object request{{"termsOfServiceAgreed", true}};
    if (!options_.email.empty()) request["contact"] = json::array{"mailto:" + options_.email};
    // Signed with the key itself: the same key finds the account it already has.
    Posted posted = post(newAccountUrl_, json::serialize(request));
    // Later posts pass this URL to signedRequest, where the registration itself passed an empty
    // string.
    accountUrl_ = posted.answer.header("Location");
    if (accountUrl_.empty()) unexpected("newAccount", posted.answer);
}

json::object AcmeClient::pollUntilSettled(const std::string& url,
                                          std::initializer_list<std::string_view> waitingStatuses) {
    // Without a Retry-After the waits run 250, 500, 1000, 2000, 4000 and then 5000 ms.
    std::chrono::milliseconds next = kFirstPollWait;
    for (int poll = 0;; ++poll) {
        Posted posted = post(url, "");
        if (!posted.body.is_object()) unexpected(url, posted.answer);
        const std::string status = text(posted.body, "status");
        // A missing or unknown status also ends the polling, so the caller must check which status
        // it got.
        if (std::find(waitingStatuses.begin(), waitingStatuses.end(), status) ==
            waitingStatuses.end()) {
            return posted.body.as_object();
        }
        // The fortieth look gives up at once, as no further look would follow a wait.
        if (poll + 1 == kPolls) {
            throw AcmeError(url + " is still " + status + " after " + std::to_string(kPolls) +
                            " looks");
        }
        wait_(retryAfter(posted.answer, next));
        next = std::min<std::chrono::milliseconds>(next * 2, kLongestPollWait);
    }
}

void AcmeClient::authorise(const std::string& name,
                           const std::string& url,
                           const ChallengeAnswers& answers) {
    Posted posted = post(url, "");
    if (!posted.body.is_object()) unexpected("authorization", posted.answer);
    const std::string status = text(posted.body, "status");
    if (status == "valid") return;  // still valid from an earlier order
    if (status != "pending") {
        throw AcmeError("the authorization for " + name + " is " + status);
    }
    // Both pointers lead into posted.body, which must stay unchanged while they are in use.
    const json::value* offered = posted.body.as_object().if_contains("challenges");
    const json::object* chosen = nullptr;
    // Our own list is the outer loop, so its order decides: with "tls-alpn-01" before "http-01",
    // the former wins even if the authority lists it last.
    for (const std::string& type : options_.challengeTypes) {
        if (!offered || !offered->is_array()) break;
        for (const json::value& challenge : offered->as_array()) {
            if (text(challenge, "type") == type && challenge.is_object()) {
                chosen = &challenge.as_object();
                break;
            }
        }
        if (chosen) break;
    }
    if (!chosen) {
        throw AcmeError("the authority offers no validation the listeners can answer for " + name);
    }
    const std::string type = text(*chosen, "type");
    const std::string token = text(*chosen, "token");
    const std::string challengeUrl = text(*chosen, "url");
    if (token.empty() || challengeUrl.empty()) unexpected("challenge", posted.answer);

    // Published before the challenge is posted, because the authority may check as soon as it is
    // told. Token "abc" and thumbprint "xyz" give the key authorization "abc.xyz".
    answers.publish(type, name, token, token + "." + thumbprint_);

    struct Withdraw {
        const ChallengeAnswers& answers;
        const std::string &type, &name, &token;

        // Runs on every way out below, including a throw from post or the polling, so no answer
        // stays published. The references are to locals declared earlier, which outlive this
        // guard.
        ~Withdraw() { answers.withdraw(type, name, token); }
    } withdraw{answers, type, name, token};

    // The empty object tells the authority to start validating; an empty payload would only read
    // the challenge.
    post(challengeUrl, "{}");
    // Polls the authorization, not the challenge, since its status is what the order depends on.
    const json::object settled = pollUntilSettled(url, {"pending", "processing"});
    if (text(settled, "status") == "valid") return;
    // The failed challenge carries the reason.
    if (const json::value* challenges = settled.if_contains("challenges");
        challenges && challenges->is_array()) {
        for (const json::value& challenge : challenges->as_array()) {
            if (text(challenge, "type") != type || !challenge.is_object()) continue;
            if (const json::value* error = challenge.as_object().if_contains("error")) {
                throwProblem(posted.answer, *error);
            }
        }
    }
    throw AcmeError("the authorization for " + name + " is " + text(settled, "status"));
}

std::string AcmeClient::obtain(const std::string& name,
                               EVP_PKEY* certificateKey,
                               const ChallengeAnswers& answers) {
    // The order matters: the directory supplies the URLs that the registration and the order post
    // to.
    discover();
    ensureAccount();
    json::object request{
        {"identifiers", json::array{json::object{{"type", "dns"}, {"value", name}}}}};
    Posted order = post(newOrderUrl_, json::serialize(request));
    const std::string orderUrl = order.answer.header("Location");
    if (orderUrl.empty() || !order.body.is_object()) unexpected("newOrder", order.answer);

    if (const json::value* authorizations = order.body.as_object().if_contains("authorizations");
        authorizations && authorizations->is_array()) {
        for (const json::value& url : authorizations->as_array()) {
            if (url.is_string()) authorise(name, std::string(url.as_string()), answers);
        }
    }

    // All authorizations are settled by now, but the order itself may take a moment to leave
    // "pending".
    json::object state = pollUntilSettled(orderUrl, {"pending"});
    if (text(state, "status") == "ready") {
        // Made with the certificate's key, not the account key that signs the requests.
        const std::string csr = certificateRequest(certificateKey, name);
        if (csr.empty()) throw AcmeError("no certificate request could be made for " + name);
        post(text(order.body, "finalize"), json::serialize(json::object{{"csr", base64url(csr)}}));
        // "ready" counts as waiting this time, because the order may still show it just after
        // finalisation.
        state = pollUntilSettled(orderUrl, {"ready", "processing"});
    }
    const std::string certificateUrl = text(state, "certificate");
    // Reached both after finalisation and straight from the first polling, when the order was
    // already "valid" or had failed.
    if (text(state, "status") != "valid" || certificateUrl.empty()) {
        if (const json::value* error = state.if_contains("error"))
            throwProblem(order.answer, *error);
        throw AcmeError("the order for " + name + " ended " + text(state, "status"));
    }
    Posted chain = post(certificateUrl, "");
    // The marker is looked for so that an error page sent with status 200 is not returned as a
    // chain.
    if (chain.answer.status != 200 ||
        chain.answer.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        unexpected("certificate download", chain.answer);
    }
    return chain.answer.body;
}

}  // namespace acme
