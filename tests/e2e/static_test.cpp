// The documentation directory served by the real binary from its working directory.
#include "support/server.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

const std::string kIndex = "<html><body>the documentation</body></html>\n";
const std::string kHtml = "text/html; charset=utf-8";

// Forty nearly equal lines, so that gzip surely makes the text smaller, which the compression test
// relies on.
std::string script() {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "console.log('line " + std::to_string(i) + "');\n";
    return text;
}

// The tests use one service through service_ and only read from it, so they do not depend on their
// order. Files added to options() can change the exact listing expected for /swagger/docs/.
class StaticDirectory : public e2e::SharedServiceTest<StaticDirectory> {
public:
    static Options options() {
        Options options;
        options.conf = "EnableGzip = true\n";
        // The docs directory has no index page, so it gets listed. The space in "a b.json" tests
        // escaping, the empty logo.png is there to make img a subdirectory, and the two icons
        // differ in content to show which one was served.
        options.files = {{"swagger/index.html", kIndex},
                         {"swagger/app.js", script()},
                         {"swagger/docs/b.json", "{}"},
                         {"swagger/docs/a b.json", "{}"},
                         {"swagger/docs/img/logo.png", ""},
                         {"favicon.ico", "from the working directory"},
                         {"swagger/favicon.ico", "from swagger"}};
        return options;
    }
};

TEST_F(StaticDirectory, DirectoryWithoutSlashRedirectsKeepingTheQuery) {
    Reply get = service_->get("/swagger?a=1&b=<2>");
    EXPECT_EQ(get.status, 302);
    EXPECT_EQ(get.header("Location"), "/swagger/?a=1&b=<2>");
    EXPECT_EQ(get.header("Content-Type"), kHtml);
    // The query goes into Location unchanged, but in the page it is escaped for HTML: & becomes
    // &amp; and < becomes &lt;.
    EXPECT_EQ(get.body, "<a href=\"/swagger/?a=1&amp;b=&lt;2&gt;\">Found</a>.\n\n");

    // HEAD: the same head and no body bytes, so the next answer on the connection starts clean.
    Connection c(service_->port());
    c.send(requestText("HEAD", "/swagger?a=1"));
    // The true tells the reader that no body follows. The head still names a Content-Length, so it
    // would otherwise wait for bytes that never come.
    Reply head = c.read(true);
    EXPECT_EQ(head.status, 302);
    EXPECT_EQ(head.header("Location"), "/swagger/?a=1");
    EXPECT_EQ(head.header("Content-Type"), kHtml);
    EXPECT_EQ(head.header("Content-Length"),
              service_->get("/swagger?a=1").header("Content-Length"));
    // Sent on the same connection: stray body bytes after the HEAD answer would be read as the
    // start of this one and spoil it.
    c.send(requestText("GET", "/kelvra/version"));
    EXPECT_EQ(c.read().body, "{\"version\":\"1\"}");
}

TEST_F(StaticDirectory, SlashServesTheIndexPage) {
    Reply reply = service_->get("/swagger/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kIndex);
    EXPECT_EQ(reply.header("Content-Type"), kHtml);
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(kIndex.size()));
    EXPECT_TRUE(reply.header("Last-Modified").ends_with(" GMT")) << reply.header("Last-Modified");
}

TEST_F(StaticDirectory, DirectoryWithoutIndexIsListed) {
    Reply reply = service_->get("/swagger/docs/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), kHtml);
    // The whole page is compared, which fixes the order by name, the slash after a directory, and
    // the escaping: the space is %20 in the link but stays a space in the visible text.
    EXPECT_EQ(reply.body,
              "<pre>\n"
              "<a href=\"a%20b.json\">a b.json</a>\n"
              "<a href=\"b.json\">b.json</a>\n"
              "<a href=\"img/\">img/</a>\n"
              "</pre>\n");
}

TEST_F(StaticDirectory, MissingFileGetsTheErrorPageOfTheRouteTable) {
    Reply reply = service_->get("/swagger/missing.json");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.header("Content-Type"), kHtml);
    // The title shows that the body is the HTML error page, not just a bare 404 status.
    EXPECT_NE(reply.body.find("<title>Not Found</title>"), std::string::npos) << reply.body;
}

TEST_F(StaticDirectory, ScriptIsCompressedForGetButNotForHead) {
    const std::string content = script();
    Reply get =
        service_->request(requestText("GET", "/swagger/app.js", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("Content-Encoding"), "gzip");
    EXPECT_EQ(get.header("Content-Type"), "application/javascript");
    // The length must count the compressed bytes actually sent, not the size of the file.
    // Unpacking them below must give back the exact script.
    EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_LT(get.body.size(), content.size());
    EXPECT_EQ(e2e::decode(get.body, "gzip"), content);

    Reply head = service_->request(
        requestText("HEAD", "/swagger/app.js", "Accept-Encoding: gzip\r\n"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.has("Content-Encoding"));
    // Without compression the length is that of the plain file, so for this request HEAD and GET
    // differ on purpose.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
}

TEST_F(StaticDirectory, IfModifiedSinceAnswers304WithoutTypeOrLength) {
    // The server's own date is sent back, so the test covers the equal case: a file exactly as old
    // as the given time counts as unmodified.
    const std::string lastModified = service_->get("/swagger/index.html").header("Last-Modified");
    ASSERT_FALSE(lastModified.empty());
    Reply reply = service_->request(
        requestText("GET", "/swagger/index.html", "If-Modified-Since: " + lastModified + "\r\n"));
    EXPECT_EQ(reply.status, 304);
    EXPECT_FALSE(reply.has("Content-Type"));
    EXPECT_FALSE(reply.has("Content-Length"));
    EXPECT_EQ(reply.header("Last-Modified"), lastModified);
    EXPECT_EQ(reply.body, "");
}

TEST_F(StaticDirectory, FaviconComesFromTheWorkingDirectoryFirst) {
    Reply reply = service_->get("/favicon.ico");
    EXPECT_EQ(reply.status, 200);
    // An icon of the same name lies in swagger with other content, so the body alone proves which
    // place was tried first.
    EXPECT_EQ(reply.body, "from the working directory");
    EXPECT_EQ(reply.header("Content-Type"), "image/x-icon");
}

}  // namespace
