#include "support/pki_environment.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using e2e::Options;
using e2e::runCommand;
using e2e::Service;

using e2e::pki;
using e2e::pkiDir;

std::string largeFile() {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7919) % 26);
    return bytes;
}

std::string script() {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "console.log('line " + std::to_string(i) + "');\n";
    return text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both listeners: the plain one with HTTP/2 by prior knowledge beside HTTP/1.1, the TLS one
// with ALPN; port() is the plain one's, the TLS one's is fixed in the settings.
class Http2 : public e2e::SharedServiceTest<Http2> {
public:
    static inline int tlsPort = 0;

    static Options options() {
        tlsPort = e2e::unusedPort();
        Options options;
        options.conf =
            "EnableH2C = true\nEnableGzip = true\nDirectoryIndex = true\n"
            "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = " +
            std::to_string(tlsPort) + "\nHTTPSCertFile = " + pki->serverCert +
            "\nHTTPSKeyFile = " + pki->serverKey + "\n";
        options.files = {{"static/small.txt", "a small file\n"},
                         {"static/large.bin", largeFile()},
                         {"static/app.js", script()},
                         {"static/list/a.txt", "a"},
                         {"static/list/b.txt", "b"}};
        return options;
    }

    static std::string plainUrl(const std::string& target) {
        return "http://127.0.0.1:" + std::to_string(service_->port()) + target;
    }

    static std::string tlsUrl(const std::string& target) {
        return "https://localhost:" + std::to_string(tlsPort) + target;
    }
};

// An answer as curl saw it: the status, the fields (names in lower case, in order, those that
// belong to one hop left out) and the body's bytes.
struct Seen {
    std::string protocol;  // "1.1", "2"
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string error;
};

bool hopByHop(const std::string& name) {
    return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
           name == "date";
}

Seen curlSees(const std::string& url, const std::string& arguments) {
    TempDirectory out;
    const std::string head = (out.path() / "head").string();
    const std::string body = (out.path() / "body").string();
    const e2e::CommandResult r =
        runCommand("curl -sS -m 20 --cacert " + pki->caFile + " -D " + head + " -o " + body +
                   " -w '%{http_version}' " + arguments + " '" + url + "'");
    Seen seen;
    if (r.status != 0) {
        seen.error = r.output;
        return seen;
    }
    seen.protocol = r.output;
    std::istringstream lines(readFile(head));
    std::string line;
    std::getline(lines, line);
    const size_t space = line.find(' ');
    seen.status = std::atoi(line.c_str() + (space == std::string::npos ? 0 : space + 1));
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return char(std::tolower(c));
        });
        if (hopByHop(name)) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        seen.fields.emplace_back(name, value);
    }
    // With -I the head goes to the output as well: a HEAD answer's body is none.
    if (arguments.find("-I") == std::string::npos) seen.body = readFile(body);
    return seen;
}

struct Exchange {
    std::string name;
    std::string target;
    std::string arguments;  // curl's, beside the protocol's
    int status;
};

class Http2Parity : public Http2, public testing::WithParamInterface<Exchange> {};

