/*
 * Checks how static files and directory listings become HTTP answers. The first tests cover the
 * parts that need no disk: the listing page, the search for ".." segments and the plain text
 * answer. Next, serveContent gets a fixed 100 byte string with a fixed date, and tables of request
 * headers decide between whole, partial, unmodified and refused answers. The last group runs
 * serveFile and serveDirectory on a temporary tree, where file types, permissions and modification
 * times matter too. Requests are built by hand and the response is inspected in the context, so no
 * socket is involved.
 */
#include "statics/file_server.hpp"

#include "permission_bits.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A name is written twice, by different rules: percent-encoded in the link and HTML-escaped in the
// text. The space becomes %20 only in the link, "&" becomes &amp; only in the text, and a
// directory gets its slash in both.
TEST(ListingPage, SortsByteOrderAndMarksDirectories) {
    EXPECT_EQ(statics::listingPage({{"index.css", false}, {"img", true}, {"a b&c.json", false}}),
              "<pre>\n"
              "<a href=\"a%20b&c.json\">a b&amp;c.json</a>\n"
              "<a href=\"img/\">img/</a>\n"
              "<a href=\"index.css\">index.css</a>\n"
              "</pre>\n");
    EXPECT_EQ(statics::listingPage({}), "<pre>\n</pre>\n");
    // Byte order of the names themselves: "a" before "a-b" although "/" > "-".
    EXPECT_EQ(statics::listingPage({{"a-b", false}, {"a", true}, {"B", false}, {".hidden", false}}),
              "<pre>\n"
              "<a href=\".hidden\">.hidden</a>\n"
              "<a href=\"B\">B</a>\n"
              "<a href=\"a/\">a/</a>\n"
              "<a href=\"a-b\">a-b</a>\n"
              "</pre>\n");
}

// The expected line is the whole anchor without its line feed, which the test adds together with
// the surrounding pre tags.
struct LinkCase {
    std::string name, entry, line;
};

class ListingLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ListingLink, EncodesLinkAndEscapesText) {
    EXPECT_EQ(statics::listingPage({{GetParam().entry, false}}),
              "<pre>\n" + GetParam().line + "\n</pre>\n");
}

// "?", "#" and "%" must be encoded, or a browser would cut the name off at a query or fragment, or
// decode it to something else. A name such as "c:d" would be read as a URL with the scheme "c",
// hence the "./" before it. UTF-8 is encoded byte by byte in the link and left as it is in the
// text, and so is a line feed: %0A in the one, raw in the other.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ListingLink,
    testing::Values(
        LinkCase{
            "kept_punctuation", "a-_.~$&+,;=@b", "<a href=\"a-_.~$&+,;=@b\">a-_.~$&amp;+,;=@b</a>"},
        LinkCase{"question_and_hash", "a?b#c", "<a href=\"a%3Fb%23c\">a?b#c</a>"},
        LinkCase{"quotes_and_tags", "<\"'>", "<a href=\"%3C%22%27%3E\">&lt;&#34;&#39;&gt;</a>"},
        LinkCase{"percent", "100%", "<a href=\"100%25\">100%</a>"},
        LinkCase{"utf8_bytes", "caf\xc3\xa9", "<a href=\"caf%C3%A9\">caf\xc3\xa9</a>"},
        LinkCase{"colon_gets_dot_slash", "c:d", "<a href=\"./c:d\">c:d</a>"},
        LinkCase{"line_feed", "a\nb", "<a href=\"a%0Ab\">a\nb</a>"}),
    [](const auto& info) { return info.param.name; });

// A segment counts only if it is exactly two dots, with "/" and "\" both taken as separators. So
// "/a\..\b" is caught, while "/..." and "/a..b" are ordinary names.
TEST(HasDotDotSegment, BySlashOrBackslash) {
    for (const char* p :
         {"/swagger/../swagger/app.js", "/..", "..", "/a/..\\b", "/a\\..\\b", "/sub/../"}) {
        EXPECT_TRUE(statics::hasDotDotSegment(p)) << p;
    }
    for (const char* p : {"/a..b", "/...", "/a/..b/", "/a.b/c", "/", ""}) {
        EXPECT_FALSE(statics::hasDotDotSegment(p)) << p;
    }
}

TEST(AnswerPlainText, MessageWithLineFeed) {
    http::Response res;
    // Set as if a compressed answer had been prepared. The message is sent uncompressed, so the
    // header has to go, or the client would try to unpack plain text.
    res.headers.set("Content-Encoding", "gzip");
    statics::answerPlainText(res, 404, "404 page not found");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    // 18 characters and the added line feed.
    EXPECT_EQ(res.headers.get("Content-Length"), "19");
    EXPECT_FALSE(res.headers.has("Content-Encoding"));
}

