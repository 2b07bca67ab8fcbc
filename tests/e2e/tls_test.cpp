/*
 * Drives the real service binary over its TLS listener, with curl and openssl s_client run through
 * the shell and raw sockets where the client must misbehave, and judges it by their output, its
 * standard streams and its metrics. tlsOnly() builds the configuration from the test PKI; curl()
 * and handshake() turn a running service and some arguments into one command. Suites derived from
 * SharedTls start one service per suite and run a table of cases against it. Tests that need their
 * own settings, or that harm a file, start a service of their own. The PKI pointers are filled by
 * a global test environment, so they may be used in test bodies and suite set-up but not in the
 * case tables, which are built earlier.
 */
#include "support/pki_environment.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Options;
using e2e::runCommand;
using e2e::Service;
using namespace std::chrono_literals;

using e2e::pki;
using e2e::pkiDir;

// A service with the TLS listener alone, on the port the fixture picks.
Options tlsOnly(const std::string& extra = "") {
    // The listen keys make the fixture write HTTPSAddr and HTTPSPort, so port() is the TLS port.
    // `extra` comes last and must consist of whole lines, each with its own newline.
    Options options;
    options.listenKeys = "HTTPS";
    options.conf = "EnableHTTP = false\nEnableHTTPS = true\nHTTPSCertFile = " + pki->serverCert +
                   "\nHTTPSKeyFile = " + pki->serverKey + "\n" + extra;
    return options;
}

// The name rather than the address, because curl checks it against the server certificate, which
// is issued for localhost.
std::string url(const Service& service, const std::string& path) {
    return "https://localhost:" + std::to_string(service.port()) + path;
}

// curl against the service, trusting the test authority; the output ends with the status.
e2e::CommandResult curl(const Service& service,
                        const std::string& path,
                        const std::string& arguments = "") {
    // The status follows the body after a newline of its own: the body `null` gives "null\n200",
    // and with the body sent elsewhere by -o just "\n200" remains. Standard error is captured too,
    // so a curl failure shows in the same text. `arguments` reach the shell unquoted.
    return runCommand("curl -sS -m 10 --cacert " + pki->caFile + " " + arguments +
                      " -w '\\n%{http_code}' " + url(service, path));
}

// openssl s_client's report of one connection; `input` is piped into it.
e2e::CommandResult handshake(const Service& service,
                             const std::string& arguments,
                             const std::string& input = "") {
    // The input is printf's format inside single quotes, so callers write \\r\\n for line ends and
    // must avoid quotes and percent signs. The sleep holds s_client's input open for a moment: at
    // end of input it would leave before the answer, or a late session ticket, had arrived.
    return runCommand("(printf '" + input +
                      "'; sleep 0.3) | timeout 10 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(service.port()) + " -servername localhost -CAfile " +
                      pki->caFile + " " + arguments);
}

// Over one record's worth, and past what the file cache holds, so it is sent from the file.
std::string largeFile() {
    // 1 << 20 is 1048576 bytes, at least 64 TLS records of 16384 bytes.
    std::string bytes(1 << 20, '\0');
    // 7919 % 26 is 15, so the text runs a, p, e, t and so on, repeating after 26 bytes. A full
    // record is not a multiple of 26 bytes long, so a lost one shifts the pattern and the
    // comparison fails.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7919) % 26);
    return bytes;
}

// Passing itself as the Suite lets the base find the options() below. Suites derived from this
// class inherit the set-up, so each starts a fresh service with these same options and removes it
// before the next suite begins.
class SharedTls : public e2e::SharedServiceTest<SharedTls> {
public:
    // Called from the suite's set-up, when the PKI exists already.
    static Options options() {
        Options options = tlsOnly();
        options.files["swagger/index.html"] = "<html>docs</html>\n";
        options.files["swagger/large.bin"] = largeFile();
        return options;
    }
};

