// A listen port outside 0-65535 is the listener's failure, never a port cut down to 16 bits.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct PortCase {
    std::string name, conf, address;
};

// GoogleTest calls this to show a case in its messages; the name is clearer than the raw bytes of
// the struct.
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenPortOutOfRange : public testing::TestWithParam<PortCase> {};

TEST_P(ListenPortOutOfRange, FailsTheListener) {
    e2e::Options options;
    options.writeListen = false;
    options.conf = GetParam().conf;
    e2e::Service service(options);
    service.start(false);
    // The process ends by itself with status 1, and only then is its output complete for the
    // searches.
    EXPECT_EQ(service.wait(), 1);
    const std::string out = service.out();
    EXPECT_NE(out.find("http server Running on http://" + GetParam().address), std::string::npos)
        << out;
    EXPECT_NE(out.find("\x1b[1;35m[C]\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("ListenAndServe:  listen tcp " + GetParam().address + ": invalid port\n"),
              std::string::npos)
        << out;
}

// Cut to 16 bits, 70000 would become 4464, 99999 would become 34463 and 65536 would become 0, all
// of which a listener would accept. An IPv6 host is shown in brackets before the port.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ListenPortOutOfRange,
    testing::Values(
        PortCase{"port_setting", "HTTPAddr = 127.0.0.1\nHTTPPort = 70000\n", "127.0.0.1:70000"},
        PortCase{
            "port_in_the_address", "HTTPAddr = 127.0.0.1:99999\nHTTPPort = 0\n", "127.0.0.1:99999"},
        PortCase{"ipv6_host", "HTTPAddr = ::1\nHTTPPort = 65536\n", "[::1]:65536"},
        PortCase{"all_interfaces", "HTTPPort = 70000\n", ":70000"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
