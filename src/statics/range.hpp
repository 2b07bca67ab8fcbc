#pragma once

#include "http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace statics {

// A file's modification time at full precision.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The Unix epoch, which (like a missing time) never gives a Last-Modified header.
inline bool isUnsetTime(FileTime t) {
    return t.time_since_epoch().count() == 0;
}

// Parses an HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". None when malformed.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The first form above, always in GMT.
std::string formatHttpDate(std::chrono::sys_seconds t);

// The same without allocating, for answers.
struct HttpDate {
    char text[29];

    std::string_view view() const { return {text, sizeof text}; }
};

HttpDate httpDate(std::chrono::sys_seconds t);

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of content of a given size.
struct RangeRequest {
    enum class Kind {
        whole,      // no usable range: send everything with 200
        partial,    // send `ranges` with 206
        invalid,    // the header cannot be parsed: 416 "invalid range"
        noOverlap,  // every range lies outside the content: 416 with "bytes */size"
    };
    Kind kind = Kind::whole;
    std::vector<ByteRange> ranges;
};

// Reads a Range header value ("bytes=0-9,20-,-5"). Empty content and ranges adding up to more
// than the content ask for the whole content.
RangeRequest parseRange(std::string_view header, uint64_t size);

// Whether a Range header may apply, given the request's If-Range value (null when absent): an
// entity tag never matches; a date matches the modification time to the second.
bool ifRangeAllows(const std::string* ifRange, FileTime modified);

enum class Precondition { pass, notModified, failed };

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in that order, for a
// resource that has a modification time and no entity tag.
Precondition checkPreconditions(const http::Headers& headers, FileTime modified);

// True when an If-Modified-Since value is a date no earlier than the modification time
// truncated to whole seconds.
bool notModifiedSince(std::string_view ifModifiedSince, FileTime modified);

}  // namespace statics
