#pragma once

#include <string_view>

namespace logging {

// Writes whole lines to standard output under one lock for the process, so the console lines
// of every logger and the echo lines of the actions never interleave. Standard output that
// takes nothing (a full pipe nobody reads, a stopped terminal) holds a caller back at most
// about a second; after that, lines are dropped at once until it takes data again. A failed
// write is ignored: output trouble never stops the caller.
void writeStandardOutput(std::string_view text);

}  // namespace logging
