/*
 * Breaks a clock reading into local calendar fields and writes padded decimals, the two halves of
 * a log timestamp.
 */
#include "logging/local_time.hpp"

#include <charconv>
#include <ctime>

namespace logging::detail {

CivilTime localTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor, not a cast: a moment before 1970 still has a non-negative sub-second part
    const auto seconds = floor<std::chrono::seconds>(when);
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm parts{};
    // When the local conversion fails, UTC stands in, and the offset read below then comes from
    // that conversion.
    if (::localtime_r(&t, &parts) == nullptr) ::gmtime_r(&t, &parts);
    CivilTime civil;
    civil.year = int64_t{parts.tm_year} + 1900;
    civil.month = parts.tm_mon + 1;
    civil.day = parts.tm_mday;
    civil.hour = parts.tm_hour;
    civil.minute = parts.tm_min;
    civil.second = parts.tm_sec;
    civil.nanosecond = duration_cast<nanoseconds>(when - seconds).count();
    civil.utcOffsetSeconds = parts.tm_gmtoff;
    return civil;
}

void appendPadded(std::string& out, int64_t value, int width) {
    char digits[24];
    // Negating as unsigned keeps the lowest int64_t value exact, which has no positive
    // counterpart.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    if (value < 0) out += '-';
    // The sign is not counted in the width: -5 at width 3 gives "-005".
    for (auto n = end - digits; n < width; ++n) out += '0';
    out.append(digits, end);
}

}  // namespace logging::detail
