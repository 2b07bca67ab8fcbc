#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace logging::detail {

// One UTF-8 sequence at the start of a non-empty text. A byte that starts no valid
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) is one invalid rune of size 1.
struct Rune {
    char32_t value;
    std::size_t size;
    bool valid;
};

Rune decodeRune(std::string_view text);

// Characters as a terminal counts them: runes, each invalid byte counting as one.
std::size_t runeCount(std::string_view text);

// Appends `format` with its placeholders filled by `values` in order (the verbs of
// appendMessage). A wrong or missing placeholder shows as "%!<verb>(...)", values left over
// as "%!(EXTRA ...)", so nothing passed is dropped silently.
void appendFormatted(std::string& out,
                     std::string_view format,
                     std::span<const std::string_view> values);

// Appends `text` in double quotes with backslash escapes for quotes, backslashes, control
// characters and invalid bytes.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace logging::detail
