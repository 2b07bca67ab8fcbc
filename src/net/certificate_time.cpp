/*
 * Converts OpenSSL certificate times to epoch seconds, and epoch seconds to text, in UTC both
 * ways.
 */
#include "net/certificate_time.hpp"

#include <ctime>
#include <openssl/asn1.h>

namespace net {

int64_t certificateSeconds(const ASN1_TIME* time) {
    struct tm parts {};

    // Null is tested first because ASN1_TIME_to_tm would take it as the current time.
    if (!time || !ASN1_TIME_to_tm(time, &parts)) return 0;
    return int64_t(::timegm(&parts));
}

std::string utcDateText(int64_t seconds) {
    const time_t t = time_t(seconds);

    struct tm parts {};

    ::gmtime_r(&t, &parts);
    char text[32];
    const size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, n);
}

}  // namespace net
