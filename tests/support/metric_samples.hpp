#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

// Reading samples back from a metrics page in the text exposition format.

// The value of the sample whose name and labels are exactly `series` (`name{a="b"}` or a bare
// name), or -1 when the page has none.
inline double sampleValue(std::string_view page, std::string_view series) {
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        if (end == std::string_view::npos) end = page.size();
        const std::string_view line = page.substr(at, end - at);
        if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
            return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
        }
        at = end + 1;
    }
    return -1;
}

// The sum of every sample of the name, whatever its labels.
inline double familySum(std::string_view page, std::string_view name) {
    double sum = 0;
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        if (end == std::string_view::npos) end = page.size();
        const std::string_view line = page.substr(at, end - at);
        if (line.starts_with(name) && line.size() > name.size() &&
            (line[name.size()] == '{' || line[name.size()] == ' ')) {
            sum += std::strtod(std::string(line.substr(line.rfind(' ') + 1)).c_str(), nullptr);
        }
        at = end + 1;
    }
    return sum;
}
