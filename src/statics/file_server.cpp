/*
 * Turns files and directories on disk, or bytes already in memory, into HTTP answers. `serveFile`
 * opens a path and hands the descriptor to `serveContent`, which checks the preconditions, settles
 * the type, plans the ranges and attaches the body, in that order. `serveDirectory` builds an HTML
 * listing instead and handles If-Modified-Since itself. Content comes as shared bytes, as a shared
 * descriptor or as both, and the region helpers hide the difference. Most refusals end in
 * `answerPlainText`, which overwrites the type and length headers set so far.
 */
#include "statics/file_server.hpp"

#include "base/html_escape.hpp"
#include "base/unique_fd.hpp"
#include "statics/file_cache.hpp"
#include "statics/mime.hpp"
#include "statics/sniff.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace statics {

namespace {

// The most bytes taken from the start of a file to tell its type when its name does not.
constexpr size_t kSniffLength = 512;

// Several ranges of a file on disk are copied into one multipart body. Past this many bytes
// the Range header is ignored and the whole file is streamed instead.
constexpr uint64_t kMaxMultipartFromDisk = uint64_t(8) << 20;

// HEAD runs through the same code as GET and so gets the same headers; the handlers only turn
// `sendBody` off.
bool isHead(const http::Context& ctx) {
    return ctx.request.method == "HEAD";
}

// A 304 has no body, so the headers describing one go. A Last-Modified set earlier stays.
void answerNotModified(http::Response& res) {
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Length");
    res.headers.erase("Content-Encoding");
    res.writeHeader(304);
}

// ENOTDIR covers a plain file used as a directory, either inside the path or through the
// O_DIRECTORY open in `serveDirectory`. Other errors, such as running out of descriptors, give
// 500.
void answerOpenError(http::Response& res, int err) {
    if (err == ENOENT || err == ENOTDIR) {
        answerPlainText(res, 404, "404 page not found");
    } else if (err == EACCES || err == EPERM) {
        answerPlainText(res, 403, "403 Forbidden");
    } else {
        answerPlainText(res, 500, "500 Internal Server Error");
    }
}

bool keepsInUrlPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // `strchr` also finds the terminating zero of its string, so a zero byte has to be excluded by
    // hand.
    return std::strchr("-_.~/$&+,:;=@", c) != nullptr && c != '\0';
}

// A name as a relative URL path: a leading segment with a colon would read as a scheme.
void appendLink(std::string& out, std::string_view name) {
    // Only the first segment matters: "a:b.txt" becomes "./a:b.txt", while "dir/a:b.txt" stays as
    // it is.
    if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) out += "./";
    appendUrlPathEscaped(out, name);
}

}  // namespace

