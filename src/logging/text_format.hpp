#pragma once

#include "base/utf8.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace logging::detail {

using base::decodeRune;
using base::Rune;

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
