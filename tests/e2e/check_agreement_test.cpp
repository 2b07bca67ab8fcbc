// kelvra-check and the service run the same start-up: for each row of settings, the check
// exits 0 exactly when the service starts and serves, and when it does not, both name the same
// reason.
#include "held_port.hpp"
#include "support/check_run.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

struct Row {
    std::string name;
    // The settings file; {PORT} and {PORT2} are free ports, {HELD} one another socket holds.
    std::string conf;
    // Written into the service's directory beside the settings; the test adds the documentation
    // page for every row.
    std::map<std::string, std::string> files = {};
    // Empty: the service serves on {PORT}. Otherwise the start of the reason both give.
    std::string reason = {};
};

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Whether the service answers a request on `port` before it ends or five seconds pass.
bool serves(e2e::Service& service, int port) {
    // A connection that throws is tried again after 10 ms, since the listener may not be open yet.
    // The first answer decides: a status other than 200 gives false at once. Asking running() ends
    // the loop early for a service that refused its settings, instead of waiting out the five
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && service.running()) {
        try {
            e2e::Connection c(port);
            c.send(e2e::requestText("GET", "/kelvra/version"));
            return c.read().status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

class Agreement : public testing::TestWithParam<Row> {};

TEST_P(Agreement, CheckPassesExactlyWhenTheServiceServes) {
    const Row& row = GetParam();
    // Holds its port until the end of the test, so that the check and the service both find it
    // taken.
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const int port = e2e::unusedPort();
    std::string conf = "HTTPAddr = 127.0.0.1\nHTTPPort = {PORT}\n" + row.conf;
    // The order of these replacements does not matter: "{PORT}" with its closing brace is not
    // found inside "{PORT2}".
    replaceAll(conf, "{PORT}", std::to_string(port));
    replaceAll(conf, "{PORT2}", std::to_string(e2e::unusedPort()));
    replaceAll(conf, "{HELD}", std::to_string(held.port()));
    e2e::Options options;
    options.conf = conf;
    // The settings above already name the address and the port, which the rows with {PORT} need to
    // know in advance.
    options.writeListen = false;
    options.files = row.files;
    options.files["swagger/index.html"] = "docs";
    e2e::Service service(options);

    // Runs before the service starts. With --bind it tries the ports itself, and a service already
    // listening on {PORT} would make it report an address in use.
    const e2e::CheckRun check = e2e::runCheck(service.dir(), {"--bind"});
    service.start(false);
    const bool served = serves(service, port);
    if (served) {
        EXPECT_EQ(check.status, 0) << testing::PrintToString(check.errLines);
        EXPECT_TRUE(row.reason.empty()) << "the service served: " << service.out();
        return;
    }
    EXPECT_NE(service.wait(), 0) << service.out();
    // Reached only when the service did not serve. A row without a reason fails here, and the
    // service's output tells what went wrong with the start.
    ASSERT_FALSE(row.reason.empty()) << "the service did not serve:\n"
                                     << service.out() << service.err();
    EXPECT_EQ(check.status, 1);
    std::string reason = row.reason;
    replaceAll(reason, "{HELD}", std::to_string(held.port()));
    // The service stops at the first error the check finds.
    const auto first = std::find_if(check.errLines.begin(),
                                    check.errLines.end(),
                                    [](const auto& l) { return l.starts_with("error: "); });
    ASSERT_NE(first, check.errLines.end()) << testing::PrintToString(check.errLines);
    const std::string text = first->substr(std::string("error: ").size());
    EXPECT_TRUE(text.starts_with(reason)) << text;
    // The check's reason, whole, is the service's: on standard error, or on its critical line.
    std::string serviceText = service.err() + service.out();
    // The check's lines come with the directory written as DIR, so the service's output gets the
    // same treatment before the search.
    replaceAll(serviceText, service.dir().string(), "DIR");
    EXPECT_NE(serviceText.find(text), std::string::npos) << text << "\n" << serviceText;
}

// The ACME directory is on the loopback interface, so no test run asks a public certificate
// authority for anything. The row with domains still expects the service to answer on the plain
// port with no certificate at hand.
const std::string kAutoTls =
    "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = {PORT2}\nAutoTLS = true\n"
    "ACMEDirectory = https://127.0.0.1:1/dir\n";

INSTANTIATE_TEST_SUITE_P(
    Settings,
    Agreement,
    testing::Values(Row{.name = "defaults", .conf = ""},
                    Row{.name = "auto_tls_with_domains_and_no_certificate_pair",
                        .conf = kAutoTls + "AutoTLSDomains = example.test\nTLSCacheDir = cache\n"},
                    Row{.name = "auto_tls_without_domains",
                        .conf = kAutoTls + "TLSCacheDir = cache\n",
                        .reason = "AutoTLSDomains"},
                    Row{.name = "auto_tls_cache_under_a_file",
                        .conf = kAutoTls +
                                "AutoTLSDomains = example.test\nTLSCacheDir = afile/cache\n",
                        .files = {{"afile", "x"}},
                        .reason = "TLSCacheDir afile/cache: create: Not a directory"},
                    Row{.name = "monitoring_port_is_the_plain_port",
                        .conf = "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = {PORT}\n",
                        .reason = "AdminPort and HTTPPort are both"},
                    Row{.name = "monitoring_on_all_interfaces_and_the_plain_port",
                        .conf = "EnableAdmin = true\nAdminPort = {PORT}\n",
                        .reason = "AdminPort and HTTPPort are both"},
                    Row{.name = "monitoring_on_another_port",
                        .conf = "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = {PORT2}\n"},
                    Row{.name = "tls_port_is_the_plain_port",
                        .conf = "EnableHTTPS = true\nHTTPSPort = {PORT}\nAutoTLS = true\n"
                                "AutoTLSDomains = example.test\nTLSCacheDir = cache\n",
                        .reason = "HTTPSPort and HTTPPort are both"},
                    Row{.name = "graceful_timeout_below_zero",
                        .conf = "Graceful = true\nGracefulTimeout = -5\n",
                        .reason = "GracefulTimeout is -5"},
                    Row{.name = "graceful_timeout_below_zero_without_graceful",
                        .conf = "GracefulTimeout = -5\n"},
                    Row{.name = "monitoring_port_in_use",
                        .conf = "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = {HELD}\n",
                        .reason = "listen tcp 127.0.0.1:{HELD}: bind: address already in use"},
                    Row{.name = "log_file_in_a_missing_directory",
                        .conf = "LogOutputs = file,{\"filename\":\"nodir/app.log\"}\n",
                        .reason = "file with the config"},
                    Row{.name = "log_file_in_a_directory",
                        .conf = "LogOutputs = file,{\"filename\":\"logs/app.log\"}\n",
                        .files = {{"logs/keep", ""}}},
                    Row{.name = "xsrf_without_a_key",
                        .conf = "EnableXSRF = true\n",
                        .reason = "EnableXSRF is on"},
                    Row{.name = "mutual_tls_without_tls",
                        .conf = "EnableMutualHTTPS = true\n",
                        .reason = "EnableMutualHTTPS is switched on"},
                    Row{.name = "settings_line_that_fits_no_rule",
                        .conf = "listen 9000\n",
                        .reason = "DIR/conf/app.conf:3: read the content error"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
