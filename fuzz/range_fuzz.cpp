// Range, If-Range and conditional request headers of file answers, and the HTTP dates in them.
// The input is "<content size>\n<header value>"; a size that is not a decimal number counts
// as the length of its text.

#include "check.hpp"
#include "http/headers.hpp"
#include "statics/range.hpp"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Kind = statics::RangeRequest::Kind;

void checkRange(std::string_view header, uint64_t size) {
    const statics::RangeRequest request = statics::parseRange(header, size);
    if (header.empty()) FUZZ_CHECK(request.kind == Kind::whole);
    if (request.kind != Kind::partial) {
        FUZZ_CHECK(request.ranges.empty());
        FUZZ_CHECK(request.kind != Kind::noOverlap || size > 0);
        return;
    }
    // What a 206 answer sends lies inside the content and adds up to no more than it.
    FUZZ_CHECK(!request.ranges.empty());
    uint64_t total = 0;
    for (const statics::ByteRange& range : request.ranges) {
        FUZZ_CHECK(range.length > 0);
        FUZZ_CHECK(range.start < size);
        FUZZ_CHECK(range.length <= size - range.start);
        total += range.length;
        FUZZ_CHECK(total <= size);
    }
}

void checkDates(const std::string& text) {
    // A date read back from its formatted text is the same second. A leap second at the end
    // of 9999 reads as a time in year 10000, which no four-digit date can state.
    constexpr std::chrono::sys_days kYear10000{std::chrono::year{10000} / 1 / 1};
    if (const auto date = statics::parseHttpDate(text); date && *date < kYear10000) {
        FUZZ_CHECK(statics::parseHttpDate(statics::formatHttpDate(*date)) == date);
    }
    const statics::FileTime modified{std::chrono::seconds(784111777) + std::chrono::nanoseconds(5)};
    statics::ifRangeAllows(&text, modified);
    statics::notModifiedSince(text, modified);
    for (std::string_view name :
         {"If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since"}) {
        http::Headers headers;
        headers.add(name, text);
        statics::checkPreconditions(headers, modified);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view sizeText = input.substr(0, newline);
    const std::string header(newline == std::string_view::npos ? std::string_view()
                                                               : input.substr(newline + 1));
    uint64_t contentSize = sizeText.size();
    const auto [end, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), contentSize);
    if (ec != std::errc() || end != sizeText.data() + sizeText.size()) {
        contentSize = sizeText.size();
    }
    checkRange(header, contentSize);
    checkDates(header);
    return 0;
}
