/*
 * Chooses from the declared length and the wanted byte count how a request body is handled; the
 * other two functions derive from that plan whether to send a continue answer and keep the
 * connection.
 */
#include "http/wire/body_plan.hpp"

namespace web {

BodyPlan planBody(const Request& request, uint64_t wanted) {
    if (!request.hasBody) return BodyPlan::none;
    const auto& length = request.contentLength;
    if (wanted == 0)
        return !length || *length <= kMaxDrainBytes ? BodyPlan::drain : BodyPlan::unread;
    if (length && *length > wanted) return BodyPlan::overLimit;
    // A body of unstated length is spooled whenever more than kSpoolAbove bytes are wanted, since
    // it might grow that large.
    if (wanted > kSpoolAbove && (!length || *length > kSpoolAbove)) return BodyPlan::spool;
    return BodyPlan::memory;
}

bool sendsContinue(bool expectsContinue, BodyPlan plan) {
    return expectsContinue && (plan == BodyPlan::memory || plan == BodyPlan::spool);
}

bool keepAliveAfter(bool clientKeepsAlive, BodyPlan plan) {
    if (!clientKeepsAlive) return false;
    switch (plan) {
        case BodyPlan::none:
        case BodyPlan::memory:
        case BodyPlan::spool:
        case BodyPlan::drain:
            return true;
        case BodyPlan::overLimit:
        case BodyPlan::unread:
            return false;
    }
    return false;
}

}  // namespace web
