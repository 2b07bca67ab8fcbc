#pragma once

#include "http/context.hpp"
#include "http/response.hpp"
#include "logging/logger.hpp"
#include "statics/range.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace statics {

// What a file answer sends: immutable bytes held in memory, or a region of an open file.
struct FileContent {
    std::shared_ptr<const std::string> bytes;    // set when the content is in memory
    std::shared_ptr<const base::UniqueFd> file;  // otherwise, or the same bytes as a file
    uint64_t size = 0;
    // Rendered beforehand for a cached entry, which the answer keeps alive; else empty, and
    // the answer renders them.
    std::string_view lastModified;  // the Last-Modified value
    std::string_view type;          // the Content-Type
};

// A plain-text answer: the message and one line feed, marked not to be sniffed.
void answerPlainText(http::Response& response, int status, std::string_view message);

// Appends a path percent-encoded for a URL: letters, digits and -_.~/$&+,:;=@ as they are,
// every other byte as "%" and two upper-case hexadecimal digits.
void appendUrlPathEscaped(std::string& out, std::string_view path);

// True when the path has a ".." segment between "/" or "\" separators.
bool hasDotDotSegment(std::string_view path);

struct ListingEntry {
    std::string name;
    bool directory = false;  // a directory itself, not a link to one
};

// The body of a directory listing: one link per entry, in byte order of the names.
std::string listingPage(std::vector<ListingEntry> entries);

// Answers with file content: Last-Modified, the conditional headers, Content-Type (unless
// already set: by the name's extension, else by sniffing), Range, Accept-Ranges and, unless
// Content-Encoding is set, Content-Length.
void serveContent(http::Context& ctx,
                  std::string_view name,
                  FileTime modified,
                  FileContent content);

// The general file server, for directories and for files too large for the cache. Both refuse
// a request path with a ".." segment and answer open failures in plain text.
void serveDirectory(http::Context& ctx, const std::string& path, logging::Logger& log);
void serveFile(http::Context& ctx, const std::string& path);

}  // namespace statics