// 2001-09-09 01:46:40.5 UTC
constexpr statics::FileTime kModified{std::chrono::nanoseconds{1000000000500000000}};
// HTTP dates have whole seconds, so the half second is lost. A client sending this date back must
// still get 304, although the file's time is 0.5 seconds later.
const std::string kModifiedDate = "Sun, 09 Sep 2001 01:46:40 GMT";

// The alphabet over and over, so that a slice shows where it was cut: offset 0 is "a", offset 26
// is "a" again, and offsets 97 to 99 are "tuv".
std::string hundredBytes() {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(char('a' + i % 26));
    return s;
}

// One request and its expected answer. The body is what the response holds, even for HEAD, where
// it is kept but not sent.
struct ContentCase {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: header absent
};

class ServeContent : public testing::TestWithParam<ContentCase> {};

TEST_P(ServeContent, Answers) {
    const auto& c = GetParam();
    http::Context ctx;
    ctx.request.method = c.method;
    for (const auto& [n, v] : c.headers) ctx.request.headers.add(n, v);
    auto bytes = std::make_shared<const std::string>(hundredBytes());
    ctx.response.headers.set("Content-Length", "100");  // as set for a cached entry
    // The length set above is present in each case, so answers with another body must replace it
    // and 304 must remove it. The third value is the size of the content, from which ranges are
    // worked out.
    statics::serveContent(ctx, "swagger/app.js", kModified, {bytes, nullptr, bytes->size()});

    EXPECT_EQ(ctx.response.statusOrOk(), c.status);
    // Content can be answered as a slice of the shared string, without a copy in body; answers
    // built as text use body. Only one of the two is looked at, the shared one first.
    std::string body =
        ctx.response.sharedBody ? std::string(ctx.response.sharedSlice) : ctx.response.body;
    EXPECT_EQ(body, c.body);
    // HEAD runs the same path as GET and differs only in this flag, so its headers tell what GET
    // would have sent.
    EXPECT_EQ(ctx.response.sendBody, c.method != "HEAD");
    for (const auto& [n, v] : c.want) {
        EXPECT_EQ(ctx.response.headers.get(n), v) << n;
        // Looked up separately, because reading an absent header gives an empty value too and
        // would not tell it from one set to nothing.
        EXPECT_EQ(ctx.response.headers.has(n), !v.empty()) << n;
    }
}

const std::string kJs = "application/javascript";

INSTANTIATE_TEST_SUITE_P(
    Table,
    ServeContent,
    testing::Values(
        ContentCase{"whole",
                    "GET",
                    {},
                    200,
                    hundredBytes(),
                    {{"Content-Type", kJs},
                     {"Content-Length", "100"},
                     {"Accept-Ranges", "bytes"},
                     {"Last-Modified", kModifiedDate}}},
        ContentCase{"head_keeps_headers",
                    "HEAD",
                    {},
                    200,
                    hundredBytes(),
                    {{"Content-Type", kJs}, {"Content-Length", "100"}}},
        ContentCase{
            "not_modified_since",
            "GET",
            {{"If-Modified-Since", kModifiedDate}},
            304,
            "",
            {{"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", kModifiedDate}}},
        ContentCase{"modified_since_earlier",
                    "GET",
                    {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:39 GMT"}},
                    200,
                    hundredBytes(),
                    {}},
        ContentCase{"precondition_failed",
                    "GET",
                    {{"If-Match", "\"tag\""}},
                    412,
                    "",
                    {{"Content-Length", "0"}, {"Content-Type", ""}}},
        ContentCase{
            "first_ten",
            "GET",
            {{"Range", "bytes=0-9"}},
            206,
            hundredBytes().substr(0, 10),
            {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}, {"Content-Type", kJs}}},
        ContentCase{"suffix_range",
                    "GET",
                    {{"Range", "bytes=-3"}},
                    206,
                    hundredBytes().substr(97),
                    {{"Content-Range", "bytes 97-99/100"}, {"Content-Length", "3"}}},
        ContentCase{"no_overlap",
                    "GET",
                    {{"Range", "bytes=200-300"}},
                    416,
                    "invalid range: failed to overlap\n",
                    {{"Content-Range", "bytes */100"},
                     {"Content-Length", "33"},
                     {"Content-Type", "text/plain; charset=utf-8"},
                     {"Accept-Ranges", ""}}},
        ContentCase{"unparsable_range",
                    "GET",
                    {{"Range", "bytes=x"}},
                    416,
                    "invalid range\n",
                    {{"Content-Length", "14"}, {"Content-Range", ""}}},
        ContentCase{"ranges_past_length_ignored",
                    "GET",
                    {{"Range", "bytes=0-59,40-99"}},
                    200,
                    hundredBytes(),
                    {{"Content-Length", "100"}, {"Content-Range", ""}}},
        ContentCase{"if_range_date_matches",
                    "GET",
                    {{"Range", "bytes=0-0"}, {"If-Range", kModifiedDate}},
                    206,
                    "a",
                    {{"Content-Range", "bytes 0-0/100"}}},
        ContentCase{"if_range_tag_ignores_range",
                    "GET",
                    {{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}},
                    200,
                    hundredBytes(),
                    {{"Content-Range", ""}}},
        ContentCase{"if_range_ignores_even_a_bad_range",
                    "GET",
                    {{"Range", "bytes=x"}, {"If-Range", "\"tag\""}},
                    200,
                    hundredBytes(),
                    {}}),
    [](const auto& info) { return info.param.name; });

