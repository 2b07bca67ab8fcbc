// The database password, the XSRF key and a key file's content never leave the process: not on
// standard output or standard error, not in a log file, not in any answer (heads, bodies, the
// _xsrf cookie, the monitoring pages), in whatever run mode and whatever the requests do.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

const std::string kEnvironmentPassword = "env-pw-Q9x7Lk2Vb4";
const std::string kFilePassword = "file-pw-Z3m8Rt6Yc1";
const std::string kXsrfKey = "xsrf-key-H5n2Wq9Ds7";
// What a file named as HTTPSKeyFile holds (the TLS listener stays off: only its name is set).
const std::string kKeyFileContent = "key-file-Pm4Xc8Rj2Tn";

std::string hex(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string base64(const std::string& text) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = unsigned((unsigned char)text[i]) << 16 |
                           unsigned((unsigned char)text[i + 1]) << 8 | (unsigned char)text[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
    }
    return out;  // the whole groups are enough to spot the text
}

// Every form in which a secret could be spotted.
std::vector<std::string> formsOf(const std::string& secret) {
    return {secret, hex(secret), base64(secret)};
}

void expectNoSecret(const std::string& where, const std::string& text) {
    for (const std::string& secret :
         {kEnvironmentPassword, kFilePassword, kXsrfKey, kKeyFileContent}) {
        for (const std::string& form : formsOf(secret)) {
            EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << where << ":\n"
                                                          << text.substr(0, 2000);
        }
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the _xsrf cookie an answer sets, or the empty text.
std::string xsrfCookie(const std::string& answer) {
    const size_t at = answer.find("Set-Cookie: _xsrf=");
    if (at == std::string::npos) return {};
    const size_t start = at + 18;
    return answer.substr(start, answer.find_first_of(";\r", start) - start);
}

struct SecretCase {
    std::string name;
    std::string conf;
    std::string workflowJson;  // ./workflow.json
};

class Secrets : public testing::TestWithParam<SecretCase> {};

TEST_P(Secrets, NeverAppearInAnyOutput) {
    Options options;
    options.conf = "EnableXSRF = true\nXSRFKey = " + kXsrfKey + "\nXSRFExpire = 3600\n" +
                   "LogOutputs = console,;file,{\"filename\":\"app.log\"}\n" + GetParam().conf;
    options.env["KELVRAWORKFLOW__MONGOPASSWORD"] = kEnvironmentPassword;
    options.files["workflow.json"] = GetParam().workflowJson;
    options.files["swagger/index.html"] = "<p>docs</p>";
    options.conf += "HTTPSKeyFile = server.key\n";
    options.files["server.key"] = kKeyFileContent;
    options.admin = true;
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("Running on")) << service.err();

    std::vector<std::string> answers;
    auto exchange = [&](const std::string& request) {
        Connection c(service.port());
        c.send(request);
        answers.push_back(c.readAll(std::chrono::seconds(5)));
        return answers.back();
    };
    auto close = [](std::string request) {
        return request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    };

    const std::string first = exchange(close(requestText("GET", "/kelvra/version")));
    const std::string cookie = xsrfCookie(first);
    ASSERT_FALSE(cookie.empty()) << first;
    const std::string token = cookie.substr(0, cookie.find('|'));
    const std::string withCookie = "Cookie: _xsrf=" + cookie + "\r\n";

    const std::string accepted = exchange(close(
        requestText("POST", "/kelvra/workflow", withCookie + "X-Xsrftoken: " + token + "\r\n")));
    EXPECT_EQ(accepted.substr(0, 13), "HTTP/1.1 200 ") << accepted;
    const std::string requests[] = {
        requestText("GET", "/kelvra/workflow/some-id"),
        requestText("GET", "/kelvra/workflow/find/a-query"),
        requestText(
            "DELETE", "/kelvra/workflow/some-id", withCookie + "X-Xsrftoken: " + token + "\r\n"),
        requestText("POST", "/kelvra/workflow"),  // no token
        requestText("POST", "/kelvra/workflow", withCookie + "X-Xsrftoken: wrong\r\n"),
        requestText("POST", "/kelvra/workflow", "Cookie: _xsrf=" + token + "|1|00\r\n"),
        requestText("POST",
                    "/kelvra/workflow",
                    "Content-Type: application/x-www-form-urlencoded\r\n",
                    "_xsrf=" + token + "&a=%zz"),
        requestText("PUT", "/kelvra/workflow/x", withCookie),
        requestText("GET", "/nothing/here"),
        requestText("GET", "/swagger/"),
        requestText("GET", "/swagger"),
        requestText("PURGE", "/kelvra/version"),
        requestText("GET", "/kelvra/a%zz"),
        "GARBAGE\r\n\r\n",
    };
    for (const std::string& request : requests) {
        exchange(request.starts_with("GARBAGE") ? request : close(request));
    }
    ASSERT_TRUE(service.running()) << service.err();
    for (const char* page : {"/", "/healthz", "/readyz", "/metrics", "/routes", "/settings"}) {
        Connection c(service.adminPort());
        c.send(close(requestText("GET", page)));
        answers.push_back(c.readAll(std::chrono::seconds(5)));
    }
    // The settings page was searched: it shows the key file's name and the redactions.
    EXPECT_NE(answers.back().find("\"HTTPSKeyFile\": \"server.key\""), std::string::npos)
        << answers.back();
    EXPECT_NE(answers.back().find("\"XSRFKey\": \"redacted\""), std::string::npos);
    EXPECT_NE(answers.back().find("\"MongoPassword\": \"redacted\""), std::string::npos);

    for (const std::string& answer : answers) expectNoSecret("an answer", answer);
    expectNoSecret("standard output", service.out());
    expectNoSecret("standard error", service.err());
    expectNoSecret("the log file", readFile(service.dir() / "app.log"));
    // The outputs were written at all: the search looked at something.
    EXPECT_NE(readFile(service.dir() / "app.log").find("Running on"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    Secrets,
    testing::Values(
        SecretCase{"prod", "", "{\"mongopassword\": \"" + kFilePassword + "\"}"},
        SecretCase{
            "dev_with_access_logs",
            "RunMode = dev\nAccessLogs = true\n",
            "{\"mongourl\": \"http://db:4080\", \"mongopassword\": \"" + kFilePassword + "\"}"},
        SecretCase{"dev_with_request_lines",
                   "RunMode = dev\n",
                   "{\"mongopassword\": \"" + kFilePassword + "\"}"},
        // An XSRF failure reaches the development error page instead of the error pages.
        SecretCase{"dev_error_page",
                   "RunMode = dev\nEnableErrorsShow = false\n",
                   "{\"mongopassword\": \"" + kFilePassword + "\"}"},
        // A file that cannot be parsed is passed over without quoting it.
        SecretCase{"unparsable_service_file",
                   "RunMode = dev\nAccessLogs = true\n",
                   "{\"mongopassword\": \"" + kFilePassword + "\", oops"}),
    [](const auto& info) { return info.param.name; });

// A settings file refused at start-up is quoted only at the line at fault.
TEST(Secrets, RefusedStartQuotesOnlyTheFaultyLine) {
    Options options;
    options.conf = "XSRFKey = " + kXsrfKey + "\nEnableXSRF = true\nlisten 9000\n";
    options.env["KELVRAWORKFLOW__MONGOPASSWORD"] = kEnvironmentPassword;
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 2);
    EXPECT_NE(service.err().find("listen 9000"), std::string::npos) << service.err();
    expectNoSecret("standard error", service.err());
    expectNoSecret("standard output", service.out());
}

}  // namespace
