/*
 * Runs a StaticServer against a real directory tree and checks the complete answer: status, header
 * fields, body and whether the request was taken at all. The fixture makes a temporary directory
 * the working directory, fills it with files of a fixed modification time and prepares the
 * settings; each test adjusts those and then constructs its server. Requests are built by hand and
 * passed to serve, which adds the cleaned path, and bodyOf reads the result back from whichever
 * form the response uses. Since the working directory belongs to the process, these tests cannot
 * run side by side in threads of one process.
 */
#include "statics/static_server.hpp"

#include "answer_field.hpp"
#include "base/html_escape.hpp"
#include "http/compress.hpp"
#include "http/path.hpp"
#include "log_capture.hpp"
#include "permission_bits.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The fixed time makes Last-Modified predictable. The constant and the date string below name the
// same second and must be changed together.
constexpr time_t kMtime = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT
const std::string kMtimeDate = "Sun, 09 Sep 2001 01:46:40 GMT";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kPlain = "text/plain; charset=utf-8";

// The alphabet repeats every 26 bytes, so a slice shows its offset: bytes 0 to 9 are "abcdefghij",
// and bytes 20 to 29 are "uvwxyzabcd".
std::string hundredBytes() {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(char('a' + i % 26));
    return s;
}

// Its length of 18 bytes is repeated as a Content-Length in the table below.
const std::string kIndex = "<html>index</html>";

// A working directory of its own with a documentation tree; restored afterwards.
class StaticServerTest : public testing::Test {
protected:
    // The old working directory has to be noted before the change, and the change has to come
    // before the writes, because write takes names relative to the working directory.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(root_);

        write("swagger/index.html", kIndex);
        write("swagger/app.js", hundredBytes());
        write("swagger/app.js.map", "{}");
        write("swagger/app.json", std::string(200, '{'));
        // This file and the next straddle the cache's size limit: 102400 bytes are still cached,
        // while one byte more is served from the file on disk.
        write("swagger/exact.js", std::string(102400, 'e'));
        write("swagger/big.js", std::string(102401, 'b'));
        write("swagger/large/index.html", std::string(102401, 'i'));
        // The name has a blank and an ampersand so that the listing must encode the link and
        // escape the visible text. This directory has no index.html, which is what makes a listing
        // appear.
        write("swagger/docs/a b&c.json", "{}");
        write("swagger/docs/index.css", "");
        write("swagger/docs/img/logo.png", "");
        write("swagger/docs/sub/x.txt", "x");
        // It lies outside the served directory, so an answer holding its text would show that a
        // path had climbed out of the prefix.
        write("secret.txt", "secret");

        settings_.WebConfig.StaticDir["/swagger"] = "swagger";
        settings_.WebConfig.DirectoryIndex = true;
    }

    void TearDown() override {
        // The process leaves the tree before dir_ is destroyed, so it does not stay in a directory
        // that is being removed.
        fs::current_path(previous_);
        // Tests may take away permissions, which would keep the tree from being deleted. The
        // iterator enters a directory when it advances, so granting the rights in the loop body
        // opens a closed directory just in time.
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            // Changing permissions follows a symbolic link, so a link is skipped to leave its
            // target alone.
            if (!e.is_symlink())
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }

    // Writes a file (relative to the working directory) with the fixed modification time.
    static void write(const std::string& name, const std::string& content, time_t mtime = kMtime) {
        // A bare file name has an empty parent path; "." takes its place because it names a
        // directory that exists.
        fs::create_directories(fs::path(name).parent_path().empty() ? "."
                                                                    : fs::path(name).parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. Were it still open, a later flush would overwrite the modification time set
        // next.
        std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
        // The entries are access time and modification time, in that order, with zero nanoseconds
        // so that the whole-second date is exact.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        // A fatal assertion leaves just this function; the calling test records the failure but
        // continues.
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }

    // Fills the request as a parser would, but leaves the path exactly as given. Tests can
    // therefore send paths with "..", backslashes or NUL bytes.
    static http::Context request(const std::string& path,
                                 const HeaderList& headers = {},
                                 const std::string& method = "GET",
                                 const std::string& query = "") {
        http::Context ctx;
        ctx.request.method = method;
        ctx.request.path = path;
        ctx.request.rawQuery = query;
        // The target gets its "?" together with a query, so a path without one is not changed into
        // a path with an empty query.
        ctx.request.target = query.empty() ? path : path + "?" + query;
        for (const auto& [n, v] : headers) ctx.request.headers.add(n, v);
        return ctx;
    }

    // As dispatch hands a request over: with its path cleaned.
    static bool serve(statics::StaticServer& server, http::Context& ctx) {
        // The server sees both forms: the raw path stays in the request while the cleaned one is
        // the argument. That is why "/swagger/../swagger/app.js" finds its file, yet the raw ".."
        // can still lead to a 400 for a large file or a listing.
        return server.serve(ctx, http::cleanRootedPath(ctx.request.path));
    }

    // What the answer's body holds, whichever form it takes.
    static std::string bodyOf(const http::Response& res) {
        // The forms are tried in the order file, shared bytes, own string. An answer with a file
        // is therefore judged by that file, even if another field is set too.
        if (res.file) {
            std::string out(res.fileLength, '\0');
            // Reading at an explicit offset leaves the descriptor's position alone, and fileOffset
            // makes the answer to a range yield just its slice. A short read fails the check.
            EXPECT_EQ(::pread(res.file->fd(), out.data(), out.size(), off_t(res.fileOffset)),
                      ssize_t(out.size()));
            return out;
        }
        // The slice is copied, not the whole shared body, because a range answer may point to a
        // part of the cached bytes.
        if (res.sharedBody) return std::string(res.sharedSlice);
        return res.body;
    }

    // Tells whether the response is still as constructed. sendBody has to be true because that is
    // its starting value.
    static bool untouched(const http::Context& ctx) {
        const http::Response& r = ctx.response;
        return r.status == 0 && !r.started && r.headers.fields().empty() && r.body.empty() &&
               !r.sharedBody && !r.file && r.sendBody;
    }

    fs::path previous_;
    TempDirectory dir_;
    // Members are initialised in order of declaration, so root_ must come after dir_, and
    // captured_ after the logger it is attached to.
    const fs::path root_ = dir_.path();
    settings::Settings settings_;
    logging::Logger log_;
    LogCapture& captured_ = LogCapture::into(log_);
};