TEST(ServeContent, SeveralRangesAsMultipart) {
    http::Context ctx;
    ctx.request.method = "GET";
    // The second range is a suffix, so the parts are bytes 0-1 and 98-99, "ab" and "uv". At 4
    // bytes together they stay below the full length and are honoured.
    ctx.request.headers.add("Range", "bytes=0-1,-2");
    auto bytes = std::make_shared<const std::string>(hundredBytes());
    statics::serveContent(ctx, "a.txt", kModified, {bytes, nullptr, bytes->size()});

    EXPECT_EQ(ctx.response.status, 206);
    const std::string type(ctx.response.headers.get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is read back from the header, as the test can't know it beforehand; the
    // expected body is then built around it.
    const std::string b = type.substr(prefix.size());
    EXPECT_GE(b.size(), 16u);
    // Each part repeats the type of the content and names its own range. A boundary line begins
    // with "--", and the last one also ends with "--", which tells the client that no part
    // follows.
    EXPECT_EQ(ctx.response.body,
              "--" + b +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                  "0-1/100\r\n\r\nab" +
                  "\r\n--" + b +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                  "98-99/100\r\n\r\nuv" +
                  "\r\n--" + b + "--\r\n");
    // The length covers the boundaries and part headers as well, not just the 4 bytes of content.
    EXPECT_EQ(ctx.response.headers.get("Content-Length"), std::to_string(ctx.response.body.size()));
}

struct SniffedCase {
    std::string name, fileName, content, type;
};

class ServeContentType : public testing::TestWithParam<SniffedCase> {};

// A known extension decides alone: "a.map" keeps its type although the content looks like HTML.
// The other names have no extension, so their type comes from the first bytes.
TEST_P(ServeContentType, ByExtensionThenSniffing) {
    http::Context ctx;
    ctx.request.method = "GET";
    auto bytes = std::make_shared<const std::string>(GetParam().content);
    statics::serveContent(ctx, GetParam().fileName, kModified, {bytes, nullptr, bytes->size()});
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), GetParam().type);
}