// Works byte by byte: "a b" gives "a%20b", and a UTF-8 "é" gives "%C3%A9". A percent sign becomes
// "%25", so pass the plain path, not one already escaped.
void appendUrlPathEscaped(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (keepsInUrlPath(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

namespace {

// Each thread has its own generator, so no lock is needed. Two 64-bit numbers make 32 hex digits,
// and the buffer's 33rd byte holds the terminator.
std::string boundary() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    char buf[33];
    std::snprintf(buf,
                  sizeof buf,
                  "%016llx%016llx",
                  static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return buf;
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
// The length must be at least 1, or the subtraction would wrap at start 0.
std::string contentRange(const ByteRange& r, uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

// Appends a region of the content; false when the file cannot be read.
bool appendRegion(std::string& out, const FileContent& content, uint64_t start, uint64_t length) {
    if (content.bytes) {
        out.append(*content.bytes, size_t(start), size_t(length));
        return true;
    }
    const size_t base = out.size();
    out.resize(base + size_t(length));
    uint64_t done = 0;
    while (done < length) {
        // `pread` takes its own position and leaves the descriptor's offset alone, so holders of
        // the same descriptor do not disturb one another.
        ssize_t n = ::pread(content.file->fd(),
                            out.data() + base + done,
                            size_t(length - done),
                            off_t(start + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file here means the file shrank after its size was taken. `out` is already
        // enlarged by then, so callers must discard it when the result is false.
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

// The file when there is one (sent without a copy), else the bytes in memory. The answer
// takes the content's references over.
void sendRegion(http::Response& res, FileContent& content, uint64_t start, uint64_t length) {
    if (content.file) {
        res.sendFile(std::move(content.file), start, length);
    } else {
        // The slice is taken before the pointer is moved from. Moving the pointer leaves the
        // string where it is, so the view still fits.
        const std::string_view slice =
            std::string_view(*content.bytes).substr(size_t(start), size_t(length));
        res.sendShared(std::move(content.bytes), slice);
    }
}

// The type names live in the process's tables, so the view stays valid.
std::string_view typeOf(std::string_view name, const FileContent& content, bool& readFailed) {
    std::string_view byName = mimeTypes().byFileName(name);
    if (!byName.empty()) return byName;
    std::string head;
    // Asking for more than the file holds would count as a read failure, so a 100-byte file is
    // asked for 100 bytes, not 512.
    readFailed = !appendRegion(head, content, 0, std::min<uint64_t>(content.size, kSniffLength));
    return sniffContentType(head);
}

// The multipart/byteranges body of several ranges; empty when the file cannot be read.
std::string multipartBody(const std::vector<ByteRange>& ranges,
                          const FileContent& content,
                          std::string_view type,
                          const std::string& separator) {
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a separator ends the preceding part, so the first separator goes
        // without one.
        body += i ? "\r\n--" : "--";
        body += separator;
        body += "\r\nContent-Type: ";
        body += type;
        body += "\r\nContent-Range: ";
        body += contentRange(ranges[i], content.size);
        body += "\r\n\r\n";
        // An empty result can stand for failure because a finished body has at least its closing
        // separator.
        if (!appendRegion(body, content, ranges[i].start, ranges[i].length)) return {};
    }
    body += "\r\n--";
    body += separator;
    body += "--\r\n";
    return body;
}

}  // namespace

void answerPlainText(http::Response& response, int status, std::string_view message) {
    response.headers.erase("Content-Encoding");  // the message itself is never compressed
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    // The added 1 is for the line feed appended below: "404 page not found" has 18 characters and
    // is announced as 19.
    response.headers.set("Content-Length", std::to_string(message.size() + 1));
    response.writeHeader(status);
    response.body.assign(message);
    response.body.push_back('\n');
}

// Only a whole segment counts: "/a/../b" is caught, "/a..b" is not. A backslash separates segments
// just as a slash does.
bool hasDotDotSegment(std::string_view path) {
    if (path.find("..") == std::string_view::npos) return false;
    size_t start = 0;
    // The loop runs one step past the last character, so a final segment such as the one in
    // "/a/.." is compared too. The length test comes first and prevents a read beyond the end.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.substr(start, i - start) == "..") return true;
            start = i + 1;
        }
    }
    return false;
}

// Names are sorted in byte order before the slash is added, so a directory "a" comes before
// "a.txt"; with the slash it would come after it. Each name is escaped twice in different ways:
// for the URL in `href`, where a quote becomes "%22" and cannot end the attribute, and for HTML in
// the visible text.
std::string listingPage(std::vector<ListingEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.name < b.name;
    });
    std::string out = "<pre>\n";
    for (const ListingEntry& e : entries) {
        std::string name = e.name;
        if (e.directory) name.push_back('/');
        out += "<a href=\"";
        appendLink(out, name);
        out += "\">";
        base::appendHtmlEscaped(out, name);
        out += "</a>\n";
    }
    out += "</pre>\n";
    return out;
}

// `content` needs `bytes` or `file` set, and `size` must match it. A Content-Type already on the
// response wins over both the content's own type and the one found by name.
void serveContent(http::Context& ctx,
                  std::string_view name,
                  FileTime modified,
                  FileContent content) {
    http::Response& res = ctx.response;
    const http::Headers& req = ctx.request.headers;
    res.sendBody = !isHead(ctx);
    if (!content.lastModified.empty()) {
        res.headers.set("Last-Modified", content.lastModified);
    } else if (!isUnsetTime(modified)) {
        res.headers.set("Last-Modified",
                        httpDate(std::chrono::floor<std::chrono::seconds>(modified)).view());
    }
    // Decided before the type is sniffed or a range is read, so a 304 or 412 costs no file access
    // here. Last-Modified is already set, and a 304 carries it.
    switch (checkPreconditions(req, modified)) {
        case Precondition::failed:
            res.headers.erase("Content-Encoding");
            res.headers.set("Content-Length", "0");
            res.writeHeader(412);
            return;
        case Precondition::notModified:
            answerNotModified(res);
            return;
        case Precondition::pass:
            break;
    }

    if (!res.headers.has("Content-Type")) {
        if (!content.type.empty()) {
            res.headers.set("Content-Type", content.type);
        } else {
            bool readFailed = false;
            const std::string_view type = typeOf(name, content, readFailed);
            if (readFailed) return answerPlainText(res, 500, "500 Internal Server Error");
            res.headers.set("Content-Type", type);
        }
    }

    RangeRequest plan;
    // When If-Range does not allow the range, `plan` keeps its default and the whole content is
    // sent.
    if (const std::string* range = req.find("Range");
        range && ifRangeAllows(req.find("If-Range"), modified)) {
        plan = parseRange(*range, content.size);
    }
    switch (plan.kind) {
        case RangeRequest::Kind::invalid:
            return answerPlainText(res, 416, "invalid range");
        case RangeRequest::Kind::noOverlap:
            res.headers.set("Content-Range", "bytes */" + std::to_string(content.size));
            return answerPlainText(res, 416, "invalid range: failed to overlap");
        case RangeRequest::Kind::partial:
        case RangeRequest::Kind::whole:
            break;
    }
    // A single range is sent without building a body, so its size does not matter here. Three
    // ranges of 3 MiB make 9 MiB, pass the 8 MiB limit and fall back to the whole file. Content in
    // memory is exempt.
    if (plan.kind == RangeRequest::Kind::partial && plan.ranges.size() > 1 && !content.bytes) {
        uint64_t total = 0;
        for (const ByteRange& r : plan.ranges) total += r.length;
        if (total > kMaxMultipartFromDisk) plan = {};
    }

    static const http::RenderedField kAcceptRanges("Accept-Ranges", "bytes");
    res.headers.set(kAcceptRanges);
    if (plan.kind == RangeRequest::Kind::whole) {
        // No status is written in this branch; the response keeps the one it has.
        sendRegion(res, content, 0, content.size);
    } else if (plan.ranges.size() == 1) {
        const ByteRange& r = plan.ranges.front();
        res.headers.set("Content-Range", contentRange(r, content.size));
        res.writeHeader(206);
        sendRegion(res, content, r.start, r.length);
    } else {
        const std::string separator = boundary();
        // A copy, because the header is replaced below while the parts still need the file's own
        // type.
        const std::string type(res.headers.get("Content-Type"));
        std::string body = multipartBody(plan.ranges, content, type, separator);
        // The body is built before the status and the multipart type are set, so a failed read can
        // still become a plain 500.
        if (body.empty()) return answerPlainText(res, 500, "500 Internal Server Error");
        res.headers.set("Content-Type", "multipart/byteranges; boundary=" + separator);
        res.writeHeader(206);
        res.body = std::move(body);
    }
    // Comes last because `bodySize` needs the body in place, whichever branch attached it. With a
    // Content-Encoding on the response, no length is set here.
    if (!res.headers.has("Content-Encoding")) {
        res.headers.set("Content-Length", std::to_string(res.bodySize()));
    }
}

void serveDirectory(http::Context& ctx, const std::string& path, logging::Logger& log) {
    http::Response& res = ctx.response;
    res.sendBody = !isHead(ctx);
    if (hasDotDotSegment(ctx.request.path)) return answerPlainText(res, 400, "invalid URL path");

    // O_DIRECTORY makes the open itself fail on anything but a directory, which leaves no gap
    // between a check and the use.
    base::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return answerOpenError(res, errno);
    const int fd = opened.fd();
    DIR* dir = ::fdopendir(fd);
    if (!dir) return answerOpenError(res, errno);
    // The directory stream owns the descriptor from here on.
    opened.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    struct stat st;
    if (::fstat(fd, &st) != 0) return answerOpenError(res, errno);
    const FileTime modified = stampOf(st).modified;

    // Answered from the directory's own time before any entry is read, so an unchanged listing
    // costs no scan.
    if (const std::string* since = ctx.request.headers.find("If-Modified-Since");
        since && notModifiedSince(*since, modified)) {
        return answerNotModified(res);
    }

    std::vector<ListingEntry> entries;
    for (;;) {
        // `readdir` returns null both at the end and on an error, and only `errno` tells them
        // apart. It is cleared on every pass because `fstatat` below may have set it.
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (!ent) break;
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool directory = ent->d_type == DT_DIR;
        // Some file systems do not report the type, so it is looked up. Links are not followed,
        // which matches the DT_DIR test: a link to a directory is listed without a slash either
        // way.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat entrySt;
            directory = ::fstatat(fd, ent->d_name, &entrySt, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(entrySt.st_mode);
        }
        entries.push_back({std::string(name), directory});
    }
    // Still the value left by the last `readdir`; a call placed between the loop and this test
    // could change it. The entries gathered so far are dropped rather than shown as a complete
    // listing.
    if (errno != 0) {
        log.error(std::string("http: error reading directory: ") + std::strerror(errno));
        return answerPlainText(res, 500, "Error reading directory");
    }

    if (!isUnsetTime(modified)) {
        res.headers.set("Last-Modified",
                        httpDate(std::chrono::floor<std::chrono::seconds>(modified)).view());
    }
    res.body = listingPage(std::move(entries));
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.headers.set("Content-Length", std::to_string(res.body.size()));
    res.writeHeader(200);
}

void serveFile(http::Context& ctx, const std::string& path) {
    http::Response& res = ctx.response;
    const http::Request& req = ctx.request;
    res.sendBody = !isHead(ctx);
    if (hasDotDotSegment(req.path)) return answerPlainText(res, 400, "invalid URL path");
    // The directory's address stands for its index page: "/docs/index.html" with query "x=1"
    // redirects to "./?x=1", which the client resolves to "/docs/?x=1". This happens before the
    // open, so the file need not exist.
    if (req.path.ends_with("/index.html")) {
        res.headers.set("Location", req.rawQuery.empty() ? "./" : "./?" + req.rawQuery);
        res.writeHeader(301);
        return;
    }

    // Non-blocking, so a FIFO swapped in after the caller's status read cannot stall the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return answerOpenError(res, errno);
    // Owns the descriptor from here on: the early returns below close it, and otherwise it passes
    // to the response along with the content.
    auto file = std::make_shared<const base::UniqueFd>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return answerOpenError(res, errno);
    // Checked on the open descriptor, so it holds for the file that will be sent. Directories,
    // FIFOs and devices get 403.
    if (!S_ISREG(st.st_mode)) return answerPlainText(res, 403, "403 Forbidden");

    // `serveContent` needs the name only to find the type, so "/srv/a.css" is cut to "a.css". The
    // view points into `path`, which outlives the call.
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    FileContent content;
    content.file = std::move(file);
    // Ranges and the length sent are worked out from this one size, even if the file grows
    // meanwhile.
    content.size = uint64_t(st.st_size);
    serveContent(ctx, base, stampOf(st).modified, std::move(content));
}

}  // namespace statics
