#pragma once

#include <cstdint>
#include <openssl/types.h>
#include <string>

namespace net {

// A certificate's validity time in seconds since the epoch; 0 when it is missing or unreadable.
int64_t certificateSeconds(const ASN1_TIME* time);

// "YYYY-MM-DD HH:MM:SS UTC", as the console names a certificate's expiry.
std::string utcDateText(int64_t seconds);

}  // namespace net
