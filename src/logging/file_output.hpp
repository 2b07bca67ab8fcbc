#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The path a "file" output's JSON configuration names ({"filename":"logs/app.log"}); none,
// with `error` set as makeOutput sets it, when the configuration names no usable path.
std::optional<std::string> fileOutputPath(std::string_view config, std::string& error);

// makeOutput's error for a log file that cannot be opened, the reason given by `code` (errno).
std::string logFileOpenError(std::string_view path, int code);

}  // namespace logging
