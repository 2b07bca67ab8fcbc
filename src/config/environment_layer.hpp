#pragma once

#include "config/store.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace config {

// The process environment as "NAME=value" entries, in the environment's own order.
std::vector<std::string> processEnvironment();

// The layer of the variables named `prefix` (upper-cased) + `separator` + key. The key is
// lower-cased and split on `separator` into a path of nested maps; every leaf is text.
Layer environmentLayer(const std::vector<std::string>& environment,
                       std::string_view separator,
                       std::string_view prefix);

}  // namespace config