// The literals with zero bytes need the s suffix, which keeps their full length. As plain C
// strings they would end at the first zero: "blob" would be empty and the signature of "logo"
// would lose its last two bytes.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ServeContentType,
    testing::Values(SniffedCase{"extension_wins", "a.map", "<html>", "application/x-navimap"},
                    SniffedCase{"html", "page", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
                    SniffedCase{"png", "logo", "\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
                    SniffedCase{"plain", "README", "hello\n", "text/plain; charset=utf-8"},
                    SniffedCase{"binary", "blob", "\x00\x01\x02"s, "application/octet-stream"}),
    [](const auto& info) { return info.param.name; });

// No range can overlap zero bytes, yet the answer is an ordinary 200 with length 0 and not a 416.
TEST(ServeContent, EmptyContentIgnoresRange) {
    http::Context ctx;
    ctx.request.method = "GET";
    ctx.request.headers.add("Range", "bytes=0-9");
    auto bytes = std::make_shared<const std::string>();
    statics::serveContent(ctx, "empty.txt", statics::FileTime{}, {bytes, nullptr, 0});
    EXPECT_EQ(ctx.response.statusOrOk(), 200);
    EXPECT_EQ(ctx.response.headers.get("Content-Length"), "0");
    EXPECT_FALSE(ctx.response.headers.has("Last-Modified"));  // the epoch gives none
}

// An encoding that is already set marks the bytes as compressed. The header is kept and no length
// is declared, although the size is passed in.
TEST(ServeContent, CompressedAnswerDeclaresNoLength) {
    http::Context ctx;
    ctx.request.method = "GET";
    ctx.response.headers.set("Content-Encoding", "gzip");
    auto bytes = std::make_shared<const std::string>("compressed");
    statics::serveContent(ctx, "app.js", kModified, {bytes, nullptr, bytes->size()});
    EXPECT_EQ(ctx.response.statusOrOk(), 200);
    EXPECT_FALSE(ctx.response.headers.has("Content-Length"));
    EXPECT_EQ(ctx.response.headers.get("Content-Encoding"), "gzip");
}

// The general file server on a real directory tree.
class DiskServer : public testing::Test {
protected:
    // Runs before dir_ is destroyed, so that the directory can be emptied even after a test has
    // taken permissions away. The root comes first, as the walk has to read it. Each entry is
    // opened up in the loop body, before the iterator steps into it, so a closed directory is
    // readable by the time it is entered.
    void TearDown() override {
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }

    http::Context request(std::string path,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::Context ctx;
        ctx.request.method = "GET";
        ctx.request.path = std::move(path);
        for (const auto& [n, v] : headers) ctx.request.headers.add(n, v);
        return ctx;
    }

    TempDirectory dir_;
    // Initialised from dir_, so it must stay declared after it.
    const fs::path root_ = dir_.path();
    logging::Logger log_;
};

// A single range of a big file is answered with the open file, an offset and a length, so that the
// content need not be loaded into body. 100-199 includes both ends, hence 100 bytes.
TEST_F(DiskServer, FileIsSentAsARegionOfTheOpenFile) {
    const std::string path = dir_.write("big.bin", std::string(200000, 'z'));
    auto ctx = request("/static/big.bin", {{"Range", "bytes=100-199"}});
    statics::serveFile(ctx, path);
    EXPECT_EQ(ctx.response.status, 206);
    ASSERT_TRUE(ctx.response.file);
    EXPECT_EQ(ctx.response.fileOffset, 100u);
    EXPECT_EQ(ctx.response.fileLength, 100u);
    EXPECT_EQ(ctx.response.headers.get("Content-Range"), "bytes 100-199/200000");
    EXPECT_EQ(ctx.response.headers.get("Content-Length"), "100");
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(ctx.response.headers.has("Last-Modified"));
}

// Several ranges cannot be one region of the file, so the parts are read into body and no file is
// attached.
TEST_F(DiskServer, FileRangesFromDiskAsMultipart) {
    std::string content(200000, 'z');
    content.replace(0, 3, "abc");
    const std::string path = dir_.write("big.txt", content);
    auto ctx = request("/static/big.txt", {{"Range", "bytes=0-0,2-2"}});
    statics::serveFile(ctx, path);
    EXPECT_EQ(ctx.response.status, 206);
    EXPECT_FALSE(ctx.response.file);
    // The line break right after the "a" shows that the part holds exactly one byte; the "c" below
    // is checked in the same way.
    EXPECT_NE(ctx.response.body.find("Content-Range: bytes 0-0/200000\r\n\r\na\r\n"),
              std::string::npos);
    EXPECT_NE(ctx.response.body.find("Content-Range: bytes 2-2/200000\r\n\r\nc\r\n"),
              std::string::npos);
}

// An empty location means that no redirect is expected.
struct RefusalCase {
    std::string name, requestPath, query;
    int status;
    std::string body, location;
};

class DiskServerRefusal : public DiskServer, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DiskServerRefusal, File) {
    // The file exists and could be read, so each refusal comes from the request path alone.
    const std::string path = dir_.write("index.html", std::string(200000, 'h'));
    auto ctx = request(GetParam().requestPath);
    ctx.request.rawQuery = GetParam().query;
    statics::serveFile(ctx, path);
    EXPECT_EQ(ctx.response.status, GetParam().status);
    EXPECT_EQ(ctx.response.body, GetParam().body);
    EXPECT_EQ(ctx.response.headers.get("Location"), GetParam().location);
    EXPECT_FALSE(ctx.response.file);
}

