// What many TLS clients at once cost the service, measured against the real binary.
#include "support/load.hpp"
#include "support/pki.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::Service;

class LoadTls : public testing::Test {
protected:
    // The TLS listener alone, measured.
    e2e::Options tlsOnly(const std::string& extra = "") const {
        e2e::Options options = e2e::measured(
            "EnableHTTP = false\nEnableHTTPS = true\nHTTPSCertFile = " + pki_.serverCert +
            "\nHTTPSKeyFile = " + pki_.serverKey + "\n" + extra);
        options.listenKeys = "HTTPS";
        return options;
    }

    // One request over TLS on a new connection: whether it was answered 200.
    bool served(const Service& service, const std::string& arguments = "") const {
        return e2e::runCommand("curl -sS -m 10 -o /dev/null -w '%{http_code}' --cacert " +
                               pki_.caFile + " " + arguments + " https://localhost:" +
                               std::to_string(service.port()) + "/kelvra/version")
                   .output == "200";
    }

    TempDirectory dir_;
    e2e::TestPki pki_{dir_.path()};
};

// Until the service holds at least `count` descriptors, or ten seconds passed.
bool waitForDescriptors(const Service& service, int count) {
    for (int i = 0; i < 500 && service.openDescriptors() < count; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    return service.openDescriptors() >= count;
}

// A client that connects and sends nothing holds no TLS state (its buffers alone are tens of
// KiB): the handshake's state is made when the first byte comes.
TEST_F(LoadTls, SilentClientsHoldNoTlsState) {
    if (!e2e::kMemoryIsMeasurable) GTEST_SKIP() << "resident size says nothing here";
    const long limit = e2e::raiseOpenFileLimit(8192);
    const int count = int(std::min<long>(2000, limit - 256));
    if (count < 1000) GTEST_SKIP() << "open file limit " << limit << " is too low";

    Service service(tlsOnly());
    service.start();
    ASSERT_TRUE(served(service));
    const int descriptors = service.openDescriptors();
    const long before = service.residentKiB();
    std::vector<std::unique_ptr<Connection>> silent;
    for (int i = 0; i < count; ++i) silent.push_back(std::make_unique<Connection>(service.port()));
    ASSERT_TRUE(waitForDescriptors(service, descriptors + count));
    const long grown = service.residentKiB() - before;
    EXPECT_LT(grown, 8L * count) << "KiB for " << count << " silent clients";
    EXPECT_TRUE(served(service));
}

}  // namespace
