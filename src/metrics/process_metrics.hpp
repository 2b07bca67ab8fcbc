#pragma once

#include "metrics/exposition.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

// The figures of /proc/<pid>/stat the process metrics use.
struct ProcStat {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    uint64_t threads = 0;
    uint64_t startTicks = 0;  // after boot
    uint64_t virtualBytes = 0;
    uint64_t residentPages = 0;
};

// Parses the line of /proc/<pid>/stat; none when it is cut short or malformed. The command name
// in parentheses may hold any byte, parentheses and spaces included.
std::optional<ProcStat> parseProcStat(std::string_view line);

// The "btime" of /proc/stat: the boot time in seconds since the epoch.
std::optional<uint64_t> parseBootTime(std::string_view procStat);

// The process figures under their usual names: CPU seconds, resident and virtual memory, open
// and allowed descriptors, start time, threads. A figure that cannot be read is left out.
void writeProcessMetrics(Exposition& out);

}  // namespace metrics
