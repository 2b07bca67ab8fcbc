#include "support/pki.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using e2e::Options;
using e2e::runCommand;
using e2e::Service;

TempDirectory* pkiDir = nullptr;
e2e::TestPki* pki = nullptr;

class PkiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        pkiDir = new TempDirectory();
        pki = new e2e::TestPki(pkiDir->path());
    }

    void TearDown() override {
        delete pki;
        delete pkiDir;
    }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new PkiEnvironment);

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

}  // namespace
