// Automatic certificates against Pebble, the ACME test server, with pebble-challtestsrv as its
// DNS so every name resolves to 127.0.0.1.
#include "support/pki.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using e2e::runCommand;
using namespace std::chrono_literals;

// A port nothing listens on now, and one this test has not handed out before: the kernel may
// give a closed port's number again at once, and Pebble, its DNS and the service each need
// their own.
int freePort() {
    // Lives as long as the test process, so ports stay distinct across all tests in it.
    static std::set<int> given;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays 0 from the zero initialisation, which makes the kernel pick a free one;
        // getsockname then reads back which.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        // A number handed out before fails the insert, and the loop asks the kernel again.
        if (given.insert(port).second) return port;
    }
}

// The shell replaces itself with the command through "exec", so the returned pid is the command's
// own and endProcess kills it rather than a shell around it. Output and errors both go to `log`.
// The child leaves with _exit if the shell can't be run, so it never goes on running the tests.
pid_t startProcess(const std::string& command, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >" + log + " 2>&1").c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

void endProcess(pid_t pid) {
    // Covers a process never started (-1) and a failed fork. Passing such a value on to kill would
    // signal a whole group of processes instead of one.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// What Pebble is started with besides its ports.
struct Tuning {
    int validitySeconds = 0;  // 0: Pebble's default (years)
    // Share of requests whose nonce Pebble turns down on purpose; 0 turns down none.
    int nonceRejectPercent = 0;
};

// Pebble validating on the given ports, its directory served with a certificate made here.
class Pebble {
public:
    // The ports are chosen here and not in start(), because the service's configuration needs
    // directory() before Pebble runs, while start() needs the service's port. The order is
    // therefore: construct Pebble, construct the service, start Pebble, start the service.
    explicit Pebble(Tuning tuning = Tuning()) : tuning_(tuning) {
        acmePort_ = freePort();
        managementPort_ = freePort();
    }

    // Validations go to these ports of 127.0.0.1.
    void start(int httpPort, int tlsPort) {
        const Tuning tuning = tuning_;
        const std::string d = dir_.path().string();
        runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
            d + "/key.pem -out " + d + "/cert.pem");
        const int dnsPort = freePort();
        // The validity key is left out altogether when it is 0, so that Pebble applies its own
        // default.
        dir_.write("pebble.json",
                   R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(acmePort_) +
                       R"(","managementListenAddress":"127.0.0.1:)" +
                       std::to_string(managementPort_) + R"(","certificate":")" + d +
                       R"(/cert.pem","privateKey":")" + d + R"(/key.pem","httpPort":)" +
                       std::to_string(httpPort) + R"(,"tlsPort":)" + std::to_string(tlsPort) +
                       (tuning.validitySeconds ? R"(,"certificateValidityPeriod":)" +
                                                     std::to_string(tuning.validitySeconds)
                                               : std::string()) +
                       R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
        // Only the DNS part is wanted. The empty values switch off its own challenge listeners, as
        // the service under test has to answer the validations itself.
        dns_ = startProcess(
            "pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 '' -dns01 127.0.0.1:" +
                std::to_string(dnsPort) +
                " -http01 '' -https01 '' -tlsalpn01 '' "
                "-management 127.0.0.1:" +
                std::to_string(freePort()),
            d + "/dns.log");
        // PEBBLE_VA_NOSLEEP removes the random delay before a validation, which would slow down
        // each handshake that waits for a certificate.
        pebble_ =
            startProcess("env PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=" +
                             std::to_string(tuning.nonceRejectPercent) + " pebble -config " + d +
                             "/pebble.json -dnsserver 127.0.0.1:" + std::to_string(dnsPort),
                         log());
        // Ready means that the management port hands out the root certificate. The successful
        // request also leaves it in rootFile(), which fetch() needs later. There are up to 100
        // tries with 100 ms between them, so about 10 s plus the time curl takes.
        for (int i = 0; i < 100; ++i) {
            if (runCommand("curl -sf --cacert " + caFile() + " -o " + rootFile() +
                           " https://127.0.0.1:" + std::to_string(managementPort_) + "/roots/0")
                    .status == 0) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        // This doesn't end the test, but it puts Pebble's log next to the failures that follow.
        ADD_FAILURE() << "pebble did not start:\n" << runCommand("cat " + log()).output;
    }

    // The processes end before the members are destroyed, so the directory with their files and
    // logs outlives them.
    ~Pebble() {
        endProcess(pebble_);
        endProcess(dns_);
    }

    std::string directory() const {
        return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
    }

    // The file exists only once start() has run, so the service that reads it must be started
    // after Pebble.
    std::string caFile() const { return dir_.pathOf("cert.pem"); }

    // The root Pebble issues under, made anew at each start.
    std::string rootFile() const { return dir_.pathOf("root.pem"); }

    std::string log() const { return dir_.pathOf("pebble.log"); }

    // Orders Pebble took so far.
    int orders() const {
        // grep prints 0 but exits with 1 when nothing matches; "|| true" hides that status, and
        // the printed count is what gets parsed.
        return std::stoi(runCommand("grep -c 'POST /order-plz' " + log() + " || true").output);
    }

private:
    TempDirectory dir_;
    Tuning tuning_;
    int acmePort_ = 0, managementPort_ = 0;
    // -1 until start() has run, which endProcess ignores.
    pid_t dns_ = -1, pebble_ = -1;
};

struct Ports {
    // Each Ports object draws a fresh port when it is created. Copies keep the number, so a
    // restarted service can listen where the first one did.
    int plain = freePort();
};

// The service with automatic certificates for a.test and b.test, its cache in `cacheDir`.
e2e::Options autoTls(const Ports& ports,
                     const Pebble& pebble,
                     bool plainListener,
                     const std::string& cacheDir) {
    e2e::Options options;
    options.listenKeys = "HTTPS";
    // ACMECAFile makes the service accept Pebble's self-signed directory certificate. HTTPPort is
    // written even when the plain listener is off.
    options.conf = "EnableHTTP = " + std::string(plainListener ? "true" : "false") +
                   "\nHTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(ports.plain) +
                   "\nEnableHTTPS = true\nAutoTLS = true\nAutoTLSDomains = a.test; b.test\n"
                   "TLSCacheDir = " +
                   cacheDir + "\nACMEDirectory = " + pebble.directory() +
                   "\nACMECAFile = " + pebble.caFile() + "\n";
    return options;
}

// curl to the TLS listener for `name`, trusting only Pebble's root; the status, or curl's error.
e2e::CommandResult fetch(const e2e::Service& service,
                         const Pebble& pebble,
                         const std::string& name) {
    const std::string port = std::to_string(service.port());
    return runCommand("curl -sS -m 20 -o /dev/null -w '%{http_code}' --cacert " +
                      pebble.rootFile() + " --resolve " + name + ":" + port +
                      ":127.0.0.1 https://" + name + ":" + port + "/kelvra/version");
}

std::string serialOf(const e2e::Service& service, const std::string& name) {
    // The empty line from echo ends the input, so s_client closes after the handshake. The result
    // is the whole printed serial line, good for comparing two certificates but not as a bare
    // number.
    return runCommand("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(service.port()) + " -servername " + name +
                      " 2>/dev/null | openssl x509 -noout -serial")
        .output;
}

// Each case leaves one validation type able to succeed, obtains a certificate through it, then
// starts a second service on the same cache directory and expects no further order.
TEST(AutoTls, AFirstHandshakeObtainsACertificateByEitherValidationAndARestartReusesIt) {
    struct Case {
        bool plainListener;
        std::string validation;
    };

    for (const Case& c : {Case{true, "http-01"}, Case{false, "tls-alpn-01"}}) {
        SCOPED_TRACE(c.validation);
        Ports ports;
        // The port of the validation not chosen leads nowhere: only the named one can pass.
        const int dead = freePort();
        Pebble pebble;
        TempDirectory cache;
        const std::string cacheDir = (cache.path() / "certs").string();
        {
            e2e::Service service(autoTls(ports, pebble, c.plainListener, cacheDir));
            // With the plain listener, http-01 reaches ports.plain and the TLS port is dead;
            // without it, http-01 hits the dead port and tls-alpn-01 reaches the service's TLS
            // port.
            pebble.start(c.plainListener ? ports.plain : dead,
                         c.plainListener ? dead : service.port());
            service.start();
            // The first handshake for the name sets off the order and waits for it, so this
            // request already gets its answer under the new certificate.
            EXPECT_EQ(fetch(service, pebble, "a.test").output, "200");
            EXPECT_TRUE(service.waitForOutput("acme: a.test: answering the " + c.validation +
                                              " validation"));
            EXPECT_TRUE(service.waitForOutput("acme: a.test: certificate obtained"));
            EXPECT_EQ(pebble.orders(), 1);
        }
        // Both the certificate and the account key have to be on disk by now, since the restart
        // below depends on the cache.
        EXPECT_TRUE(std::filesystem::exists(cacheDir + "/a.test.pem"));
        EXPECT_TRUE(std::filesystem::exists(cacheDir + "/acme-account.key"));

        // Pebble keeps running across the restart: a new one would issue under another root, and
        // fetch() would reject the cached certificate.
        e2e::Service restarted(autoTls(ports, pebble, c.plainListener, cacheDir));
        restarted.start();
        EXPECT_EQ(fetch(restarted, pebble, "a.test").output, "200");
        // Still the one order from before the restart, so the certificate came from the cache.
        EXPECT_EQ(pebble.orders(), 1);
        EXPECT_EQ(restarted.out().find("acme: a.test: obtaining"), std::string::npos);
    }
}

TEST(AutoTls, ConcurrentHandshakesWaitForOneOrderAndAnUnlistedNameFailsAtOnce) {
    Ports ports;
    TempDirectory cache;
    Pebble pebble;
    e2e::Service service(autoTls(ports, pebble, true, cache.pathOf("certs")));
    pebble.start(ports.plain, service.port());
    service.start();
    std::vector<std::thread> clients;
    // Sized before the threads start, so each one writes to its own element and no lock is needed.
    std::vector<std::string> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
        clients.emplace_back([&, i] { results[i] = fetch(service, pebble, "b.test").output; });
    }
    // The results may be read only after all threads have been joined.
    for (auto& t : clients) t.join();
    for (const std::string& r : results) EXPECT_EQ(r, "200");
    // Four handshakes arrived for a name without a certificate, yet they shared a single order.
    EXPECT_EQ(pebble.orders(), 1);

    const auto started = std::chrono::steady_clock::now();
    // c.test is not in AutoTLSDomains, so the handshake must be refused by an alert instead of
    // starting an order.
    const e2e::CommandResult unlisted = fetch(service, pebble, "c.test");
    EXPECT_NE(unlisted.status, 0);
    EXPECT_NE(unlisted.output.find("unrecognized name"), std::string::npos) << unlisted.output;
    // Well below curl's own limit of 20 s, so a handshake that merely hangs until the timeout
    // can't pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(pebble.orders(), 1);
}

TEST(AutoTls, AShortLivedCertificateIsRenewedWhileServingWithoutAFailedHandshake) {
    Ports ports;
    TempDirectory cache;
    Pebble pebble({.validitySeconds = 24});
    e2e::Service service(autoTls(ports, pebble, true, cache.pathOf("certs")));
    pebble.start(ports.plain, service.port());
    service.start();
    // Fatal on failure, because the serial comparison and the renewal below mean nothing without a
    // first certificate.
    ASSERT_EQ(fetch(service, pebble, "a.test").output, "200");
    const std::string first = serialOf(service, "a.test");
    // Renewal is due after two thirds of the lifetime, 16 s.
    for (int i = 0; i < 22; ++i) {
        // At least 22 s pass in this loop, so it spans the renewal due at 16 s. Every single
        // handshake has to succeed, including those made while the new certificate is being
        // obtained.
        EXPECT_EQ(fetch(service, pebble, "a.test").output, "200") << "handshake " << i;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(service.waitForOutput("acme: a.test: renewing the certificate"));
    EXPECT_NE(serialOf(service, "a.test"), first);
    // One order for the first certificate and one for its renewal. The next would be due about 16
    // s after the second certificate, at roughly 32 s, so a much longer loop would break this
    // count.
    EXPECT_EQ(pebble.orders(), 2);
}

// At 50 percent rejected nonces, retries get through and the handshake succeeds; at 100 percent no
// request is ever accepted, and the failure has to show up in the service's output.
TEST(AutoTls, AnAuthorityThatRefusesIsRetriedAndReported) {
    struct Case {
        int rejectPercent;
        bool obtained;
    };

    for (const Case& c : {Case{50, true}, Case{100, false}}) {
        SCOPED_TRACE(c.rejectPercent);
        Ports ports;
        TempDirectory cache;
        Pebble pebble({.nonceRejectPercent = c.rejectPercent});
        e2e::Service service(autoTls(ports, pebble, true, cache.pathOf("certs")));
        pebble.start(ports.plain, service.port());
        service.start();
        // Compares curl's success with the expected outcome, so the same line serves both cases.
        EXPECT_EQ(fetch(service, pebble, "a.test").status == 0, c.obtained);
        if (c.obtained) continue;
        EXPECT_TRUE(service.waitForOutput(
            "acme: a.test: no certificate obtained (urn:ietf:params:acme:error:badNonce: "));
        // In the back-off a handshake fails at once, without a new order.
        EXPECT_NE(fetch(service, pebble, "a.test").status, 0);
        // An ACME order needs an account, and with every nonce turned down none can be registered,
        // so no order reaches Pebble.
        EXPECT_EQ(pebble.orders(), 0);
    }
}

TEST(AutoTls, SettingsThatCannotServeStopTheStart) {
    TempDirectory dir;
    // A regular file, used below where a directory is needed: once as the cache directory itself
    // and once as the parent of it.
    const std::string file = dir.write("plain", "x");

    struct Case {
        std::string conf, message;
    };

    // Nothing has to answer at this directory address, since each case is expected to stop before
    // serving.
    const std::string base =
        "EnableHTTPS = true\nAutoTLS = true\nACMEDirectory = https://127.0.0.1:1/dir\n";
    const Case cases[] = {
        {base, "AutoTLSDomains is empty"},
        {base + "AutoTLSDomains = *.a.test", "AutoTLSDomains *.a.test: a wildcard name"},
        {base + "AutoTLSDomains = a.test\nTLSCacheDir = " + file, "TLSCacheDir " + file},
        {base + "AutoTLSDomains = a.test\nTLSCacheDir = " + file + "/below", "TLSCacheDir " + file},
        {base + "AutoTLSDomains = a.test\nACMECAFile = " + dir.pathOf("missing.pem"), "ACMECAFile"},
        {"EnableHTTPS = false\nAutoTLS = true\nAutoTLSDomains = a.test\n",
         "AutoTLS is switched on, but the TLS listener"},
    };
    for (const Case& c : cases) {
        e2e::Options options;
        options.listenKeys = "HTTPS";
        // A fresh port for each case, so that a port already in use can't be the reason the start
        // fails.
        options.conf = "HTTPPort = " + std::to_string(freePort()) + "\n" + c.conf;
        e2e::Service service(options);
        service.start(false);
        // The exit status alone would not tell the cases apart, so the error output must also name
        // the setting at fault.
        EXPECT_EQ(service.wait(), 2) << c.conf;
        EXPECT_NE(service.err().find(c.message), std::string::npos) << c.conf << "\n"
                                                                    << service.err();
    }
}

}  // namespace
