#include "statics/static_server.hpp"

#include "base/html_escape.hpp"
#include "http/accept_encoding.hpp"
#include "http/headers.hpp"
#include "http/path.hpp"
#include "statics/file_server.hpp"
#include "statics/mime.hpp"

#include <algorithm>

namespace statics {

namespace {

// A cleaned directory joined with the rest of a cleaned rooted path ("", "/" or "/a/b"), into
// `out`: what cleaning the two put together gives, without cleaning them again. The rest holds
// no ".." segment, so the result never leaves the directory.
void joinPath(std::string_view dir, std::string_view rest, std::string& out) {
    if (rest == "/") rest = {};
    if (dir == ".") {
        out.assign(rest.empty() ? "." : rest.substr(1));
    } else if (dir == "/") {
        out.assign(rest.empty() ? "/" : rest);
    } else {
        out.assign(dir).append(rest);
    }
}

// Whether a cleaned rooted path lies under a URL prefix: "/" holds every path, "/docs" the path
// "/docs" and those below it.
bool isUnder(std::string_view cleaned, std::string_view prefix) {
    if (prefix == "/") return true;
    if (cleaned.size() < prefix.size()) return false;
    // Most paths lie under no prefix; the prefix's last byte mostly tells, without a comparison
    // of the whole.
    if (!prefix.empty() && cleaned[prefix.size() - 1] != prefix.back()) return false;
    return cleaned.starts_with(prefix) &&
           (cleaned.size() == prefix.size() || cleaned[prefix.size()] == '/');
}

bool statPath(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

// The query of a Location value: bytes of 0x80 and above, and control bytes, as lower-case
// escapes; the rest as the client sent it.
void appendLocationQuery(std::string& out, std::string_view query) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : query) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < 0x20 || c == 0x7f) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace

void addDocumentationDirectory(settings::Settings& settings) {
    settings.WebConfig.DirectoryIndex = true;
    settings.WebConfig.StaticDir["/swagger"] = "swagger";
}

StaticServer::StaticServer(const settings::Settings& settings,
                           logging::Logger& log,
                           metrics::Metrics* metrics)
    : log_(log),
      gzipExtensions_(settings.WebConfig.StaticExtensionsToGzip),
      compressedMethods_(settings.compression.methods),
      cacheLimit_(settings.WebConfig.StaticCacheFileSize),
      enableGzip_(settings.EnableGzip),
      devMode_(settings.devMode()),
      cache_(
          settings.WebConfig.StaticCacheFileNum, settings.WebConfig.StaticCacheFileSize, metrics) {
    for (const auto& [prefix, dir] : settings.WebConfig.StaticDir) {
        // An empty directory would join into absolute paths; it means the working directory.
        dirs_.emplace_back(prefix, dir.empty() ? "." : dir);
        cleanDirs_.push_back(http::cleanPath(dirs_.back().second));
    }
}

bool StaticServer::resolve(std::string_view cleaned, Resolved& out) const {
    if (cleaned == "/favicon.ico" || cleaned == "/robots.txt") {
        out.path.assign(cleaned.substr(1));
        if (statPath(out.path, out.status)) return true;
        for (const std::string& dir : cleanDirs_) {
            joinPath(dir, cleaned, out.path);
            if (statPath(out.path, out.status)) return true;
        }
        return false;
    }
    for (size_t i = 0; i < dirs_.size(); ++i) {
        const std::string& prefix = dirs_[i].first;
        if (!isUnder(cleaned, prefix)) continue;
        joinPath(cleanDirs_[i], prefix == "/" ? cleaned : cleaned.substr(prefix.size()), out.path);
        if (statPath(out.path, out.status)) return true;
    }
    return false;
}

bool StaticServer::serve(http::Context& ctx, std::string_view cleanPath) {
    const http::Request& req = ctx.request;
    if (req.method != "GET" && req.method != "HEAD") return false;
    // The operating system would cut the path at a NUL byte; such a path names no file here.
    if (req.path.find('\0') != std::string::npos) return false;
    // Reused per thread, so resolving a path allocates nothing once a thread is warm.
    thread_local Resolved found;
    if (!resolve(cleanPath, found)) return false;

    http::Response& res = ctx.response;
    res.sendBody = req.method != "HEAD";
    if (S_ISDIR(found.status.st_mode)) {
        if (!req.path.ends_with('/')) {
            redirectToDirectory(ctx, cleanPath);
            return true;
        }
        std::string index;
        joinPath(found.path, "/index.html", index);
        struct stat st;
        if (!statPath(index, st) || !S_ISREG(st.st_mode)) {
            serveDirectory(ctx, found.path, log_);
            return true;
        }
        found.path.assign(index);
        found.status = st;
    } else if (!S_ISREG(found.status.st_mode)) {
        // Devices, FIFOs and sockets are never opened: reading one may block or have effects.
        answerPlainText(res, 403, "403 Forbidden");
        return true;
    }

    if (int64_t(found.status.st_size) > cacheLimit_) {
        serveFile(ctx, found.path);
    } else {
        serveCached(ctx, found);
    }
    return true;
}

void StaticServer::redirectToDirectory(http::Context& ctx, std::string_view cleanPath) const {
    const http::Request& req = ctx.request;
    std::string path(cleanPath);
    if (path != "/") path.push_back('/');
    // The decoded name percent-encoded again, as in a listing: a directory named "q?dir" or
    // "a#b" is reached by following the redirect, not cut into a path and a query.
    std::string location;
    appendUrlPathEscaped(location, path);
    if (!req.rawQuery.empty()) {
        location.push_back('?');
        appendLocationQuery(location, req.rawQuery);
    }
    http::Response& res = ctx.response;
    res.headers.set("Location", location);
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"";
    base::appendHtmlEscaped(res.body, location);
    res.body += "\">Found</a>.\n\n";
    res.headers.set("Content-Length", std::to_string(res.body.size()));
    res.writeHeader(302);
}

bool StaticServer::compressible(const http::Request& request, const std::string& path) const {
    if (!enableGzip_) return false;
    const bool listed =
        std::any_of(gzipExtensions_.begin(), gzipExtensions_.end(), [&](const auto& ext) {
            return base::endsWithIgnoringCase(path, ext);
        });
    return listed &&
           std::find(compressedMethods_.begin(), compressedMethods_.end(), request.method) !=
               compressedMethods_.end();
}

void StaticServer::serveCached(http::Context& ctx, const Resolved& file) {
    const http::Request& req = ctx.request;
    const bool mayCompress = compressible(req, file.path);
    const bool ranged = req.headers.has("Range");
    // Ranges of a compressed stream decode to nothing: a Range request gets the file as it is.
    const http::Encoding encoding = mayCompress && !ranged
                                        ? http::selectEncoding(req.headers.get("Accept-Encoding"))
                                        : http::Encoding::none;
    std::error_code error;
    auto entry = cache_.get(encoding, file.path, stampOf(file.status), error);
    http::Response& res = ctx.response;
    if (!entry) {
        if (devMode_) log_.warning("Can't compress the file:", {file.path, error.message()});
        return answerPlainText(res, 404, "404 page not found");
    }
    const FileTime modified = entry->stamp.modified;
    if (!ranged && checkPreconditions(req.headers, modified) == Precondition::pass) {
        // The whole file: its head lines as the entry holds them, in one copy.
        res.renderedFields =
            mayCompress ? entry->wholeAnswerFields : entry->wholeAnswerFieldsWithoutVary();
        res.renderedLength = true;
        const uint64_t size = entry->content.size();
        if (entry->memoryFile) {
            const base::UniqueFd* file = &entry->memoryFile;
            res.sendFile(std::shared_ptr<const base::UniqueFd>(std::move(entry), file), 0, size);
        } else {
            const std::string* bytes = &entry->content;
            res.sendShared(std::shared_ptr<const std::string>(std::move(entry), bytes), *bytes);
        }
        return;
    }
    // A cache in front keeps the compressed and the plain answer apart.
    static const http::RenderedField kVary("Vary", "Accept-Encoding");
    if (mayCompress) res.headers.set(kVary);
    if (entry->encoding != http::Encoding::none) {
        res.headers.set("Content-Encoding", http::encodingName(entry->encoding));
        // Sniffing the compressed bytes would only ever say "gzip".
        if (!entry->typeFromName) res.headers.set("Content-Type", entry->type);
    } else {
        res.headers.set("Content-Length", std::to_string(entry->content.size()));
    }
    FileContent content;
    content.size = entry->content.size();
    if (entry->memoryFile) content.file = {entry, &entry->memoryFile};
    content.lastModified = entry->lastModified;
    content.type = entry->type;
    // The entry's reference moves on to the answer: threads serving the same entry share its
    // count, so every change to it costs.
    const std::string* bytes = &entry->content;
    content.bytes = std::shared_ptr<const std::string>(std::move(entry), bytes);
    serveContent(ctx, file.path, modified, std::move(content));
}

}  // namespace statics
