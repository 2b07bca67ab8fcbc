#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace startup {

// The key of `known` closest to `key` (any case) when it is close enough to be a slip of the
// keyboard: at most two edits, and fewer than half of the key's letters.
std::optional<std::string_view> nearestKey(std::string_view key,
                                           std::span<const std::string_view> known);

}  // namespace startup