// The same request over HTTP/1.1 and over HTTP/2, on the plain listener (prior knowledge) and
// the TLS one (ALPN), gets the same answer: status, fields and body, byte for byte.
TEST_P(Http2Parity, AnswersAsHttp11Does) {
    const Exchange& x = GetParam();
    const Seen http1 = curlSees(plainUrl(x.target), "--http1.1 " + x.arguments);
    ASSERT_TRUE(http1.error.empty()) << http1.error;
    EXPECT_EQ(http1.protocol, "1.1");
    EXPECT_EQ(http1.status, x.status);
    const Seen plain = curlSees(plainUrl(x.target), "--http2-prior-knowledge " + x.arguments);
    const Seen tls = curlSees(tlsUrl(x.target), "--http2 " + x.arguments);
    for (const Seen* http2 : {&plain, &tls}) {
        ASSERT_TRUE(http2->error.empty()) << http2->error;
        EXPECT_EQ(http2->protocol, "2");
        EXPECT_EQ(http2->status, http1.status);
        EXPECT_EQ(http2->fields, http1.fields);
        EXPECT_TRUE(http2->body == http1.body)
            << http2->body.size() << " bytes against " << http1.body.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    Http2Parity,
    testing::Values(Exchange{"version", "/kelvra/version", "", 200},
                    Exchange{"workflow", "/kelvra/workflow/abc", "", 200},
                    Exchange{"post", "/kelvra/workflow", "-X POST", 200},
                    Exchange{"put_without_route", "/kelvra/workflow/abc", "-X PUT", 404},
                    Exchange{"delete", "/kelvra/workflow/abc", "-X DELETE", 200},
                    Exchange{"form", "/kelvra/workflow", "--data 'a=1&b=%C3%A9'", 200},
                    Exchange{"form_method", "/kelvra/workflow", "--data _method=PUT", 405},
                    Exchange{"listing", "/static/list/", "", 200},
                    Exchange{"small_file", "/static/small.txt", "", 200},
                    Exchange{"large_file", "/static/large.bin", "", 200},
                    Exchange{"range", "/static/large.bin", "-H 'Range: bytes=1000-1999'", 206},
                    Exchange{"gzip", "/static/app.js", "-H 'Accept-Encoding: gzip'", 200},
                    Exchange{"head", "/static/large.bin", "-I", 200},
                    Exchange{"not_found", "/nothing-here", "", 404},
                    Exchange{"unknown_method", "/kelvra/version", "-X BREW", 405},
                    Exchange{"query", "/kelvra/workflow/a%20b?x=1&y=%zz", "", 200}),
    [](const auto& info) { return info.param.name; });

// What tests/e2e/http2_frames.py saw of one case: a JSON object.
boost::json::object framesCase(const Service& service, const std::string& name) {
    const int port = service.port();
    const char* source = std::getenv("KELVRA_SOURCE_DIR");
    const e2e::CommandResult r =
        runCommand("timeout 60 /usr/bin/python3 " + std::string(source ? source : ".") +
                   "/tests/e2e/http2_frames.py " + std::to_string(port) + " " + name + " 2>&1");
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(r.output, ec);
    if (ec || !parsed.is_object()) {
        ADD_FAILURE() << name << ": " << r.output << service.out();
        return {};
    }
    return parsed.as_object();
}

// The status a stream was answered with, 0 for none.
int64_t statusOf(const boost::json::object& seen, int stream) {
    const auto* statuses = seen.if_contains("statuses");
    if (!statuses) return 0;
    const auto* status = statuses->as_object().if_contains(std::to_string(stream));
    return status ? status->as_int64() : 0;
}

int64_t goAwayCode(const boost::json::object& seen) {
    const auto* goaway = seen.if_contains("goaway");
    if (!goaway || goaway->is_null()) return -1;
    return goaway->as_object().at("code").as_int64();
}

constexpr int64_t kProtocolError = 1;
constexpr int64_t kRefusedStream = 7;
constexpr int64_t kEnhanceYourCalm = 11;

// Small bodies and short waits, so each guard shows within a test's time.
class Http2Guards : public e2e::SharedServiceTest<Http2Guards> {
public:
    static Options options() {
        Options options;
        options.conf =
            "EnableH2C = true\nServerTimeOut = 2\nMaxMemory = 65536\n"
            "MaxUploadSize = 65536\n";
        options.admin = true;
        options.files = {{"static/large.bin", largeFile()}};
        return options;
    }
};

// Opening streams and cancelling them at once (CVE-2023-44487) uses up the client's budget of
// resets: GOAWAY with ENHANCE_YOUR_CALM, after about 100 of 1000 streams.
TEST_F(Http2Guards, RapidResetIsToldToCalmDown) {
    const boost::json::object seen = framesCase(*service_, "rapid_reset");
    EXPECT_EQ(goAwayCode(seen), kEnhanceYourCalm);
    EXPECT_LT(seen.at("goaway").at("last").as_int64(), 400);
}

// Streams past HTTP2MaxConcurrentStreams (128) that come before the client has acknowledged the
// limit are refused, and the connection goes on.
TEST_F(Http2Guards, StreamsPastTheLimitAreRefused) {
    const boost::json::object seen = framesCase(*service_, "stream_flood");
    const auto& resets = seen.at("resets").as_object();
    ASSERT_FALSE(resets.empty());
    for (const auto& [stream, code] : resets) {
        EXPECT_GT(std::stoi(std::string(stream)), 2 * 128) << stream;
        EXPECT_EQ(code.as_int64(), kRefusedStream) << stream;
    }
    EXPECT_EQ(statusOf(seen.at("after").as_object(), 1), 200);
}

// Once the client has acknowledged the limit, nghttp2 takes more streams than it for a broken
// client and ends the connection (RFC 9113 section 5.1.2 would have a stream error).
TEST_F(Http2Guards, StreamsPastAnAcknowledgedLimitEndTheConnection) {
    const boost::json::object seen = framesCase(*service_, "stream_flood_past_a_known_limit");
    EXPECT_EQ(goAwayCode(seen), kProtocolError);
    EXPECT_EQ(seen.at("goaway").at("last").as_int64(), 2 * 128 - 1);
}

TEST_F(Http2Guards, ABodyPastMaxMemoryIsAnswered413AndTheConnectionStays) {
    for (const char* name : {"body_past_limit", "declared_body_past_limit"}) {
        const boost::json::object seen = framesCase(*service_, name);
        EXPECT_EQ(statusOf(seen.at("first").as_object(), 1), 413) << name;
        EXPECT_EQ(statusOf(seen.at("second").as_object(), 3), 200) << name;
    }
}

// A few bytes on the wire that decode to a list past the header-list limit: 431 on that
// stream, and the connection keeps its HPACK state and serves on.
TEST_F(Http2Guards, AnHpackBombIsAnswered431) {
    const boost::json::object seen = framesCase(*service_, "hpack_bomb");
    EXPECT_EQ(statusOf(seen.at("first").as_object(), 1), 431);
    EXPECT_EQ(statusOf(seen.at("second").as_object(), 3), 200);
}

// Each flood ends with GOAWAY, never a hung or spinning connection; those that ask for no
// answer cost nothing that lasts, and the connection serves after them.
TEST_F(Http2Guards, FloodsEndInGoAwayOrAreAbsorbed) {
    for (const char* name : {"continuation_flood", "ping_flood", "settings_flood"}) {
        EXPECT_EQ(goAwayCode(framesCase(*service_, name)), kEnhanceYourCalm) << name;
    }
    for (const char* name : {"window_update_flood", "priority_flood"}) {
        EXPECT_EQ(statusOf(framesCase(*service_, name), 1), 200) << name;
    }
    EXPECT_LT(service_->residentKiB(), 64 * 1024);
}

// A client that never opens its window gets the head and no DATA, and ServerTimeOut ends the
// connection; the time-out is counted.
TEST_F(Http2Guards, AZeroWindowReaderIsCutByServerTimeOut) {
    const boost::json::object seen = framesCase(*service_, "zero_window");
    EXPECT_EQ(statusOf(seen, 1), 200);
    EXPECT_TRUE(seen.at("bodies").as_object().empty());
    EXPECT_TRUE(seen.at("closed").as_bool());
    EXPECT_GE(seen.at("seconds").as_double(), 1.5);
    EXPECT_LT(seen.at("seconds").as_double(), 10);
}

// Two large answers on one connection take turns: neither waits for the other to end.
TEST_F(Http2Guards, LargeAnswersShareTheConnection) {
    const boost::json::object seen = framesCase(*service_, "interleaved");
    EXPECT_EQ(seen.at("bodies").at("1").as_int64(), 1 << 20);
    EXPECT_EQ(seen.at("bodies").at("3").as_int64(), 1 << 20);
    EXPECT_GT(seen.at("turns").as_int64(), 2);
}

TEST_F(Http2Guards, AMalformedFrameIsAConnectionError) {
    EXPECT_EQ(goAwayCode(framesCase(*service_, "protocol_error")), kProtocolError);
}

// A target HTTP/1.1 would refuse gets 400 on its stream; the connection serves on.
TEST_F(Http2Guards, ABadPathIsAnswered400OnItsStream) {
    const boost::json::object seen = framesCase(*service_, "bad_path");
    EXPECT_EQ(statusOf(seen.at("fragment").as_object(), 1), 400);
    EXPECT_EQ(statusOf(seen.at("escape").as_object(), 3), 400);
    EXPECT_EQ(statusOf(seen.at("after").as_object(), 5), 200);
}

TEST_F(Http2Guards, TheMonitoringListenerCountsStreamsResetsAndRefusals) {
    framesCase(*service_, "rapid_reset");
    framesCase(*service_, "stream_flood");
    e2e::Connection monitoring(service_->adminPort());
    monitoring.send(e2e::requestText("GET", "/metrics"));
    const e2e::Reply page = monitoring.read();
    auto value = [&](const std::string& family) {
        const std::string key = family + "{listener=\"http\"} ";
        const size_t at = page.body.find(key);
        return at == std::string::npos ? -1 : std::atol(page.body.c_str() + at + key.size());
    };
    EXPECT_GE(value("kelvra_http2_connections_total"), 2);
    EXPECT_GE(value("kelvra_http2_streams_total"), 100);
    EXPECT_GE(value("kelvra_http2_reset_streams_total"), 100);
    EXPECT_GE(value("kelvra_http2_refused_streams_total"), 1);
}

// Real clients: nghttp and h2load over TLS and prior knowledge.
TEST_F(Http2, NghttpAndH2loadAreServed) {
    const e2e::CommandResult nghttp = runCommand("nghttp -ns " + plainUrl("/static/large.bin") +
                                                 " " + plainUrl("/kelvra/version") + " 2>&1");
    EXPECT_EQ(nghttp.status, 0) << nghttp.output;
    const e2e::CommandResult load =
        runCommand("h2load -n 2000 -c 4 -m 10 " + tlsUrl("/kelvra/version") + " 2>&1");
    EXPECT_NE(load.output.find("2000 succeeded, 0 failed"), std::string::npos) << load.output;
    const e2e::CommandResult files =
        runCommand("h2load -n 40 -c 2 -m 4 " + plainUrl("/static/large.bin") + " 2>&1");
    EXPECT_NE(files.output.find("40 succeeded, 0 failed"), std::string::npos) << files.output;
}

std::string sourceFile(const std::string& name) {
    const char* source = std::getenv("KELVRA_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/e2e/" + name;
}

// Go's client and Node's, each over TLS with ALPN, as services and browsers' back ends use
// them.
TEST_F(Http2, GoAndNodeClientsAreServed) {
    const std::string notFound =
        std::to_string(curlSees(tlsUrl("/nothing-here"), "--http2").body.size());
    std::string urls;
    std::string paths;
    for (const char* path : {"/kelvra/version", "/static/large.bin", "/nothing-here"}) {
        urls += " " + tlsUrl(path);
        paths += std::string(" ") + path;
    }
    const e2e::CommandResult node =
        runCommand("node " + sourceFile("http2_client.js") + " " + pki->caFile +
                   " https://localhost:" + std::to_string(tlsPort) + paths + " 2>&1");
    EXPECT_EQ(node.output, "200 15\n200 1048576\n404 " + notFound + "\n");

    if (runCommand("command -v go").status != 0) {
        GTEST_SKIP() << "go is not installed (scripts/setup test installs golang-go)";
    }
    TempDirectory build;
    const std::string binary = (build.path() / "client").string();
    const e2e::CommandResult made =
        runCommand("cd " + build.path().string() + " && GOCACHE=" + build.path().string() +
                   "/cache go build -o " + binary + " " + sourceFile("http2_client.go") + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    const e2e::CommandResult go = runCommand(binary + " " + pki->caFile + urls + " 2>&1");
    EXPECT_EQ(go.output, "HTTP/2.0 200 15\nHTTP/2.0 200 1048576\nHTTP/2.0 404 " + notFound + "\n");
}

// Headless Chromium opens the documentation page over TLS, and takes it and its script by
// HTTP/2 (the access lines say which protocol each request came by).
TEST(Http2Browser, ChromiumLoadsTheDocumentationPageOverHttp2) {
    if (runCommand("command -v chromium").status != 0) {
        GTEST_SKIP() << "chromium is not installed (scripts/setup test installs it)";
    }
    const int port = e2e::unusedPort();
    Options options;
    options.conf =
        "EnableHTTPS = true\nHTTPSAddr = 127.0.0.1\nHTTPSPort = " + std::to_string(port) +
        "\nHTTPSCertFile = " + pki->serverCert + "\nHTTPSKeyFile = " + pki->serverKey +
        "\nAccessLogs = true\nEnableStaticLogs = true\n";
    options.files = {{"swagger/index.html",
                      "<!doctype html><html><head><script src=\"page.js\"></script></head>"
                      "<body><p id=\"state\">waiting</p></body></html>"},
                     {"swagger/page.js",
                      "addEventListener('DOMContentLoaded', () => {"
                      " document.getElementById('state').textContent = 'ran'; });"}};
    Service service(options);
    service.start();
    TempDirectory profile;
    // Chromium refuses to start as root with its sandbox.
    const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
    const e2e::CommandResult page = runCommand(
        "timeout 90 chromium --headless --disable-gpu --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync"
        " --disable-quic --no-proxy-server --ignore-certificate-errors --user-data-dir=" +
        profile.path().string() + sandbox + " --virtual-time-budget=5000 --dump-dom" +
        " https://localhost:" + std::to_string(port) + "/swagger/ 2>/dev/null");
    EXPECT_NE(page.output.find("<p id=\"state\">ran</p>"), std::string::npos) << page.output;
    EXPECT_TRUE(service.waitForOutput("\"GET /swagger/ HTTP/2.0 200 ")) << service.out();
    EXPECT_TRUE(service.waitForOutput("\"GET /swagger/page.js HTTP/2.0 200 ")) << service.out();
}

// The access line of an HTTP/2 request names its protocol.
TEST(Http2Logs, TheAccessLineSaysHttp20) {
    Options options;
    options.conf = "EnableH2C = true\nAccessLogs = true\n";
    Service service(options);
    service.start();
    const e2e::CommandResult r =
        runCommand("curl -sS -m 10 --http2-prior-knowledge http://127.0.0.1:" +
                   std::to_string(service.port()) + "/kelvra/version");
    EXPECT_EQ(r.output, "{\"version\":\"1\"}");
    EXPECT_TRUE(service.waitForOutput("\"GET /kelvra/version HTTP/2.0 200 ")) << service.out();
}

// A drain sends GOAWAY naming the stream in flight, which is answered once its body ends,
// then the connection closes.
TEST(Http2Drain, GoAwayLetsTheStreamInFlightFinish) {
    Options options;
    options.conf = "EnableH2C = true\nGraceful = true\n";
    Service service(options);
    service.start();
    const char* source = std::getenv("KELVRA_SOURCE_DIR");
    const std::string command = "timeout 30 /usr/bin/python3 " +
                                std::string(source ? source : ".") + "/tests/e2e/http2_frames.py " +
                                std::to_string(service.port()) + " drain_midstream 2>&1";
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    char line[4096];
    ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
    EXPECT_STREQ(line, "ready\n");
    ::kill(service.pid(), SIGTERM);
    std::string rest;
    while (std::fgets(line, sizeof line, client)) rest += line;
    ::pclose(client);
    boost::system::error_code ec;
    const boost::json::value seen = boost::json::parse(rest, ec);
    ASSERT_FALSE(ec) << rest;
    EXPECT_EQ(seen.at("goaway").at("code").as_int64(), 0);
    EXPECT_EQ(seen.at("goaway").at("last").as_int64(), 1);
    EXPECT_EQ(seen.at("statuses").at("1").as_int64(), 200);
    EXPECT_TRUE(seen.at("closed").as_bool());
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
