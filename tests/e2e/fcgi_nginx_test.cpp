// The FastCGI listener behind nginx's fastcgi_pass: every answer is the one the plain HTTP
// listener gives, apart from the headers nginx sets for its own connection.
#include "support/nginx.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using e2e::Options;
using e2e::Reply;
using e2e::Service;

// MaxMemory is 8 MiB (8388608 bytes), the size the bodies in the table are measured against:
// largeForm() stays under it, the 9 MiB body goes past it. Both services read these lines, so a
// setting added here changes both sides of the comparison.
const std::string kConf =
    "EnableGzip = true\nAccessLogs = true\nMaxMemory = 8388608\nStaticDir = static:static\n";

// Each of the 200 lines takes 30 bytes plus the digits of its number, 6000 + 490 = 6490 bytes in
// all. The range case asks for bytes 5-25, the 21 bytes "ion step0() { return ".
std::string script() {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "function step" + std::to_string(i) + "() { return 1; }\n";
    return text;
}

// Past what the file cache holds, so it is sent from the file in several STDOUT records.
std::string largeFile() {
    std::string bytes(1 << 20, '\0');
    // Steps through the alphabet by 15 (7919 % 26): a, p, e, t and so on, repeating after 26
    // bytes, so data from a wrong offset rarely matches. The product reaches about 8.3e9, which is
    // why the index must be wider than 32 bits.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7919) % 26);
    return bytes;
}

Options serviceOptions(bool fastCgi) {
    Options options;
    options.conf = kConf + (fastCgi ? "EnableFcgi = true\n" : "");
    options.files["swagger/index.html"] = "<html>docs</html>\n";
    options.files["swagger/app.js"] = script();
    options.files["static/large.bin"] = largeFile();
    options.files["static/notes/a.txt"] = "a\n";
    return options;
}

// Both services' files carry one modification time, so their validators agree.
void sameTimes(const fs::path& dir, fs::file_time_type when) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Skipping conf does not keep the iterator from going down into it, so app.conf needs its
        // own test. Other directories get the common time too, not just files.
        if (name == "conf" || name == "app.conf") continue;
        fs::last_write_time(entry.path(), when);
    }
}

class BehindNginx : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: the files get their times before either service starts, and nginx
        // comes last because its configuration names the port of the FastCGI service. SameAnswers
        // inherits this and is a suite of its own, so a full run builds all three once per suite.
        fastCgi_ = new Service(serviceOptions(true));
        plain_ = new Service(serviceOptions(false));
        // One time for both, so no second can begin between the two copies.
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
        sameTimes(fastCgi_->dir(), when);
        sameTimes(plain_->dir(), when);
        fastCgi_->start();
        plain_->start();
        // The upstream block keeps up to 4 idle connections per nginx worker, which for FastCGI
        // also needs fastcgi_keep_conn on. A request may therefore travel on a connection that has
        // already carried another.
        nginx_ = new e2e::Nginx("upstream kelvra { server 127.0.0.1:" +
                                    std::to_string(fastCgi_->port()) + "; keepalive 4; }\n",
                                "include /etc/nginx/fastcgi_params;\n"
                                "fastcgi_pass kelvra;\nfastcgi_keep_conn on;\n");
    }

    static void TearDownTestSuite() {
        delete nginx_;
        delete fastCgi_;
        delete plain_;
    }

    static Reply throughNginx(const std::string& raw, bool head) {
        e2e::Connection c(nginx_->port());
        c.send(raw);
        return c.read(head);
    }

    static inline Service* fastCgi_ = nullptr;
    static inline Service* plain_ = nullptr;
    static inline e2e::Nginx* nginx_ = nullptr;
};

