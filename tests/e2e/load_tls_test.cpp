// What many TLS clients at once cost the service, measured against the real binary.
#include "support/load.hpp"
#include "support/pki.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

    // A PEM file of `copies` certificates of about 3.4 KiB each, for a client to send after its
    // own.
    std::string paddingChain(int copies) const {
        const std::string padding = dir_.pathOf("padding.pem");
        if (!std::filesystem::exists(padding)) {
            e2e::runCommand(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-days 2 -subj /CN=padding -addext nsComment=" +
                std::string(3000, 'p') + " -keyout " + dir_.pathOf("padding.key") + " -out " +
                padding);
        }
        const std::string chain = dir_.pathOf("chain-" + std::to_string(copies) + ".pem");
        std::string command = "cat";
        for (int i = 0; i < copies; ++i) command += " " + padding;
        e2e::runCommand(command + " > " + chain);
        return chain;
    }

    // A script that makes one request over TLS 1.2 without a ticket, the client sending its
    // certificate and `chain`, and prints the answer. (A client takes its handshake for done
    // before the server has judged its certificate: only the answer tells.)
    std::string chainRequest(const Service& service, const std::string& chain) const {
        const std::string script = dir_.pathOf("request.sh");
        std::ofstream(script) << "printf 'GET /kelvra/version HTTP/1.1\\r\\nHost: x\\r\\n"
                              << "Connection: close\\r\\n\\r\\n' | timeout 10 openssl "
                              << "s_client -quiet -connect 127.0.0.1:" << service.port()
                              << " -tls1_2 -no_ticket -cert " << pki_.clientCert << " -key "
                              << pki_.clientKey << " -cert_chain " << chain << " 2>/dev/null\n";
        return "sh " + script;
    }

    bool servedWithChain(const Service& service, const std::string& chain) const {
        return e2e::runCommand(chainRequest(service, chain)).output.find("HTTP/1.1 200 OK") !=
               std::string::npos;
    }

    TempDirectory dir_;
    e2e::TestPki pki_{dir_.path()};
};

// Until the service holds at least `count` descriptors, or thirty seconds passed (a loaded
// machine accepts two thousand connections slowly).
bool waitForDescriptors(const Service& service, int count) {
    for (int i = 0; i < 1500 && service.openDescriptors() < count; ++i) {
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
    // Less one: the connection served() made may close only now.
    ASSERT_TRUE(waitForDescriptors(service, descriptors + count - 1));
    const long grown = service.residentKiB() - before;
    EXPECT_LT(grown, 8L * count) << "KiB for " << count << " silent clients";
    EXPECT_TRUE(served(service));
}

// A client's chain is bounded as a request head is: beyond 16 KiB the handshake fails.
TEST_F(LoadTls, ClientChainsBeyond16KiBFailTheHandshake) {
    Service service(
        tlsOnly("EnableMutualHTTPS = true\nTrustCaFile = " + pki_.caFile + "\nClientAuth = 1\n"));
    service.start();
    EXPECT_TRUE(servedWithChain(service, paddingChain(4)));   // about 14 KiB
    EXPECT_FALSE(servedWithChain(service, paddingChain(6)));  // about 21 KiB
    EXPECT_TRUE(served(service));
}

// Clients with certificate chains near the bound, each a full TLS 1.2 handshake whose session
// the cache keeps: it keeps a few hundred bytes of each, not the chain.
TEST_F(LoadTls, CachedSessionsOfLargeClientChainsCostLittle) {
    if (!e2e::kMemoryIsMeasurable) GTEST_SKIP() << "resident size says nothing here";
    // About 14 KiB with the client's own certificate. Policy 1 takes any chain, as a valid
    // certificate with padding behind it passes the others.
    const std::string chain = paddingChain(4);
    Service service(
        tlsOnly("EnableMutualHTTPS = true\nTrustCaFile = " + pki_.caFile + "\nClientAuth = 1\n"));
    service.start();
    ASSERT_TRUE(served(service));
    const long before = service.residentKiB();

    constexpr int kClients = 500;
    const e2e::CommandResult run =
        e2e::runCommand("seq " + std::to_string(kClients) + " | xargs -P 8 -I{} " +
                        chainRequest(service, chain) + " | grep -o 'HTTP/1.1 200 OK' | wc -l");
    EXPECT_EQ(run.output, std::to_string(kClients) + "\n") << "clients served";
    const long grown = service.residentKiB() - before;
    EXPECT_LT(grown, 8 * 1024L) << "KiB for " << kClients << " cached sessions";
    EXPECT_TRUE(served(service));
}

}  // namespace