// Both paths with ".." also end in index.html and still get 400, so that check comes before the
// redirect. The redirect is relative, which makes it work under whatever prefix the files are
// served from, and it carries the query along: "a=1" gives "./?a=1".
INSTANTIATE_TEST_SUITE_P(
    Table,
    DiskServerRefusal,
    testing::Values(
        RefusalCase{"dot_dot", "/swagger/../swagger/index.html", "", 400, "invalid URL path\n", ""},
        RefusalCase{
            "dot_dot_backslash", "/swagger/..\\index.html", "", 400, "invalid URL path\n", ""},
        RefusalCase{"index_by_name", "/swagger/index.html", "", 301, "", "./"},
        RefusalCase{"index_by_name_with_query", "/swagger/index.html", "a=1", 301, "", "./?a=1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiskServer, OpenFailuresInPlainText) {
    auto ctx = request("/static/gone.bin");
    statics::serveFile(ctx, (root_ / "gone.bin").string());
    EXPECT_EQ(ctx.response.status, 404);
    EXPECT_EQ(ctx.response.body, "404 page not found\n");

    const std::string locked = dir_.write("locked.bin", "secret");
    fs::permissions(locked, fs::perms::none);
    PermissionBitsApply bits;
    // Tries the open itself, since some users, such as root, can read the file whatever its bits
    // say. The 403 checks would then fail for no fault of the server, so the rest of the test is
    // skipped; the 404 above has been checked by then.
    if (int fd = ::open(locked.c_str(), O_RDONLY); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "permission bits do not apply here";
    }
    auto denied = request("/static/locked.bin");
    statics::serveFile(denied, locked);
    EXPECT_EQ(denied.response.status, 403);
    EXPECT_EQ(denied.response.body, "403 Forbidden\n");

    // A directory that exists but can't be read gives 403, like the file, and not 404. TearDown
    // gives the permissions back.
    fs::create_directories(root_ / "closed");
    fs::permissions(root_ / "closed", fs::perms::none);
    auto closedDir = request("/static/closed/");
    statics::serveDirectory(closedDir, (root_ / "closed").string(), log_);
    EXPECT_EQ(closedDir.response.status, 403);
    EXPECT_EQ(closedDir.response.body, "403 Forbidden\n");
}

// A plain open of a FIFO for reading waits until someone opens it for writing. Nobody does here,
// so a server that opened it that way would hang this test instead of failing it.
TEST_F(DiskServer, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = (root_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto ctx = request("/static/pipe");
    statics::serveFile(ctx, fifo);
    EXPECT_EQ(ctx.response.status, 403);
}

TEST_F(DiskServer, DirectoryListing) {
    dir_.write("docs/a b&c.json", "{}");
    dir_.write("docs/index.css", "");
    dir_.write("docs/img/logo.png", "");
    dir_.write("docs/.hidden", "");
    // Listed as "link" without a slash although it leads to a directory: the entry's own kind
    // counts, not that of its target.
    fs::create_directory_symlink(root_ / "docs" / "img", root_ / "docs" / "link");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Must come after the last entry is made, because adding one changes the directory's
    // modification time, which is what Last-Modified and the 304 below are taken from.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "docs").c_str(), times, 0), 0);

    auto ctx = request("/static/docs/");
    statics::serveDirectory(ctx, (root_ / "docs").string(), log_);
    EXPECT_EQ(ctx.response.status, 200);
    EXPECT_EQ(ctx.response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(ctx.response.headers.get("Last-Modified"), kModifiedDate);
    EXPECT_EQ(ctx.response.body,
              "<pre>\n"
              "<a href=\".hidden\">.hidden</a>\n"
              "<a href=\"a%20b&c.json\">a b&amp;c.json</a>\n"
              "<a href=\"img/\">img/</a>\n"
              "<a href=\"index.css\">index.css</a>\n"
              "<a href=\"link\">link</a>\n"
              "</pre>\n");

    // The date equals the directory's own time, so the listing is not sent again and no type is
    // declared for the empty body.
    auto cached = request("/static/docs/", {{"If-Modified-Since", kModifiedDate}});
    statics::serveDirectory(cached, (root_ / "docs").string(), log_);
    EXPECT_EQ(cached.response.status, 304);
    EXPECT_TRUE(cached.response.body.empty());
    EXPECT_FALSE(cached.response.headers.has("Content-Type"));

    // The path leads back to docs itself and the directory passed in is the right one, yet it is
    // refused for the ".." alone.
    auto unclean = request("/static/docs/img/../");
    statics::serveDirectory(unclean, (root_ / "docs").string(), log_);
    EXPECT_EQ(unclean.response.status, 400);
    EXPECT_EQ(unclean.response.body, "invalid URL path\n");
}

}  // namespace
