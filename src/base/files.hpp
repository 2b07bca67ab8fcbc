#pragma once

#include <optional>
#include <string>

namespace base {

// The whole content of the file at `path`; on failure nothing, and `error` says which step
// failed and why ("open PATH: reason", "read PATH: reason").
std::optional<std::string> readWholeFile(const std::string& path, std::string& error);

}  // namespace base