// One protocol version forced on the client. `protocol` is the name s_client prints after "New, "
// and stays empty where a refusal is expected.
struct VersionCase {
    std::string name;
    std::string arguments;
    bool accepted;
    std::string protocol;
};

// WithParamInterface instead of TestWithParam, since SharedTls is a testing::Test already and a
// second one would make the base ambiguous.
class ProtocolVersions : public SharedTls, public testing::WithParamInterface<VersionCase> {};

TEST_P(ProtocolVersions, OnlyTls12AndTls13AreSpoken) {
    const e2e::CommandResult r = handshake(*service_, GetParam().arguments);
    if (GetParam().accepted) {
        // s_client reports a fresh session as "New, TLSv1.3, Cipher is ...".
        EXPECT_NE(r.output.find("New, " + GetParam().protocol), std::string::npos) << r.output;
        // s_client carries on after a failed verification, so the chain has to be checked by its
        // printed result.
        EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
    } else {
        // Without an agreed session s_client still prints a "New, " line, but with (NONE) in place
        // of the version, so the search includes the start of a version name.
        EXPECT_EQ(r.output.find("New, TLSv"), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ProtocolVersions,
    testing::Values(VersionCase{"tls13", "-tls1_3", true, "TLSv1.3"},
                    VersionCase{"tls12", "-tls1_2", true, "TLSv1.2"},
                    // The client is told to offer the old versions, which it would not by itself.
                    VersionCase{"tls11", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
                    VersionCase{"tls10", "-tls1 -cipher DEFAULT@SECLEVEL=0", false, ""}),
    [](const auto& info) { return info.param.name; });

// `offered` is the client's list, separated by commas, in its order of preference.
struct AlpnCase {
    std::string name;
    std::string offered;
    std::string chosen;  // empty: the handshake is refused
};

class AlpnChoices : public SharedTls, public testing::WithParamInterface<AlpnCase> {};

TEST_P(AlpnChoices, PickOursOrRefuse) {
    // An HTTP/1.0 request needs no Host header, so the same short text serves for each of the
    // HTTP/1 choices.
    const e2e::CommandResult r = handshake(
        *service_, "-alpn " + GetParam().offered, "GET /kelvra/version HTTP/1.0\\r\\n\\r\\n");
    if (GetParam().chosen.empty()) {
        // The text of the TLS alert the server sends when the two lists share nothing. s_client
        // writes it to standard error, which runCommand collects as well.
        EXPECT_NE(r.output.find("no application protocol"), std::string::npos) << r.output;
        return;
    }
    EXPECT_NE(r.output.find("ALPN protocol: " + GetParam().chosen), std::string::npos) << r.output;
    // An HTTP/2 connection answers a text request with GOAWAY, not a status line.
    if (GetParam().chosen == "h2") return;
    EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
}

// The server's order decides, not the client's: "http/1.1,h2" names h2 last and still gets h2.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AlpnChoices,
    testing::Values(AlpnCase{"http11_preferred", "http/1.0,http/1.1", "http/1.1"},
                    // As curl --http1.0 offers.
                    AlpnCase{"http10_alone", "http/1.0", "http/1.0"},
                    AlpnCase{"h2_preferred", "http/1.1,h2", "h2"},
                    AlpnCase{"nothing_of_ours", "spdy/3.1,h2c", ""}),
    [](const auto& info) { return info.param.name; });

// `name` also becomes part of the session files' names in the shared PKI directory, so it must be
// unique and fit for a file name.
struct ResumptionCase {
    std::string name;
    std::string arguments;
    // Each resumption from what the one before it saved: each ticket used once, as RFC 8446
    // C.4 asks of TLS 1.3 clients, so the client keeps resuming only if every resumption
    // brings a fresh ticket. Otherwise from the first session each time, as TLS 1.2 clients do.
    bool chained;
};

class Resumption : public SharedTls, public testing::WithParamInterface<ResumptionCase> {};

// Saves the session of a full handshake, then comes back three times and expects each return to be
// resumed.
TEST_P(Resumption, LastsForEveryReturnOfTheClient) {
    const ResumptionCase& c = GetParam();
    const std::string first = pkiDir->pathOf(c.name + "-0");
    // In TLS 1.3 the ticket comes after the handshake, so writing it relies on the moment for
    // which handshake() keeps the connection open.
    const e2e::CommandResult r = handshake(*service_, c.arguments + " -sess_out " + first);
    // Without a first session there is no file to resume from, so the test stops here.
    ASSERT_NE(r.output.find("New, TLSv"), std::string::npos) << r.output;
    std::string saved = first;
    for (int i = 1; i <= 3; ++i) {
        const std::string next = pkiDir->pathOf(c.name + "-" + std::to_string(i));
        // Chained, the three rounds read files 0, 1 and 2 and write 1, 2 and 3. Otherwise each
        // round reads file 0 and writes nothing.
        const e2e::CommandResult again =
            handshake(*service_,
                      c.arguments + " -sess_in " + saved + (c.chained ? " -sess_out " + next : ""));
        // s_client prints "Reused" in place of "New" when the server accepted the old session; a
        // silent fall back to a full handshake therefore fails here.
        EXPECT_NE(again.output.find("Reused, TLSv"), std::string::npos)
            << "resumption " << i << ": " << again.output;
        if (c.chained) saved = next;
    }
}

INSTANTIATE_TEST_SUITE_P(Table,
                         Resumption,
                         testing::Values(ResumptionCase{"tls13_ticket_once_each", "-tls1_3", true},
                                         ResumptionCase{"tls12_ticket", "-tls1_2", false},
                                         // Without tickets: the session cache.
                                         ResumptionCase{
                                             "tls12_cache", "-tls1_2 -no_ticket", false}),
                         [](const auto& info) { return info.param.name; });

// Pipelined requests over TLS are answered in order, as over plain HTTP.
TEST_F(SharedTls, PipelinedRequestsAreAnsweredInOrder) {
    // All three requests leave in one printf, before any answer is read. -quiet leaves out the
    // session report but also makes s_client ignore the end of its input; -no_ign_eof undoes that,
    // so the command ends without running into its time-out.
    const e2e::CommandResult r = handshake(*service_,
                                           "-quiet -no_ign_eof",
                                           "GET /kelvra/version HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
                                           "GET /nowhere HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
                                           "GET /kelvra/version HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n");
    const size_t first = r.output.find("HTTP/1.1 200 OK");
    const size_t second = r.output.find("HTTP/1.1 404 Not Found");
    // Searching from the 404 onwards keeps the first 200 from being counted twice. If the 404 is
    // missing, `second` is npos and the comparison below holds by itself, but then this search
    // finds nothing and the last check fails.
    const size_t third = r.output.find("HTTP/1.1 200 OK", second);
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_LT(first, second) << r.output;
    EXPECT_NE(third, std::string::npos) << r.output;
}

// `arguments` are extra curl options, put before the URL.
struct RouteCase {
    std::string name;
    std::string arguments;
    std::string path;
    std::string expected;  // the body and the status, as curl() gives them
};

class RoutesOverTls : public SharedTls, public testing::WithParamInterface<RouteCase> {};

TEST_P(RoutesOverTls, AnswerAsOverPlainHttp) {
    const e2e::CommandResult r = curl(*service_, GetParam().path, GetParam().arguments);
    // The comparison is exact, so an error message from curl fails the case as well as a wrong
    // body or status.
    EXPECT_EQ(r.output, GetParam().expected);
}

// The error rows throw the body away with -o /dev/null, which leaves the newline and the status,
// as in "\n405".
INSTANTIATE_TEST_SUITE_P(
    Table,
    RoutesOverTls,
    testing::Values(RouteCase{"version", "", "/kelvra/version", "{\"version\":\"1\"}\n200"},
                    RouteCase{"create", "-X POST", "/kelvra/workflow", "{\"Id\":\"?\"}\n200"},
                    RouteCase{"fetch", "", "/kelvra/workflow/w-1", "null\n200"},
                    RouteCase{"find", "", "/kelvra/workflow/find/q", "null\n200"},
                    RouteCase{"delete", "-X DELETE", "/kelvra/workflow/w-2", "null\n200"},
                    RouteCase{"unknown_method", "-X BREW -o /dev/null", "/kelvra/version", "\n405"},
                    RouteCase{"not_found", "-o /dev/null", "/nowhere", "\n404"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SharedTls, EchoLinesAndStaticFilesComeThroughWhole) {
    // The answer is not looked at: what counts is the path's last part turning up on the service's
    // standard output.
    curl(*service_, "/kelvra/workflow/over-tls");
    EXPECT_TRUE(service_->waitForOutput("over-tls"));
    // A large file leaves in many records from a small buffer.
    const std::string copy = pkiDir->pathOf("large.bin");
    // Stops the test on failure, because the copy is read next.
    ASSERT_EQ(curl(*service_, "/swagger/large.bin", "-o " + copy).output, "\n200");
    std::ifstream in(copy, std::ios::binary);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text twice.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == largeFile());
    // Two newlines before the status: the file's own and the one curl() adds.
    EXPECT_EQ(curl(*service_, "/swagger/index.html").output, "<html>docs</html>\n\n200");
    const e2e::CommandResult listing = curl(*service_, "/swagger/");
    EXPECT_TRUE(listing.output.ends_with("\n200")) << listing.output;
}

// A client that reads slowly keeps the socket full, so the file's records wait for room; they
// all leave, in order, before the next answer on the same connection.
TEST_F(SharedTls, ALargeFileToASlowReaderLeavesWholeBeforeTheNextAnswer) {
    const std::string copy = pkiDir->pathOf("slow-large.bin");
    const std::string version = pkiDir->pathOf("slow-version.json");
    // One curl process with two URLs fetches them in turn, each -o belonging to one of them. At 4
    // MiB a second the 1 MiB file takes about a quarter of a second.
    const e2e::CommandResult r =
        runCommand("curl -sS -m 20 --limit-rate 4M --cacert " + pki->caFile +
                   " -w '%{num_connects} ' " + url(*service_, "/swagger/large.bin") + " -o " +
                   copy + " " + url(*service_, "/kelvra/version") + " -o " + version);
    // num_connects is printed once per transfer: 1 for the file, which opened the connection, and
    // 0 for the version, which reused it. A second connection would give "1 1 ".
    EXPECT_EQ(r.output, "1 0 ") << "both answers on one connection";
    std::ifstream in(copy, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == largeFile());
    std::ifstream answer(version, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(answer), {}), "{\"version\":\"1\"}");
}

// A file cut short while its answer leaves over TLS, by a reader slow enough to be caught in the
// middle: the answer ends early, the service lives on and answers the next client.
TEST(Tls, AFileTruncatedWhileItLeavesCutsItsAnswerNotTheService) {
    Options options = tlsOnly();
    // 48 MiB at curl's 16 MiB a second takes about three seconds, so a cut after 0.7 seconds falls
    // well inside the transfer.
    const std::string content(48 << 20, 'x');  // many bursts, more than the sockets hold
    options.files["swagger/huge.bin"] = content;
    Service service(options);
    service.start();
    const std::filesystem::path file = service.dir() / "swagger" / "huge.bin";
    const std::string copy = (service.dir() / "copy.bin").string();
    // runCommand blocks until curl ends, so the cut has to come from another thread.
    std::thread cut([&] {
        std::this_thread::sleep_for(700ms);
        std::filesystem::resize_file(file, 6000);
    });
    const e2e::CommandResult r =
        runCommand("curl -sS -m 30 --http1.1 --limit-rate 16M --cacert " + pki->caFile + " -o " +
                   copy + " -w '%{http_code}' " + url(service, "/swagger/huge.bin"));
    // The thread uses `file` by reference and must be finished before the test leaves this scope.
    cut.join();
    // The status line left before the cut, so it is still 200 though the body is short. ends_with
    // allows for curl's complaint about the transfer in front of it.
    EXPECT_TRUE(r.output.ends_with("200")) << r.output;
    // More than the 6000 bytes the file was cut to proves that the answer was already past that
    // point; less than the whole proves that it ended early.
    EXPECT_GT(std::filesystem::file_size(copy), 6000u);
    EXPECT_LT(std::filesystem::file_size(copy), content.size());
    ASSERT_TRUE(service.running());
    EXPECT_EQ(curl(service, "/kelvra/version").output, "{\"version\":\"1\"}\n200");
}

// `pieces` together form one request; most cases need a single piece.
struct PlainCase {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, with a pause between
};

class PlainHttpToTheTlsPort : public SharedTls, public testing::WithParamInterface<PlainCase> {};

TEST_P(PlainHttpToTheTlsPort, IsToldSoAndClosed) {
    e2e::Connection plain(service_->port());
    for (const std::string& piece : GetParam().pieces) {
        plain.send(piece);
        // The pause makes it likely that the service reads each piece by itself, so it has to
        // decide on an unfinished line.
        std::this_thread::sleep_for(50ms);
    }
    const e2e::Reply reply = plain.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "400 Bad Request: this port speaks HTTPS.\r\n");
    EXPECT_TRUE(reply.has("Date"));  // as every answer of the server's own
    // Stricter than endedByPeer: a reset does not pass, as it could cost the client the answer it
    // has not read yet.
    EXPECT_TRUE(plain.closedByPeer());
}

// The methods differ in length and first letter, and one is not a registered method, so
// recognising the request cannot rest on a short list of known names.
INSTANTIATE_TEST_SUITE_P(
    Table,
    PlainHttpToTheTlsPort,
    testing::Values(PlainCase{"get", {"GET /kelvra/version HTTP/1.1\r\nHost: localhost\r\n\r\n"}},
                    PlainCase{"delete", {"DELETE /kelvra/workflow/1 HTTP/1.1\r\nHost: x\r\n\r\n"}},
                    PlainCase{"options_asterisk", {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"}},
                    PlainCase{"patch", {"PATCH /kelvra/workflow/1 HTTP/1.1\r\nHost: x\r\n\r\n"}},
                    PlainCase{"connect",
                              {"CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n"}},
                    PlainCase{"unregistered_token", {"BREW-COFFEE /pot HTTP/1.1\r\n\r\n"}},
                    // The line in pieces: the method's end and the target's start come later.
                    PlainCase{"line_in_pieces", {"DEL", "ETE", " ", "/kelvra HTTP/1.1\r\n\r\n"}}),
    [](const auto& info) { return info.param.name; });

// Bytes that are neither TLS nor a request line get no plain answer: the handshake refuses them.
TEST_F(SharedTls, BytesThatAreNoRequestLineGetNoPlainAnswer) {
    // Blank lines without a method, a tab where the space belongs, and a method of 40 letters. The
    // 11 characters of BREW-COFFEE in the table above are still taken as a method, so the accepted
    // length ends somewhere between the two.
    for (const std::string bytes : {std::string("\r\n\r\n\r\n"),
                                    std::string("GET\t/ HTTP/1.1\r\n"),
                                    std::string(40, 'A') + " / HTTP/1.1\r\n"}) {
        e2e::Connection other(service_->port());
        other.send(bytes);
        const std::string answer = other.readAll(5s);
        // The refusal may itself send bytes, such as a TLS alert, so the check is for the absence
        // of an HTTP answer and not for silence.
        EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
        // A reset counts here, since the service may close with some of these bytes unread.
        EXPECT_TRUE(other.endedByPeer(1s));
    }
}

struct HandshakeTimeOutCase {
    std::string name;
    std::string conf;
    bool trickles;  // the client sends a byte of its hello every 200 ms instead of stopping
};

class HandshakeTimeOuts : public testing::TestWithParam<HandshakeTimeOutCase> {};

// Holds two connections open against a short time-out: one that sends nothing and one that stops,
// or crawls, inside its first record.
TEST_P(HandshakeTimeOuts, EndAStalledHandshake) {
    Service service(tlsOnly(GetParam().conf));
    service.start();
    e2e::Connection silent(service.port());
    e2e::Connection stalled(service.port());
    // The length is passed because the bytes include a zero, which would end a C string. The
    // record header announces 0x0200, that is 512 bytes, of which one is sent.
    stalled.send(std::string("\x16\x03\x01\x02\x00\x01", 6));  // a client hello's start
    if (!GetParam().trickles) {
        EXPECT_TRUE(silent.endedByPeer(5s));
        EXPECT_TRUE(stalled.endedByPeer(5s));
        return;
    }
    bool ended = false;
    // At most 50 rounds of 200 ms, about ten seconds. Even then just 51 of the 512 announced bytes
    // have come, so the hello cannot complete and the connection can end only by being given up.
    for (int i = 0; i < 50 && !ended; ++i) {
        stalled.send("\x01");
        // Serves as the pause between two bytes too, as it waits up to 200 ms for the end.
        ended = stalled.endedByPeer(200ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(silent.endedByPeer(5s));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    HandshakeTimeOuts,
    testing::Values(HandshakeTimeOutCase{"server_time_out", "ServerTimeOut = 1\n", false},
                    HandshakeTimeOutCase{"header_time_out", "HeaderTimeOut = 1\n", false},
                    // No wait is long, yet the whole handshake is bounded.
                    HandshakeTimeOutCase{
                        "header_time_out_ends_a_trickle", "HeaderTimeOut = 2\n", true}),
    [](const auto& info) { return info.param.name; });

TEST(Tls, BothListenersAnnounceThemselvesInOrder) {
    // These lines follow the EnableHTTP = false that tlsOnly() writes, so the test depends on the
    // later setting winning.
    Options options = tlsOnly("EnableHTTP = true\nHTTPAddr = 127.0.0.1:0\nHTTPPort = 0\n");
    Service service(options);
    service.start();
    // The line expected last is awaited, so the output read next should hold both.
    ASSERT_TRUE(service.waitForOutput("https server Running on https://127.0.0.1:" +
                                      std::to_string(service.port())));
    const std::string out = service.out();
    // A missing http line gives npos, which is not less than any position, so it fails the check
    // as a wrong order does.
    EXPECT_LT(out.find("http server Running on http://127.0.0.1:0"),
              out.find("https server Running on https://"));
    EXPECT_TRUE(curl(service, "/kelvra/version").output.ends_with("\n200"));
}

// With the monitoring listener on, the TLS listener's traffic is counted as its own.
TEST(Tls, MetricsCountTheTlsListenerApart) {
    Options options = tlsOnly();
    options.admin = true;
    Service service(options);
    service.start();
    // Exactly one connection and one request, as the counters below expect. start() watches for
    // the process's listening socket instead of connecting, so it adds nothing; another request
    // before the metrics are read would change the numbers.
    ASSERT_TRUE(curl(service, "/kelvra/version").output.ends_with("\n200"));
    const std::string metrics =
        runCommand("curl -sS -m 10 http://127.0.0.1:" + std::to_string(service.adminPort()) +
                   "/metrics")
            .output;
    // Each line is matched up to its newline, so a value of 10 or more does not pass for 1.
    for (const char* line :
         {"kelvra_http_connections_accepted_total{listener=\"https\"} 1\n",
          "kelvra_http_requests_total{listener=\"https\",method=\"GET\",route=\"/kelvra/version\","
          "code=\"200\"} 1\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << " in " << metrics;
    }
    // No plain listener, so none of its series.
    EXPECT_EQ(metrics.find("listener=\"http\""), std::string::npos) << metrics;
}

// The three flags stand for a client without a certificate, one signed by the authority not in
// TrustCaFile, and one signed by the authority in it.
struct PolicyCase {
    int clientAuth;
    bool withoutCertificate;  // whether each client is served
    bool otherAuthority;
    bool trusted;
};

class MutualPolicies : public testing::TestWithParam<PolicyCase> {};

TEST_P(MutualPolicies, DecideWhichClientsAreServed) {
    const PolicyCase& c = GetParam();
    Service service(tlsOnly("EnableMutualHTTPS = true\nTrustCaFile = " + pki->caFile +
                            "\nClientAuth = " + std::to_string(c.clientAuth) +
                            "\nAccessLogs = true\nAccessLogsFormat = JSON_FORMAT\n"));
    service.start();
    // A refused client gets no HTTP status and curl prints 000, so the ending tells the two
    // outcomes apart.
    auto served = [&](const std::string& arguments) {
        return curl(service, "/kelvra/version", arguments).output.ends_with("\n200");
    };
    EXPECT_EQ(served(""), c.withoutCertificate);
    EXPECT_EQ(served("--cert " + pki->otherClientCert + " --key " + pki->otherClientKey),
              c.otherAuthority);
    EXPECT_EQ(served("--cert " + pki->clientCert + " --key " + pki->clientKey), c.trusted);
    // The access line names the subject of a verified certificate only.
    const bool verifies = c.clientAuth >= 3;
    EXPECT_EQ(service.waitForOutput("\"client_cert_subject\":\"O=Kelvra Tests,CN=client one\"", 2s),
              verifies)
        << service.out();
}

// Read by row: 0 and 1 serve everyone, 2 wants a certificate but takes one from any authority, 3
// does without one but refuses one it cannot verify, and 4 wants a verified one.
INSTANTIATE_TEST_SUITE_P(Table,
                         MutualPolicies,
                         testing::Values(PolicyCase{0, true, true, true},
                                         PolicyCase{1, true, true, true},
                                         PolicyCase{2, false, true, true},
                                         PolicyCase{3, true, false, true},
                                         PolicyCase{4, false, false, true}),
                         [](const auto& info) {
                             return "ClientAuth" + std::to_string(info.param.clientAuth);
                         });

// The SHA-256 fingerprint of the certificate a new connection is served.
std::string servedFingerprint(const Service& service) {
    // The echo ends s_client's input, so it leaves after the handshake. Its report holds the
    // certificate as PEM, which the second openssl picks out and hashes.
    return runCommand("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(service.port()) +
                      " 2>/dev/null | openssl x509 -noout -fingerprint -sha256")
        .output;
}

TEST(Tls, ReplacedCertificatePairIsServedWithoutARestart) {
    // Copies in a directory of its own, because replacing the PKI's files would change the pair
    // for other tests.
    TempDirectory dir;
    const std::string cert = dir.pathOf("cert.pem");
    const std::string key = dir.pathOf("key.pem");
    std::filesystem::copy_file(pki->serverCert, cert);
    std::filesystem::copy_file(pki->serverKey, key);
    Options options = tlsOnly();
    // Replaces the whole text from tlsOnly(), which names the shared pair, but keeps its listen
    // keys.
    options.conf = "EnableHTTP = false\nEnableHTTPS = true\nHTTPSCertFile = " + cert +
                   "\nHTTPSKeyFile = " + key + "\n";
    Service service(options);
    service.start();
    const std::string before = servedFingerprint(service);
    // Makes sure the starting value is a fingerprint and not an error message.
    ASSERT_NE(before.find("Fingerprint"), std::string::npos) << before;

    // A renewal as tools do it: new files renamed over the old ones.
    pki->makeServerPair(dir.pathOf("new-cert.pem"), dir.pathOf("new-key.pem"));
    // A rename within a directory is atomic, so no half-written file can be read. Between the two
    // renames, though, the new key lies beside the old certificate, and the two do not match.
    std::filesystem::rename(dir.pathOf("new-key.pem"), key);
    std::filesystem::rename(dir.pathOf("new-cert.pem"), cert);
    std::string after = before;
    // Up to 100 pauses of 100 ms, so at least ten seconds, for the service to notice the new
    // files.
    for (int i = 0; i < 100 && after == before; ++i) {
        std::this_thread::sleep_for(100ms);
        after = servedFingerprint(service);
    }
    EXPECT_NE(after, before);
    EXPECT_TRUE(service.waitForOutput("tls: serving the replaced certificate pair"));
    // curl still trusts the server, as the new pair comes from the same authority.
    EXPECT_TRUE(curl(service, "/kelvra/version").output.ends_with("\n200"));
}

// `stderrText` may contain {dir}, which stands for the test's temporary directory.
struct StartFailure {
    std::string name;
    std::string conf;  // with {cert}, {key}, {ca} for the test files
    std::string stderrText;
};

class TlsStartFailures : public testing::TestWithParam<StartFailure> {};

TEST_P(TlsStartFailures, StopTheStartWithTheSettingAndTheFile) {
    TempDirectory dir;
    dir.write("garbage.pem", "not a certificate\n");
    dir.write("empty.pem", "");
    std::string conf = GetParam().conf;
    // The braces belong to the names, so replacing {key} leaves {otherkey} alone and the order of
    // the pairs does not matter. missing.pem is deliberately not written.
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"{cert}", pki->serverCert},
                                     {"{key}", pki->serverKey},
                                     {"{otherkey}", pki->clientKey},
                                     {"{garbage}", dir.pathOf("garbage.pem")},
                                     {"{empty}", dir.pathOf("empty.pem")},
                                     {"{missing}", dir.pathOf("missing.pem")}}) {
        for (size_t at; (at = conf.find(name)) != std::string::npos;)
            conf.replace(at, name.size(), path);
    }
    Options options;
    options.listenKeys = "HTTPS";
    // Not built on tlsOnly(), which would already name a working pair.
    options.conf = "EnableHTTPS = true\n" + conf;
    Service service(options);
    // No listener is expected, so there is none to wait for.
    service.start(false);
    // Status 2 is distinct from 1, which the fixture takes for a listener that failed to get its
    // port.
    EXPECT_EQ(service.wait(), 2);
    std::string expected = GetParam().stderrText;
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
        // 5 is the length of "{dir}".
        expected.replace(at, 5, dir.path().string());
    }
    EXPECT_NE(service.err().find(expected), std::string::npos) << service.err();
    // Key files carry these words in their PEM header, so their absence shows that no key was
    // printed along with the error.
    EXPECT_EQ(service.err().find("PRIVATE KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    TlsStartFailures,
    testing::Values(
        StartFailure{"missing_certificate",
                     "HTTPSCertFile = {missing}\nHTTPSKeyFile = {key}\n",
                     "HTTPSCertFile {dir}/missing.pem: open: No such file or directory"},
        StartFailure{"not_a_certificate",
                     "HTTPSCertFile = {garbage}\nHTTPSKeyFile = {key}\n",
                     "HTTPSCertFile {dir}/garbage.pem: holds no PEM certificate"},
        StartFailure{"key_of_another_pair",
                     "HTTPSCertFile = {cert}\nHTTPSKeyFile = {otherkey}\n",
                     "does not match the certificate in HTTPSCertFile"},
        StartFailure{"empty_authorities",
                     "HTTPSCertFile = {cert}\nHTTPSKeyFile = {key}\nEnableMutualHTTPS = "
                     "true\nTrustCaFile = {empty}\n",
                     "TrustCaFile {dir}/empty.pem: holds no PEM certificate"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
