#pragma once

#include "config/store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace config {

// The layer held in a configuration file: the first JSON value in it, which must be an object;
// whatever follows that value is not read. Only the extension "json" (any case) is known.
// On failure returns nothing and sets `error`; the error never quotes the file's contents.
std::optional<Layer> fileLayer(std::string_view path, std::string& error);

}  // namespace config
