/*
 * Checks the conversion of OpenSSL certificate times to Unix seconds and of seconds to UTC text.
 */
#include "net/certificate_time.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <openssl/asn1.h>

namespace {

TEST(CertificateTime, ReadsAValidityTimeAndWritesItAsUtc) {
    // Given null, ASN1_TIME_set allocates the time, so the pointer must free it.
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(
        ASN1_TIME_set(nullptr, 1798761599), ASN1_TIME_free);
    ASSERT_TRUE(time);
    EXPECT_EQ(net::certificateSeconds(time.get()), 1798761599);
    EXPECT_EQ(net::utcDateText(1798761599), "2026-12-31 23:59:59 UTC");
    EXPECT_EQ(net::utcDateText(0), "1970-01-01 00:00:00 UTC");
}

TEST(CertificateTime, AMissingOrUnreadableTimeIsZero) {
    EXPECT_EQ(net::certificateSeconds(nullptr), 0);
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> garbled(ASN1_TIME_new(),
                                                                        ASN1_TIME_free);
    // Length -1 makes OpenSSL measure the text itself; it stores the characters without checking
    // that they form a time.
    ASSERT_EQ(ASN1_STRING_set(garbled.get(), "not a time", -1), 1);
    EXPECT_EQ(net::certificateSeconds(garbled.get()), 0);
}

}  // namespace