// The headers nginx writes for its own connection with the client.
bool frontServersOwn(const std::string& name) {
    // The match is exact, case included. Transfer-Encoding is listed because nginx may frame the
    // same body in another way; Content-Length is not, so it has to agree.
    for (const char* own : {"Server", "Date", "Connection", "Keep-Alive", "Transfer-Encoding"}) {
        if (name == own) return true;
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> comparable(const Reply& reply) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : reply.headers) {
        if (!frontServersOwn(header.first)) headers.push_back(header);
    }
    std::sort(headers.begin(), headers.end());
    return headers;
}

// The name becomes part of the gtest name, so it must be unique and made of letters, digits and
// underscores. The headers are whole lines, each ended by CRLF, or nothing.
struct AnswerCase {
    std::string name;
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
};

class SameAnswers : public BehindNginx, public testing::WithParamInterface<AnswerCase> {};

TEST_P(SameAnswers, AsOverPlainHttp) {
    const AnswerCase& c = GetParam();
    const std::string raw = e2e::requestText(c.method, c.target, c.headers, c.body);
    const bool head = c.method == "HEAD";
    const Reply direct = plain_->request(raw, head);
    const Reply fronted = throughNginx(raw, head);
    // Status 0 stands for no answer. Without this check two failed exchanges would agree in
    // status, headers and body, and the case would pass.
    ASSERT_NE(direct.status, 0);
    EXPECT_EQ(fronted.status, direct.status) << nginx_->errorLog();
    EXPECT_EQ(comparable(fronted), comparable(direct));
    // Compared as a bool so that a mismatch prints two sizes, not bodies of up to 1 MiB.
    EXPECT_TRUE(fronted.body == direct.body)
        << fronted.body.size() << " bytes, not " << direct.body.size();
}

std::string largeForm() {
    // The override comes after 3 MiB of padding, so it is found only once the whole body has been
    // read. The total is 4 + 3145728 + 15 = 3145747 bytes, under MaxMemory.
    return "pad=" + std::string(3 << 20, 'p') + "&_method=DELETE";
}

