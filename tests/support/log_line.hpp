#pragma once

#include <string>
#include <string_view>
#include <vector>

// A line as the logger composes it, taken apart in one place so that tests compare its parts
// instead of cutting it at offsets: "2024/03/09 15:05:07.123 [I] [main.cpp:42]  message\n".
struct LogLine {
    std::string time;       // "2024/03/09 15:05:07.123"
    std::string tag;        // "[I]", or with its colour codes: "\x1b[1;34m[I]\x1b[0m"
    std::string position;   // "main.cpp:42"; empty when the line shows none
    std::string message;    // after the two spaces, without the final line feed
    std::string afterTime;  // the line as written from the tag on
};

// A text that is not a log line comes back whole in `message` and `afterTime` with the other
// parts empty, so any comparison of its time or tag fails and shows it.
inline LogLine parseLogLine(std::string_view line) {
    const auto unparsed = [&] {
        LogLine whole;
        whole.afterTime = line;
        whole.message = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        return whole;
    };
    // '0' stands for any digit.
    constexpr std::string_view kTimeShape = "0000/00/00 00:00:00.000 ";
    if (line.size() < kTimeShape.size()) return unparsed();
    for (size_t i = 0; i < kTimeShape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kTimeShape[i] == '0' ? !digit : line[i] != kTimeShape[i]) return unparsed();
    }
    std::string_view rest = line.substr(kTimeShape.size());
    const size_t tagEnd = rest.find(' ');
    if (tagEnd == 0 || tagEnd == std::string_view::npos) return unparsed();
    LogLine parsed;
    parsed.time = line.substr(0, kTimeShape.size() - 1);
    parsed.afterTime = rest;
    parsed.tag = rest.substr(0, tagEnd);
    rest.remove_prefix(tagEnd);
    if (rest.starts_with(" [")) {
        const size_t end = rest.find("]  ");
        if (end == std::string_view::npos) return unparsed();
        parsed.position = rest.substr(2, end - 2);
        rest.remove_prefix(end + 1);
    }
    if (!rest.starts_with("  ")) return unparsed();
    rest.remove_prefix(2);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    parsed.message = rest;
    return parsed;
}

// Every line of a written log (one line feed each), taken apart.
inline std::vector<LogLine> parseLogLines(std::string_view text) {
    std::vector<LogLine> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(parseLogLine(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}
