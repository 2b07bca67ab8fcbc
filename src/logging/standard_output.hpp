#pragma once

#include <string_view>

namespace logging {

// The name standard output's dropped lines are counted under (DroppedLines).
inline constexpr std::string_view kConsoleOutputName = "console";

// Writes whole lines to standard output under one lock for the process, so the console lines
// of every logger and the echo lines of the actions never interleave. A line goes out whole or
// not at all: one that finds no room (a full pipe nobody reads, a stopped terminal, a full
// disk) is dropped at once and counted; only a line longer than a pipe takes in one write,
// once begun, waits about a second at most for room for the rest. A failed write is never the
// caller's trouble.
void writeStandardOutput(std::string_view text);

}  // namespace logging
