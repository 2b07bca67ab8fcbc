/*
 * Settles a request body's fate from its declared length and what dispatch wants; the 100 Continue
 * and keep-alive answers then follow from that one plan.
 */
#include "protocols/exchange/body_plan.hpp"

namespace exchange {

namespace {

bool speaksHttp11(const http::Request& request) {
    return request.version == "HTTP/1.1";
}

}  // namespace

BodyPlan planBody(const http::Request& request, uint64_t wanted) {
    if (!request.hasBody) return BodyPlan::none;
    const auto& length = request.contentLength;
    if (wanted == 0)
        return !length || *length <= kMaxDrainBytes ? BodyPlan::drain : BodyPlan::unread;
    // A length equal to the limit passes, and a body without a declared length cannot be caught
    // here.
    if (length && *length > wanted) return BodyPlan::overLimit;
    // With no declared length, `wanted` alone decides: at 2 MiB wanted, a chunked body spools,
    // while a declared length of exactly 1 MiB stays in memory.
    if (wanted > kSpoolAbove && (!length || *length > kSpoolAbove)) return BodyPlan::spool;
    return BodyPlan::memory;
}

bool sendsContinue(const http::Request& request, bool expectsContinue, BodyPlan plan) {
    return expectsContinue && (plan == BodyPlan::memory || plan == BodyPlan::spool) &&
           speaksHttp11(request);
}

bool keepAliveAfter(bool clientKeepsAlive,
                    const http::Request& request,
                    bool expectsContinue,
                    BodyPlan plan,
                    bool bodyStarted) {
    if (!clientKeepsAlive) return false;
    switch (plan) {
        case BodyPlan::none:
        case BodyPlan::memory:
        case BodyPlan::spool:
            return true;
        case BodyPlan::drain:
            // An HTTP/1.0 expectation counts as none, so that body is drained without waiting for
            // its first bytes.
            return bodyStarted || !expectsContinue || !speaksHttp11(request);
        case BodyPlan::overLimit:
        case BodyPlan::unread:
            return false;
    }
    return false;
}

}  // namespace exchange
