#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Percent-decodes a URL path ("+" stays "+"); none when an escape is invalid.
std::optional<std::string> percentDecodePath(std::string_view text);

// Lexical path cleaning: runs of "/" become one, "." segments are dropped, ".." removes the
// segment before it (never climbing above the root), a trailing "/" is removed except from
// "/" itself; the empty path cleans to ".".
std::string cleanPath(std::string_view path);

// cleanPath of the path made rooted first.
std::string cleanRootedPath(std::string_view path);

}  // namespace web