// The range 70000-200000 covers 130001 bytes, since both ends count. The body past the limit has 2
// + 9437184 bytes against 8388608. The date in 2100 lies after the files' time, which sameTimes()
// set to a day ago.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SameAnswers,
    testing::Values(
        AnswerCase{"version", "GET", "/kelvra/version", "", ""},
        AnswerCase{"version_suffix_and_cleaned_path", "GET", "/kelvra//version.json", "", ""},
        AnswerCase{"create", "POST", "/kelvra/workflow", "", ""},
        AnswerCase{"fetch", "GET", "/kelvra/workflow/w-1", "", ""},
        AnswerCase{"find_with_escape", "GET", "/kelvra/workflow/find/a%20b?x=1", "", ""},
        AnswerCase{"delete", "DELETE", "/kelvra/workflow/w-2", "", ""},
        AnswerCase{"override_in_the_body",
                   "POST",
                   "/kelvra/workflow",
                   "Content-Type: application/x-www-form-urlencoded\r\n",
                   "_method=DELETE"},
        AnswerCase{"large_body_spooled",
                   "POST",
                   "/kelvra/workflow",
                   "Content-Type: application/x-www-form-urlencoded\r\n",
                   largeForm()},
        AnswerCase{"body_past_max_memory",
                   "POST",
                   "/kelvra/workflow",
                   "Content-Type: application/x-www-form-urlencoded\r\n",
                   "x=" + std::string(9 << 20, 'x')},
        AnswerCase{"unknown_method", "BREW", "/kelvra/version", "", ""},
        AnswerCase{"not_found", "GET", "/nowhere", "", ""},
        AnswerCase{"static_file", "GET", "/swagger/index.html", "", ""},
        AnswerCase{"static_file_head", "HEAD", "/swagger/index.html", "", ""},
        AnswerCase{"large_file", "GET", "/static/large.bin", "", ""},
        AnswerCase{"range", "GET", "/static/large.bin", "Range: bytes=70000-200000\r\n", ""},
        AnswerCase{"range_of_a_cached_file", "GET", "/swagger/app.js", "Range: bytes=5-25\r\n", ""},
        AnswerCase{"not_modified",
                   "GET",
                   "/swagger/index.html",
                   "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n",
                   ""},
        AnswerCase{"directory_listing", "GET", "/static/notes/", "", ""},
        AnswerCase{"directory_redirect", "GET", "/static/notes", "", ""},
        AnswerCase{"gzip", "GET", "/swagger/app.js", "Accept-Encoding: gzip\r\n", ""},
        AnswerCase{"gzip_head", "HEAD", "/swagger/app.js", "Accept-Encoding: gzip\r\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(BehindNginx, RequestsAreLoggedAndEchoedAsOverHttp) {
    ASSERT_EQ(throughNginx(e2e::requestText("GET", "/kelvra/workflow/behind-nginx"), false).status,
              200);
    EXPECT_TRUE(fastCgi_->waitForOutput("behind-nginx\n"));
    // The access line names the client nginx served, and the request as it sent it.
    EXPECT_TRUE(fastCgi_->waitForOutput("127.0.0.1 - - ["));
    EXPECT_TRUE(fastCgi_->waitForOutput("\"GET /kelvra/workflow/behind-nginx HTTP/1.1 200 "));
}

// nginx ends the path at "#" and picks its location from what comes before; the service must
// not serve what the dot segments after it lead to.
TEST_F(BehindNginx, ATargetWithAFragmentIsRefused) {
    // Resolved as one path, the target loses "a.txt#" and "static" to the two dot segments and
    // becomes /kelvra/workflow/6, while nginx sees /static/a.txt.
    for (const std::string method : {"GET", "DELETE"}) {
        const Reply reply =
            throughNginx(e2e::requestText(method, "/static/a.txt#/../../kelvra/workflow/6"), false);
        EXPECT_EQ(reply.status, 400) << method << "\n" << nginx_->errorLog();
        // The exact text tells that the service refused the target: a 400 of nginx's own would
        // bring its HTML page.
        EXPECT_EQ(reply.body, "400 Bad Request: invalid REQUEST_URI") << method;
    }
}

TEST_F(BehindNginx, TheGzipCaseIsCompressed) {
    const Reply reply = throughNginx(
        e2e::requestText("GET", "/swagger/app.js", "Accept-Encoding: gzip\r\n"), false);
    // SameAnswers would also pass if neither side compressed, so the encoding is pinned here and
    // the body unpacked and compared with the source text.
    EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
    EXPECT_EQ(e2e::decode(reply.body, "gzip"), script());
}

TEST(FastCgiUnixSocket, ServesNginxOnASocketOfMode0660) {
    // Declared first and so destroyed last: the directory outlives the service and nginx, which
    // use the socket in it.
    TempDirectory sockets;
    const std::string socket = sockets.pathOf("kelvra.sock");
    Options options;
    options.writeListen = false;
    options.conf = "HTTPAddr = " + socket + "\nHTTPPort = 0\nEnableFcgi = true\n";
    Service service(options);
    service.start(false);
    ASSERT_TRUE(service.waitForOutput("fcgi server Running on fcgi://" + socket + "\n"))
        << service.out() << service.err();
    ASSERT_TRUE(service.waitForUnixListener(socket));

    struct stat status {};

    ASSERT_EQ(::stat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type bits that st_mode also holds. 0660 lets owner and group read
    // and write; Linux asks for write permission to connect.
    EXPECT_EQ(status.st_mode & 0777, 0660u);

    e2e::Nginx nginx("", "include /etc/nginx/fastcgi_params;\nfastcgi_pass unix:" + socket + ";\n");
    e2e::Connection c(nginx.port());
    c.send(e2e::requestText("GET", "/kelvra/version"));
    const Reply reply = c.read();
    EXPECT_EQ(reply.status, 200) << nginx.errorLog();
    EXPECT_EQ(reply.body, "{\"version\":\"1\"}");
}

}  // namespace
