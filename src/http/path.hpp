#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Percent-decodes a URL path ("+" stays "+"); none when an escape is invalid.
std::optional<std::string> percentDecodePath(std::string_view text);
// The same into `out`, whose storage is reused; false when an escape is invalid.
bool percentDecodePath(std::string_view text, std::string& out);

// Lexical path cleaning: runs of "/" become one, "." segments are dropped, ".." removes the
// segment before it (never climbing above the root), a trailing "/" is removed except from
// "/" itself; the empty path cleans to ".".
std::string cleanPath(std::string_view path);
// The same into `out`, whose storage is reused. `path` must not point into `out`.
void cleanPath(std::string_view path, std::string& out);

// cleanPath of the path made rooted first.
std::string cleanRootedPath(std::string_view path);
void cleanRootedPath(std::string_view path, std::string& out);

}  // namespace http
