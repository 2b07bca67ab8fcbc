/*
 * Makes control bytes visible so that text cannot break a log line; the test and the rewrite share
 * one predicate and so agree.
 */
#include "logging/log_text.hpp"

#include <algorithm>

namespace logging {

namespace {

bool escaped(char c, bool quote) {
    // Where char is signed, UTF-8 bytes would be negative and pass for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f || (quote && byte == '"');
}

}  // namespace

bool needsLogEscape(std::string_view text, bool quote) {
    return std::any_of(text.begin(), text.end(), [&](char c) { return escaped(c, quote); });
}

void appendLogSafe(std::string& out, std::string_view text, bool quote) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    while (!text.empty()) {
        const auto plain =
            std::find_if(text.begin(), text.end(), [&](char c) { return escaped(c, quote); });
        const auto run = static_cast<std::size_t>(plain - text.begin());
        out.append(text.substr(0, run));
        if (run == text.size()) return;
        const auto byte = static_cast<unsigned char>(text[run]);
        // A line feed, byte 0x0A, becomes the four characters "\x0A".
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
        text.remove_prefix(run + 1);
    }
}

}  // namespace logging
