#pragma once

#include "http/context.hpp"
#include "logging/logger.hpp"
#include "settings/settings.hpp"
#include "statics/file_cache.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace statics {

// Start-up's part in the static directories, in every run mode: directory listings on, and the
// documentation directory "swagger" served under "/swagger" beside the others.
void addDocumentationDirectory(settings::Settings& settings);

// Answers GET and HEAD requests from the static directories of the settings: files, index
// pages, directory listings and redirects; small files from an in-memory cache.
class StaticServer {
public:
    // Takes what it needs from the settings; they do not change while serving. The file cache
    // counts into `metrics` when there is one.
    StaticServer(const settings::Settings& settings,
                 logging::Logger& log,
                 metrics::Metrics* metrics = nullptr);

    // True when it answered the request; false when it declined without writing anything.
    // `cleanPath` is the request's path cleaned (http::cleanPath) and rooted.
    bool serve(http::Context& ctx, std::string_view cleanPath);

    // The cache of small files (exposed for observation).
    const FileCache& cache() const { return cache_; }

    // The URL prefixes and the directories they are served from, as requests find them.
    const std::vector<std::pair<std::string, std::string>>& directories() const { return dirs_; }

private:
    struct Resolved {
        std::string path;
        struct stat status;
    };

    bool resolve(std::string_view cleaned, Resolved& out) const;
    void redirectToDirectory(http::Context& ctx, std::string_view cleanPath) const;
    void serveCached(http::Context& ctx, const Resolved& file);
    // Whether the answer for this file may be compressed, so it varies by Accept-Encoding.
    bool compressible(const http::Request& request, const std::string& path) const;

    logging::Logger& log_;
    std::vector<std::pair<std::string, std::string>> dirs_;  // URL prefix, directory
    std::vector<std::string> cleanDirs_;                     // each directory, cleaned
    std::vector<std::string> gzipExtensions_;
    std::vector<std::string> compressedMethods_;
    int64_t cacheLimit_;
    bool enableGzip_;
    bool devMode_;
    FileCache cache_;
};

}  // namespace statics