// Expected fields are a selection: a field that is not listed goes unchecked. The body is given
// for HEAD as well, since the response holds it and marks it as not to be sent.
struct ServeCase {
    std::string name;
    std::string method;
    std::string path;
    std::string query;
    HeaderList headers;
    int status;  // 0: declined
    std::string body;
    HeaderList want;  // an empty value: the header is absent
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StaticServe : public StaticServerTest, public testing::WithParamInterface<ServeCase> {};

TEST_P(StaticServe, Answers) {
    const ServeCase& c = GetParam();
    statics::StaticServer server(settings_, log_);
    http::Context ctx = request(c.path, c.headers, c.method, c.query);
    const bool answered = serve(server, ctx);
    // A declined request must leave no trace in the response, so that whatever answers it next
    // starts from an empty one.
    if (c.status == 0) {
        EXPECT_FALSE(answered);
        EXPECT_TRUE(untouched(ctx));
        return;
    }
    // This is fatal because the checks below would otherwise describe a response that was not
    // filled in.
    ASSERT_TRUE(answered);
    EXPECT_EQ(ctx.response.statusOrOk(), c.status);
    // HEAD has the same body and length as GET; this flag alone keeps the bytes from being sent.
    EXPECT_EQ(ctx.response.sendBody, c.method != "HEAD");
    EXPECT_EQ(bodyOf(ctx.response), c.body);
    for (const auto& [n, v] : c.want) {
        EXPECT_EQ(answerField(ctx.response, n), v) << n;
        // An absent field also reads as an empty value, so presence is checked separately. An
        // empty expectation thus means absent and not merely blank.
        EXPECT_EQ(hasAnswerField(ctx.response, n), !v.empty()) << n;
    }
}

// Entries are sorted by name and directories end in a slash. In the link the blank becomes %20 and
// the ampersand stays, while the visible text has the ampersand HTML-escaped.
const std::string kListing =
    "<pre>\n"
    "<a href=\"a%20b&c.json\">a b&amp;c.json</a>\n"
    "<a href=\"img/\">img/</a>\n"
    "<a href=\"index.css\">index.css</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "</pre>\n";

// A directory without its slash redirects with 302, and a large index.html asked for by name
// redirects with 301 to "./". Cleaning comes before prefix matching: "/swagger/../secret.txt"
// becomes "/secret.txt", which lies under no prefix and is declined. A raw ".." is tolerated for a
// small cached file but gives 400 for a large file or a listing. A 304 keeps Last-Modified and
// drops the type and length. The last row needs the s suffix, or its path would end at the NUL and
// name a real file.
INSTANTIATE_TEST_SUITE_P(
    Table,
    StaticServe,
    testing::Values(
        ServeCase{"redirect",
                  "GET",
                  "/swagger",
                  "",
                  {},
                  302,
                  "<a href=\"/swagger/\">Found</a>.\n\n",
                  {{"Location", "/swagger/"}, {"Content-Type", kHtml}}},
        ServeCase{"redirect_keeps_query",
                  "GET",
                  "/swagger",
                  "a=1",
                  {},
                  302,
                  "<a href=\"/swagger/?a=1\">Found</a>.\n\n",
                  {{"Location", "/swagger/?a=1"}}},
        ServeCase{"redirect_head",
                  "HEAD",
                  "/swagger",
                  "",
                  {},
                  302,
                  "<a href=\"/swagger/\">Found</a>.\n\n",
                  {{"Location", "/swagger/"}, {"Content-Type", kHtml}}},
        ServeCase{"redirect_cleans_target",
                  "GET",
                  "/swagger//docs/./sub",
                  "",
                  {},
                  302,
                  "<a href=\"/swagger/docs/sub/\">Found</a>.\n\n",
                  {{"Location", "/swagger/docs/sub/"}}},
        ServeCase{"redirect_escapes_body",
                  "GET",
                  "/swagger/docs",
                  "q=<'&\">",
                  {},
                  302,
                  "<a href=\"/swagger/docs/?q=&lt;&#39;&amp;&#34;&gt;\">Found</a>.\n\n",
                  {{"Location", "/swagger/docs/?q=<'&\">"}}},
        ServeCase{"index_html",
                  "GET",
                  "/swagger/",
                  "",
                  {},
                  200,
                  kIndex,
                  {{"Content-Type", kHtml},
                   {"Accept-Ranges", "bytes"},
                   {"Last-Modified", kMtimeDate},
                   {"Content-Length", "18"}}},
        ServeCase{
            "listing", "GET", "/swagger/docs/", "", {}, 200, kListing, {{"Content-Type", kHtml}}},
        ServeCase{"listing_head",
                  "HEAD",
                  "/swagger/docs/",
                  "",
                  {},
                  200,
                  kListing,
                  {{"Content-Type", kHtml}}},
        ServeCase{"file",
                  "GET",
                  "/swagger/app.js",
                  "",
                  {},
                  200,
                  hundredBytes(),
                  {{"Content-Type", "application/javascript"}, {"Content-Length", "100"}}},
        ServeCase{"map_type",
                  "GET",
                  "/swagger/app.js.map",
                  "",
                  {},
                  200,
                  "{}",
                  {{"Content-Type", "application/x-navimap"}}},
        ServeCase{
            "file_trailing_slash", "GET", "/swagger/app.js/", "", {}, 200, hundredBytes(), {}},
        ServeCase{"unnormalised_small",
                  "GET",
                  "/swagger/../swagger/app.js",
                  "",
                  {},
                  200,
                  hundredBytes(),
                  {}},
        ServeCase{"unnormalised_large",
                  "GET",
                  "/swagger/../swagger/big.js",
                  "",
                  {},
                  400,
                  "invalid URL path\n",
                  {{"Content-Type", kPlain}, {"X-Content-Type-Options", "nosniff"}}},
        ServeCase{"unnormalised_listing",
                  "GET",
                  "/swagger/docs/sub/../",
                  "",
                  {},
                  400,
                  "invalid URL path\n",
                  {}},
        ServeCase{"exact_limit_cached",
                  "GET",
                  "/swagger/exact.js",
                  "",
                  {},
                  200,
                  std::string(102400, 'e'),
                  {{"Content-Length", "102400"}}},
        ServeCase{"over_limit_from_disk",
                  "GET",
                  "/swagger/big.js",
                  "",
                  {},
                  200,
                  std::string(102401, 'b'),
                  {{"Content-Length", "102401"}, {"Accept-Ranges", "bytes"}}},
        ServeCase{"large_index_by_name",
                  "GET",
                  "/swagger/large/index.html",
                  "",
                  {},
                  301,
                  "",
                  {{"Location", "./"}}},
        ServeCase{"large_index_by_directory",
                  "GET",
                  "/swagger/large/",
                  "",
                  {},
                  200,
                  std::string(102401, 'i'),
                  {{"Content-Type", kHtml}}},
        ServeCase{"not_modified",
                  "GET",
                  "/swagger/app.js",
                  "",
                  {{"If-Modified-Since", kMtimeDate}},
                  304,
                  "",
                  {{"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", kMtimeDate}}},
        ServeCase{"range_first_ten",
                  "GET",
                  "/swagger/app.js",
                  "",
                  {{"Range", "bytes=0-9"}},
                  206,
                  "abcdefghij",
                  {{"Content-Range", "bytes 0-9/100"}, {"Content-Length", "10"}}},
        ServeCase{"range_outside",
                  "GET",
                  "/swagger/app.js",
                  "",
                  {{"Range", "bytes=200-300"}},
                  416,
                  "invalid range: failed to overlap\n",
                  {{"Content-Range", "bytes */100"}, {"Content-Length", "33"}}},
        ServeCase{"gzip_off_by_default",
                  "GET",
                  "/swagger/app.js",
                  "",
                  {{"Accept-Encoding", "gzip"}},
                  200,
                  hundredBytes(),
                  {{"Content-Encoding", ""}}},
        ServeCase{"missing_declines", "GET", "/swagger/missing.json", "", {}, 0, "", {}},
        ServeCase{"post_declines", "POST", "/swagger/index.html", "", {}, 0, "", {}},
        ServeCase{"letter_case_declines", "GET", "/Swagger/index.html", "", {}, 0, "", {}},
        ServeCase{"other_prefix_declines", "GET", "/x/swagger/index.html", "", {}, 0, "", {}},
        ServeCase{"prefix_needs_slash", "GET", "/swaggerx/index.html", "", {}, 0, "", {}},
        ServeCase{"default_static_missing_declines", "GET", "/static/a.txt", "", {}, 0, "", {}},
        ServeCase{"favicon_missing_declines", "GET", "/favicon.ico", "", {}, 0, "", {}},
        ServeCase{"traversal_dot_dot", "GET", "/swagger/../secret.txt", "", {}, 0, "", {}},
        ServeCase{
            "traversal_decoded_dots", "GET", "/swagger/../../../secret.txt", "", {}, 0, "", {}},
        ServeCase{"traversal_backslash", "GET", "/swagger/..\\secret.txt", "", {}, 0, "", {}},
        ServeCase{"traversal_backslash_deep", "GET", "/swagger\\..\\secret.txt", "", {}, 0, "", {}},
        ServeCase{"nul_byte_declines", "GET", "/swagger/app.js\0.png"s, "", {}, 0, "", {}}),
    [](const auto& info) { return info.param.name; });

// The directory is the name as it exists on disk, unencoded, while the location is what the client
// must receive.
struct RedirectCase {
    std::string name, directory, query;
    std::string location;  // the body's link is the same, HTML-escaped
};

// GoogleTest finds this by argument-dependent lookup and uses it in messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectoryRedirects : public StaticServerTest,
                           public testing::WithParamInterface<RedirectCase> {};

// The Location path is the decoded name percent-encoded again, so following it reaches the
// directory: no "?" or "#" cuts it short, no blank, quote or line break goes out raw.
TEST_P(DirectoryRedirects, LeadBackToTheDirectory) {
    const RedirectCase& c = GetParam();
    // Created before the server is asked, relative to the fixture's working directory. The name is
    // used unencoded and may hold a line break.
    fs::create_directories("swagger/" + c.directory);
    statics::StaticServer server(settings_, log_);
    auto ctx = request("/swagger/" + c.directory, {}, "GET", c.query);
    ASSERT_TRUE(serve(server, ctx));
    // The status is read directly because a redirect must set it explicitly; without it there is
    // no Location to follow.
    ASSERT_EQ(ctx.response.status, 302);
    const std::string location(answerField(ctx.response, "Location"));
    EXPECT_EQ(location, c.location);
    std::string href;
    // The link in the body is derived from the Location actually sent, so the two cannot drift
    // apart unnoticed.
    base::appendHtmlEscaped(href, location);
    EXPECT_EQ(ctx.response.body, "<a href=\"" + href + "\">Found</a>.\n\n");

    // A "?" within the name is sent as %3F, so the first raw one starts the query. For
    // "/swagger/q%3Fdir/?x=<1>" the part kept is "/swagger/q%3Fdir/", which decodes to
    // "/swagger/q?dir/". With no query, find returns npos and the whole string is kept.
    const auto decoded = http::percentDecodePath(location.substr(0, location.find('?')));
    // Decoding can fail and yield nothing, so this is settled before the value is dereferenced.
    ASSERT_TRUE(decoded);
    auto followed = request(*decoded);
    ASSERT_TRUE(serve(server, followed));
    // The slash is now there, so the second request has to end in a page and not in another
    // redirect.
    EXPECT_EQ(followed.response.statusOrOk(), 200);
    EXPECT_EQ(answerField(followed.response, "Content-Type"), kHtml);
}

// Path and query follow different rules. In the path, characters that would end it or break the
// header are encoded with upper-case digits, as in %C3%A9, while characters legal in a path stay.
// The query is passed on as it came, "<1>" included, except that bytes such as 0x01 and 0xff are
// encoded with lower-case digits.
INSTANTIATE_TEST_SUITE_P(
    Table,
    DirectoryRedirects,
    testing::Values(
        RedirectCase{"question_mark", "q?dir", "", "/swagger/q%3Fdir/"},
        RedirectCase{"question_mark_and_query", "q?dir", "x=<1>", "/swagger/q%3Fdir/?x=<1>"},
        RedirectCase{"hash", "a#b", "", "/swagger/a%23b/"},
        RedirectCase{"blank_quote_angles", "a \"<b>", "", "/swagger/a%20%22%3Cb%3E/"},
        RedirectCase{"percent", "100%", "", "/swagger/100%25/"},
        RedirectCase{"utf8", "caf\xc3\xa9", "", "/swagger/caf%C3%A9/"},
        RedirectCase{
            "line_break", "a\r\nSet-Cookie: x=1", "", "/swagger/a%0D%0ASet-Cookie:%20x=1/"},
        RedirectCase{"path_characters_kept",
                     "a-b_c.d~e$f&g+h,i:j;k=l@m",
                     "",
                     "/swagger/a-b_c.d~e$f&g+h,i:j;k=l@m/"},
        RedirectCase{"query_control_bytes_escaped", "sub", "a=\x01\xff", "/swagger/sub/?a=%01%ff"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StaticServerTest, SmallFilesComeFromTheCacheLargeOnesFromTheOpenFile) {
    statics::StaticServer server(settings_, log_);
    auto exact = request("/swagger/exact.js");
    ASSERT_TRUE(serve(server, exact));
    // A cached entry this large is sent from its memory copy, never from the file on disk.
    ASSERT_TRUE(exact.response.file);
    // On Linux this link names what a descriptor refers to, and an anonymous memory file appears
    // with a "/memfd:" prefix. Searching backwards from position 0 can match just at the start, so
    // a result of 0 means the prefix is there.
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(exact.response.file->fd()))
                  .string()
                  .rfind("/memfd:kelvra-file-cache", 0),
              0u);
    EXPECT_EQ(exact.response.fileLength, 102400u);

    auto big = request("/swagger/big.js");
    ASSERT_TRUE(serve(server, big));
    EXPECT_TRUE(big.response.file);
    // One byte over the limit is enough to bypass the cache.
    EXPECT_EQ(big.response.fileLength, 102401u);
    // Just the first file was loaded: the large one left the counter as it was.
    EXPECT_EQ(server.cache().loads(), 1u);
}

// The last member says whether the next request should deliver the new content or still the cached
// bytes.
struct RewriteCase {
    std::string name, content;
    time_t mtime;
    bool seen;
};

class StaticRewrite : public StaticServerTest, public testing::WithParamInterface<RewriteCase> {};

TEST_P(StaticRewrite, NextRequestSeesTheChange) {
    statics::StaticServer server(settings_, log_);
    // The first request puts the file in the cache; without it the second would read the new
    // content in any case and prove nothing.
    auto first = request("/swagger/app.js");
    ASSERT_TRUE(serve(server, first));
    // The file is rewritten under a live server, with size and time chosen by the case.
    write("swagger/app.js", GetParam().content, GetParam().mtime);
    auto second = request("/swagger/app.js");
    ASSERT_TRUE(serve(server, second));
    EXPECT_EQ(bodyOf(second.response), GetParam().seen ? GetParam().content : hundredBytes());
}

// A cached entry counts as current while size and modification time both match. "short" differs in
// size and the N row in time, so each is noticed. The S row matches in both, with 100 bytes and
// the same second, so the old bytes are still served.
INSTANTIATE_TEST_SUITE_P(
    Table,
    StaticRewrite,
    testing::Values(RewriteCase{"new_size", "short", kMtime, true},
                    RewriteCase{"new_mtime", std::string(100, 'N'), kMtime + 1, true},
                    RewriteCase{"same_size_and_mtime", std::string(100, 'S'), kMtime, false}),
    [](const auto& info) { return info.param.name; });

// The names are compared as a complete list, so an extra, missing, repeated or reordered field
// fails the case.
struct RewrittenFieldsCase {
    std::string name;
    HeaderList headers;
    std::vector<std::string> wantNames;  // the answer's fields, in order
};

void PrintTo(const RewrittenFieldsCase& c, std::ostream* os) {
    *os << c.name;
}

class StaticRewrittenFields : public StaticServerTest,
                              public testing::WithParamInterface<RewrittenFieldsCase> {};

// The fields rendered with a cached entry are rendered anew for the rewritten file: its time,
// and its type sniffed from the new bytes.
TEST_P(StaticRewrittenFields, AreThoseOfTheFileNow) {
    const RewrittenFieldsCase& c = GetParam();
    write("swagger/page.tmpl", "<!DOCTYPE html><p>hi</p>");
    // Settings are completed before the server is constructed, here and in the other tests.
    settings_.EnableGzip = true;
    // The extension has no known type, so Content-Type has to come from the bytes. Listing it for
    // gzip lets the second case take the compressed route.
    settings_.WebConfig.StaticExtensionsToGzip = {".tmpl"};
    statics::StaticServer server(settings_, log_);
    auto first = request("/swagger/page.tmpl", c.headers);
    ASSERT_TRUE(serve(server, first));
    EXPECT_EQ(answerField(first.response, "Last-Modified"), kMtimeDate);
    EXPECT_EQ(answerField(first.response, "Content-Type"), kHtml);

    write("swagger/page.tmpl", std::string("\x00\x01\x02binary", 9), kMtime + 3600);
    auto second = request("/swagger/page.tmpl", c.headers);
    ASSERT_TRUE(serve(server, second));
    // The rewrite moved the time by 3600 seconds, so the header must be exactly one hour later
    // than the first one.
    EXPECT_EQ(answerField(second.response, "Last-Modified"), "Sun, 09 Sep 2001 02:46:40 GMT");
    EXPECT_EQ(answerField(second.response, "Content-Type"), "application/octet-stream");
    std::vector<std::string> names;
    // A response keeps its fields in two places: those added one by one, and those rendered in
    // advance with the cached entry. Both are collected, in this order, to obtain the full list.
    for (const auto& f : second.response.headers.fields()) names.push_back(f.name);
    second.response.forEachRenderedField(
        [&](std::string_view name, std::string_view) { names.emplace_back(name); });
    EXPECT_EQ(names, c.wantNames);
    // One load for the original and one for the rewritten file: the change costs a single new
    // read.
    EXPECT_EQ(server.cache().loads(), 2u);
}

// Compression adds one field, Content-Encoding, and leaves the others and their order alone. Vary
// is there in both cases because the plain answer could have been compressed too.
INSTANTIATE_TEST_SUITE_P(Table,
                         StaticRewrittenFields,
                         testing::Values(RewrittenFieldsCase{"plain",
                                                             {},
                                                             {"Vary",
                                                              "Last-Modified",
                                                              "Content-Type",
                                                              "Accept-Ranges",
                                                              "Content-Length"}},
                                         RewrittenFieldsCase{"gzip",
                                                             {{"Accept-Encoding", "gzip"}},
                                                             {"Vary",
                                                              "Content-Encoding",
                                                              "Last-Modified",
                                                              "Content-Type",
                                                              "Accept-Ranges",
                                                              "Content-Length"}}),
                         [](const auto& info) { return info.param.name; });

// The case says separately whether this answer is compressed and whether it varies, since an
// uncompressed answer may still need Vary.
struct GzipCase {
    std::string name, method, path;
    HeaderList headers;
    std::string encoding;  // empty: sent as is
    bool vary;             // Vary: Accept-Encoding, for an answer that could be compressed
};

void PrintTo(const GzipCase& c, std::ostream* os) {
    *os << c.name;
}

class StaticGzip : public StaticServerTest, public testing::WithParamInterface<GzipCase> {};

TEST_P(StaticGzip, CompressesListedExtensionsForGet) {
    const GzipCase& c = GetParam();
    // The extra file has its extension in upper case, to show that the gzip list is matched
    // without regard to case.
    write("swagger/upper.JS", hundredBytes());
    // The list of extensions is left at its default, which covers .js but not .json, as the cases
    // below rely on.
    settings_.EnableGzip = true;
    statics::StaticServer server(settings_, log_);
    auto ctx = request(c.path, c.headers, c.method);
    ASSERT_TRUE(serve(server, ctx));
    EXPECT_EQ(ctx.response.statusOrOk(), 200);
    EXPECT_EQ(answerField(ctx.response, "Content-Encoding"), c.encoding);
    EXPECT_EQ(answerField(ctx.response, "Vary"), c.vary ? "Accept-Encoding" : "");
    const std::string body = bodyOf(ctx.response);
    // Compressed or not, the head gives the length of the bytes sent.
    EXPECT_EQ(answerField(ctx.response, "Content-Length"), std::to_string(body.size()));
    // Without an encoding the remaining checks have nothing to look at.
    if (c.encoding.empty()) return;
    EXPECT_EQ(answerField(ctx.response, "Content-Type"), "application/javascript");
    if (c.encoding == "gzip") {
        // Comparing with a fresh compression at level 9 fixes the exact bytes, not just that they
        // can be unpacked.
        EXPECT_EQ(body, http::compress(hundredBytes(), http::Encoding::gzip, 9));
        bool tooLarge = false;
        // The second argument caps the unpacked size and the flag reports when it is exceeded; the
        // 100 original bytes stay well below 1000.
        EXPECT_EQ(http::gunzip(body, 1000, tooLarge), hundredBytes());
    } else {
        EXPECT_EQ(body, http::compress(hundredBytes(), http::Encoding::deflate, 9));
    }
}

// Vary goes with answers for which compression was possible: a GET for a listed extension within
// the cache limit. So HEAD, the .json file and the large file carry none, while a client that
// accepts no encoding still gets it. "identity, gzip" is answered uncompressed, as the first
// acceptable name wins.
INSTANTIATE_TEST_SUITE_P(
    Table,
    StaticGzip,
    testing::Values(
        GzipCase{"gzip", "GET", "/swagger/app.js", {{"Accept-Encoding", "gzip"}}, "gzip", true},
        GzipCase{
            "deflate", "GET", "/swagger/app.js", {{"Accept-Encoding", "deflate"}}, "deflate", true},
        GzipCase{"extension_any_case",
                 "GET",
                 "/swagger/upper.JS",
                 {{"Accept-Encoding", "gzip"}},
                 "gzip",
                 true},
        GzipCase{"head_uncompressed",
                 "HEAD",
                 "/swagger/app.js",
                 {{"Accept-Encoding", "gzip"}},
                 "",
                 false},
        // A cache in front must not hand the compressed copy to a client that sent none.
        GzipCase{"no_accept_encoding", "GET", "/swagger/app.js", {}, "", true},
        GzipCase{"identity_first",
                 "GET",
                 "/swagger/app.js",
                 {{"Accept-Encoding", "identity, gzip"}},
                 "",
                 true},
        GzipCase{"json_not_listed",
                 "GET",
                 "/swagger/app.json",
                 {{"Accept-Encoding", "gzip"}},
                 "",
                 false},
        GzipCase{"large_never_compressed",
                 "GET",
                 "/swagger/big.js",
                 {{"Accept-Encoding", "gzip"}},
                 "",
                 false}),
    [](const auto& info) { return info.param.name; });

// The range is given without its unit, which the test puts in front.
struct CompressibleRangeCase {
    std::string name, range;
    std::string wantBody;  // what the parts or the single range hold
};

void PrintTo(const CompressibleRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressibleRanges : public StaticServerTest,
                           public testing::WithParamInterface<CompressibleRangeCase> {};

// Ranges of a compressed stream decode to nothing a client can use: a request with a Range
// header is answered from the file as it is.
TEST_P(CompressibleRanges, ComeFromTheUncompressedFile) {
    settings_.EnableGzip = true;
    statics::StaticServer server(settings_, log_);
    // Both headers are sent together, since it is their combination that has to switch compression
    // off.
    auto ctx = request("/swagger/app.js",
                       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=" + GetParam().range}});
    ASSERT_TRUE(serve(server, ctx));
    EXPECT_EQ(ctx.response.status, 206);
    EXPECT_FALSE(hasAnswerField(ctx.response, "Content-Encoding"));
    // The field stays although this answer is uncompressed, because the same address without a
    // Range header may be compressed.
    EXPECT_EQ(answerField(ctx.response, "Vary"), "Accept-Encoding");
    const std::string body = bodyOf(ctx.response);
    // A substring is searched for because an answer with several ranges wraps each part in
    // boundary lines and part headers.
    EXPECT_NE(body.find(GetParam().wantBody), std::string::npos) << body;
    EXPECT_EQ(answerField(ctx.response, "Content-Length"), std::to_string(body.size()));
}

// The second case looks for the last part with its own header, so it proves that later parts are
// written and labelled. Byte 20 is "u", and the alphabet starts again after byte 25.
INSTANTIATE_TEST_SUITE_P(Table,
                         CompressibleRanges,
                         testing::Values(CompressibleRangeCase{"one", "0-9", "abcdefghij"},
                                         CompressibleRangeCase{
                                             "several",
                                             "0-9,20-29",
                                             "Content-Range: bytes 20-29/100\r\n\r\nuvwxyzabcd"}),
                         [](const auto& info) { return info.param.name; });

// The type must be taken from the original bytes. Sniffed after compression, the content would
// begin with the gzip signature and be labelled as an archive instead of a page.
TEST_F(StaticServerTest, CompressedFileOfUnknownTypeIsSniffedBeforeCompression) {
    write("swagger/page.tmpl", "<!DOCTYPE html><p>hi</p>");
    settings_.EnableGzip = true;
    settings_.WebConfig.StaticExtensionsToGzip = {".tmpl"};
    statics::StaticServer server(settings_, log_);
    auto ctx = request("/swagger/page.tmpl", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(serve(server, ctx));
    EXPECT_EQ(answerField(ctx.response, "Content-Encoding"), "gzip");
    EXPECT_EQ(answerField(ctx.response, "Content-Type"), kHtml);
}

TEST_F(StaticServerTest, NotModifiedAfterAnEarlierAnswer) {
    statics::StaticServer server(settings_, log_);
    auto first = request("/swagger/app.js");
    ASSERT_TRUE(serve(server, first));
    // The date is copied out of the first answer and sent back unchanged, as a browser would do,
    // so formatting and parsing must agree.
    const std::string lastModified(answerField(first.response, "Last-Modified"));
    auto again = request("/swagger/app.js", {{"If-Modified-Since", lastModified}});
    ASSERT_TRUE(serve(server, again));
    // The first request left the file in the cache, so this covers a 304 given from a cached
    // entry, which must leave out the fields that describe a body.
    EXPECT_EQ(again.response.status, 304);
    EXPECT_FALSE(hasAnswerField(again.response, "Content-Type"));
    EXPECT_FALSE(hasAnswerField(again.response, "Content-Length"));
}

// An empty body marks a path that must be declined, so no case can expect an empty file.
struct DirectorySpelling {
    std::string name;
    std::string directory;  // as the settings give it; "<root>" stands for the absolute root
    std::string path;
    std::string body;  // empty: declined
};

void PrintTo(const DirectorySpelling& c, std::ostream* os) {
    *os << c.name;
}

class StaticDirectorySpelling : public StaticServerTest,
                                public testing::WithParamInterface<DirectorySpelling> {};

// However the settings spell a directory, a path under its prefix names the same file, and one
// that climbs out of it names none.
TEST_P(StaticDirectorySpelling, NamesTheSameFiles) {
    const DirectorySpelling& c = GetParam();
    std::string directory = c.directory;
    // The absolute root is known just at run time, so the table carries a placeholder; 6 is its
    // length.
    if (directory.starts_with("<root>")) directory.replace(0, 6, root_.string());
    // The assignment replaces the whole map, so the fixture's /swagger prefix is gone and cannot
    // answer in place of /docs.
    settings_.WebConfig.StaticDir = {{"/docs", directory}};
    statics::StaticServer server(settings_, log_);
    auto ctx = request(c.path);
    const bool answered = serve(server, ctx);
    EXPECT_EQ(answered, !c.body.empty());
    if (answered) EXPECT_EQ(bodyOf(ctx.response), c.body);
}

// "secret/../swagger" names a directory "secret" that does not exist, so the spelling has to be
// simplified as text; the system would fail to resolve it. An empty string and "." both stand for
// the working directory. The last path cleans to "/secret.txt", which is outside the prefix.
INSTANTIATE_TEST_SUITE_P(
    Table,
    StaticDirectorySpelling,
    testing::Values(
        DirectorySpelling{"plain", "swagger", "/docs/app.js", hundredBytes()},
        DirectorySpelling{"dot_slash_trailing", "./swagger/", "/docs/app.js", hundredBytes()},
        DirectorySpelling{"doubled_slashes", "swagger//docs//", "/docs/sub/x.txt", "x"},
        DirectorySpelling{"dot_dot_inside", "secret/../swagger", "/docs/app.js", hundredBytes()},
        DirectorySpelling{"working_directory", "", "/docs/secret.txt", "secret"},
        DirectorySpelling{"working_directory_dot", ".", "/docs/swagger/app.js", hundredBytes()},
        DirectorySpelling{"absolute", "<root>/swagger/", "/docs/app.js", hundredBytes()},
        DirectorySpelling{"index_of_the_prefix", "./swagger", "/docs/", kIndex},
        DirectorySpelling{"no_climbing_out", "swagger", "/docs/../secret.txt", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(StaticServerTest, FaviconFromTheWorkingDirectoryFirst) {
    write("swagger/favicon.ico", "from swagger");
    statics::StaticServer server(settings_, log_);
    // No favicon.ico lies in the working directory yet, so the lookup moves on to the configured
    // static directory.
    auto fromDir = request("/favicon.ico");
    ASSERT_TRUE(serve(server, fromDir));
    EXPECT_EQ(bodyOf(fromDir.response), "from swagger");

    write("favicon.ico", "from working directory");
    write("robots.txt", "User-agent: *");
    // A new server starts without anything the first one may have kept from its request.
    statics::StaticServer fresh(settings_, log_);
    // The doubled slash is gone after cleaning, so this must behave just like "/favicon.ico".
    auto fromCwd = request("//favicon.ico");
    ASSERT_TRUE(serve(fresh, fromCwd));
    EXPECT_EQ(bodyOf(fromCwd.response), "from working directory");
    EXPECT_EQ(answerField(fromCwd.response, "Content-Type"), "image/x-icon");

    // This name is also served straight from the working directory, although no configured prefix
    // covers it.
    auto robots = request("/robots.txt");
    ASSERT_TRUE(serve(fresh, robots));
    EXPECT_EQ(bodyOf(robots.response), "User-agent: *");
}

TEST_F(StaticServerTest, RootPrefixStaysInsideItsDirectory) {
    settings_.WebConfig.StaticDir = {{"/", "swagger"}};
    statics::StaticServer server(settings_, log_);
    auto inside = request("/app.js");
    ASSERT_TRUE(serve(server, inside));
    EXPECT_EQ(bodyOf(inside.response), hundredBytes());
    // With "/" as prefix each of these still matches after cleaning. "/../secret.txt" becomes
    // "/secret.txt" and is looked up as swagger/secret.txt, which does not exist, so it is
    // declined.
    for (const char* path : {"/../secret.txt", "/../../secret.txt", "/docs/../../secret.txt"}) {
        auto ctx = request(path);
        EXPECT_FALSE(serve(server, ctx)) << path;
    }
}

TEST_F(StaticServerTest, EmptyDirectoryMeansTheWorkingDirectory) {
    settings_.WebConfig.StaticDir = {{"/files", ""}};
    statics::StaticServer server(settings_, log_);
    auto ctx = request("/files/secret.txt");
    ASSERT_TRUE(serve(server, ctx));
    EXPECT_EQ(bodyOf(ctx.response), "secret");
    // The rest of the path must stay relative. Joined carelessly, an empty directory and
    // "/etc/passwd" would form an absolute path; here it means etc/passwd below the working
    // directory, which is missing.
    auto absolute = request("/files/etc/passwd");
    EXPECT_FALSE(serve(server, absolute));
}

TEST_F(StaticServerTest, SpecialFilesAreRefusedUnopened) {
    // Opening a FIFO for reading normally blocks until a writer appears. The server therefore has
    // to decide by file type first, or this test would hang. It answers with 403 and does not
    // decline.
    ASSERT_EQ(::mkfifo("swagger/pipe", 0644), 0);
    statics::StaticServer server(settings_, log_);
    auto ctx = request("/swagger/pipe");
    ASSERT_TRUE(serve(server, ctx));
    EXPECT_EQ(ctx.response.status, 403);
    EXPECT_EQ(ctx.response.body, "403 Forbidden\n");
}

TEST_F(StaticServerTest, UnreadableEntriesInPlainText) {
    write("swagger/locked.js", "small");
    write("swagger/locked-big.js", std::string(102401, 'l'));
    fs::create_directories("swagger/closed");
    // Permissions are removed after the writes, since the files could not be filled afterwards.
    // TearDown gives them back.
    fs::permissions("swagger/locked.js", fs::perms::none);
    fs::permissions("swagger/locked-big.js", fs::perms::none);
    fs::permissions("swagger/closed", fs::perms::none);
    // The log line expected below depends on this mode; the next test covers the same file without
    // it.
    settings_.RunMode = "dev";
    statics::StaticServer server(settings_, log_);
    PermissionBitsApply bits;
    // A privileged user can open the file in spite of its mode, and then no answer below could be
    // expected. A trial open settles that, and the test is skipped.
    if (int fd = ::open("swagger/locked.js", O_RDONLY); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "permission bits do not apply here";
    }

    auto small = request("/swagger/locked.js");
    ASSERT_TRUE(serve(server, small));
    // The small file fails while it is read into the cache, which ends in a 404, unlike the 403 of
    // the large file below.
    EXPECT_EQ(small.response.status, 404);
    EXPECT_EQ(small.response.body, "404 page not found\n");
    const auto lines = captured_.lines();
    // The count is fatal because the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].plain.message,
              "Can't compress the file: swagger/locked.js Permission denied")
        << lines[0].plain.afterTime;

    auto large = request("/swagger/locked-big.js");
    ASSERT_TRUE(serve(server, large));
    // Too large for the cache, this file is opened directly, and the refusal shows as 403.
    EXPECT_EQ(large.response.status, 403);
    EXPECT_EQ(large.response.body, "403 Forbidden\n");

    auto closed = request("/swagger/closed/");
    ASSERT_TRUE(serve(server, closed));
    EXPECT_EQ(closed.response.status, 403);
    // Still one line: neither the large file nor the closed directory added to the log.
    EXPECT_EQ(captured_.lines().size(), 1u);
}

TEST_F(StaticServerTest, UnreadableSmallFileLogsNothingOutsideDevMode) {
    write("swagger/locked.js", "small");
    fs::permissions("swagger/locked.js", fs::perms::none);
    statics::StaticServer server(settings_, log_);
    PermissionBitsApply bits;
    if (int fd = ::open("swagger/locked.js", O_RDONLY); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "permission bits do not apply here";
    }
    auto small = request("/swagger/locked.js");
    ASSERT_TRUE(serve(server, small));
    EXPECT_EQ(small.response.status, 404);
    // The answer is the same 404 as in dev mode; the missing log line is the difference.
    EXPECT_TRUE(captured_.lines().empty());
}

TEST_F(StaticServerTest, ConcurrentRequestsForANewFileReadItOnce) {
    // 90000 bytes stay below the cache limit, so the file takes the cached route, yet it is large
    // enough for reading and compressing to take a moment.
    write("swagger/new.js", std::string(90000, 'n'));
    settings_.EnableGzip = true;
    statics::StaticServer server(settings_, log_);
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so each thread writes to its own
    // element and needs no lock.
    std::vector<int> statuses(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            auto ctx = request("/swagger/new.js", {{"Accept-Encoding", "gzip"}});
            // No thread passes before all 16 have arrived, so the requests meet while the file is
            // not yet in the cache.
            start.arrive_and_wait();
            serve(server, ctx);
            statuses[size_t(t)] = ctx.response.statusOrOk();
        });
    }
    // Joining comes before the checks, so the statuses are completely written when they are read.
    for (auto& t : threads) t.join();
    // One load for 16 requests: those that came during the read shared its result and did not
    // start their own.
    EXPECT_EQ(server.cache().loads(), 1u);
    for (int s : statuses) EXPECT_EQ(s, 200);
}

}  // namespace
