#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace logging::detail {

// A moment broken down in the process's local time zone.
struct CivilTime {
    int64_t year = 1;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t nanosecond = 0;
    long utcOffsetSeconds = 0;  // east of UTC
};

CivilTime localTime(std::chrono::system_clock::time_point when);

// Midnight at the start of 1 January of year 1, UTC; outside the clock's range.
constexpr CivilTime zeroCivilTime() {
    return CivilTime{};
}

// Appends `value` in decimal, zero-padded to at least `width` digits.
void appendPadded(std::string& out, int64_t value, int width);

}  // namespace logging::detail
