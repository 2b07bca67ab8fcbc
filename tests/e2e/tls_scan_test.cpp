/*
 * Runs the testssl scanner against a freshly started service and turns its JSON report into
 * assertions. The throwaway certificates and the report share one temporary directory, and the
 * service has to be listening before the scan begins. Findings are then gathered by id, so that
 * the later checks look verdicts up by name. The test skips itself in sanitizer builds and where
 * the scanner is missing.
 */
#include "support/pki.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// testssl.sh's verdict on the TLS listener: its protocols, cipher lists, forward secrecy and
// known vulnerabilities. The certificate's own checks (a test authority, a short life) are left
// out: they judge the test files, not the listener.
TEST(TlsScan, FindsNothingOfHighSeverityNoOldProtocolAndNoWeakCipher) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the scan's hundreds of handshakes run in the Release build; tls_test covers "
                    "the TLS code under the sanitizers";
#endif
    if (e2e::runCommand("command -v testssl").status != 0) {
        GTEST_SKIP() << "testssl (Debian package testssl.sh) is not installed";
    }
    TempDirectory dir;
    const e2e::TestPki pki(dir.path());
    e2e::Options options;
    options.listenKeys = "HTTPS";
    options.conf = "EnableHTTP = false\nEnableHTTPS = true\nHTTPSCertFile = " + pki.serverCert +
                   "\nHTTPSKeyFile = " + pki.serverKey + "\n";
    e2e::Service service(options);
    service.start();

    const std::string report = dir.pathOf("testssl.json");
    // The scan's exit status is not judged; an empty or absent report fails below and shows the
    // scan's output.
    const e2e::CommandResult scan = e2e::runCommand(
        "timeout 240 testssl --quiet --color 0 --warnings off --protocols --std --fs "
        "--vulnerable --jsonfile " +
        report + " 127.0.0.1:" + std::to_string(service.port()));
    std::ifstream in(report);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(text.empty()) << scan.output;
    const boost::json::array findings = boost::json::parse(text).as_array();

    std::map<std::string, std::string> verdicts;
    // An id that occurs twice keeps its last finding in the map, but the severity of each one is
    // checked here.
    for (const auto& item : findings) {
        const auto& finding = item.as_object();
        const std::string id(finding.at("id").as_string());
        const std::string severity(finding.at("severity").as_string());
        verdicts[id] = std::string(finding.at("finding").as_string());
        EXPECT_TRUE(severity != "HIGH" && severity != "CRITICAL") << id << ": " << verdicts[id];
    }
    // Looking up an id the report lacks yields an empty text, so a check that did not run fails
    // instead of passing.
    for (const char* old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) {
        EXPECT_EQ(verdicts[old], "not offered") << old;
    }
    for (const char* weak : {"cipherlist_NULL",
                             "cipherlist_aNULL",
                             "cipherlist_EXPORT",
                             "cipherlist_LOW",
                             "cipherlist_3DES_IDEA",
                             "cipherlist_AVERAGE"}) {
        EXPECT_EQ(verdicts[weak], "not offered") << weak;
    }
    EXPECT_EQ(verdicts["TLS1_2"], "offered");
    // A prefix test: text after "offered" is accepted, while "not offered" gives npos.
    EXPECT_EQ(verdicts["TLS1_3"].rfind("offered", 0), 0u);
    EXPECT_EQ(verdicts["PFS"], "offered");
}

}  // namespace
