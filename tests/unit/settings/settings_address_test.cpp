/*
 * Checks how a host and a port are joined into a listen address: an empty host leaves ":8080", and
 * an IPv6 host gets brackets.
 */
#include "settings/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AddressCase {
    std::string name;
    std::string host;
    int64_t port;
    std::string want;
};

class ListenAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, Composes) {
    EXPECT_EQ(settings::listenAddress(GetParam().host, GetParam().port), GetParam().want);
}

// Port 0 means that the host is already the full address and comes back unchanged, so "::1" gets
// no brackets; with 8080 the same host becomes "[::1]:8080".
INSTANTIATE_TEST_SUITE_P(
    Table,
    ListenAddress,
    testing::Values(AddressCase{"defaults_all_interfaces", "", 8080, ":8080"},
                    AddressCase{"host_and_port", "127.0.0.1", 9090, "127.0.0.1:9090"},
                    AddressCase{"ipv6_bracketed", "::1", 8080, "[::1]:8080"},
                    AddressCase{"port_zero_empty_host", "", 0, ""},
                    AddressCase{"port_zero_host_is_address", "127.0.0.1:9000", 0, "127.0.0.1:9000"},
                    AddressCase{"port_zero_ipv6_unbracketed", "::1", 0, "::1"}),
    [](const auto& info) { return info.param.name; });

TEST(ListenAddress, FromDefaultSettings) {
    EXPECT_EQ(settings::httpListenAddress(settings::ListenSettings{}), ":8080");
}

}  // namespace
