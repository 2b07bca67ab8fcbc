/*
 * Splits requests by path: those under the challenge prefix are answered from the certificate
 * manager's pending validations, and the rest go to the next handler unchanged.
 */
#include "acme/challenge_handler.hpp"

#include <string_view>

namespace acme {

namespace {

constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";

bool isChallenge(const http::Request& request) {
    return std::string_view(request.path).starts_with(kPrefix);
}

}  // namespace

// A challenge is answered from its path alone, so no body is asked for.
uint64_t ChallengeHandler::bodyWanted(const http::Request& request) const {
    return isChallenge(request) ? 0 : next_.bodyWanted(request);
}

void ChallengeHandler::serve(http::Context& ctx) {
    if (!isChallenge(ctx.request)) {
        next_.serve(ctx);
        return;
    }
    http::Response& response = ctx.response;
    // Everything after the prefix is the token; one with no validation under way gives 404.
    const std::string_view token = std::string_view(ctx.request.path).substr(kPrefix.size());
    std::optional<std::string> answer = certificates_.httpAnswer(token);
    response.status = answer ? 200 : 404;
    response.body =
        answer ? std::move(*answer) : "404 Not Found: no validation is under way for this token\n";
    // Moving the string out leaves the optional engaged, so this test still tells the two cases
    // apart.
    response.headers.set("Content-Type",
                         answer ? "application/octet-stream" : "text/plain; charset=utf-8");
    response.sendBody = ctx.request.method != "HEAD";
    response.started = true;
}

}  // namespace acme
