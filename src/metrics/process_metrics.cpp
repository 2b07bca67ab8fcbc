/*
 * Turns kernel text under /proc, together with sysconf and getrlimit, into the process samples of
 * the metrics page. writeProcessMetrics reads /proc/self/stat once and passes it through
 * parseProcStat; the CPU, memory, start-time and thread families share that one result, while the
 * descriptor figures have sources of their own. A family is written only after its source was
 * read, so one failure leaves the others in place.
 */
#include "metrics/process_metrics.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/files.hpp"

#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace metrics {

namespace {

// Open descriptors, not counting the one that reads their list.
std::optional<uint64_t> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    // The directory stream's own descriptor is in the listing: with 0, 1, 2 and the stream's 3
    // listed, the result is 3. The test keeps an empty listing from wrapping the unsigned count.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view line) {
    // Searching from the end passes over any ')' inside the name: "7 (a) b) S 1" is cut before " S
    // 1".
    const size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Fields from the third (the state) on, after the command name.
    std::vector<std::string_view> fields;
    for (std::string_view field : base::split(base::trim(line.substr(close + 1)), ' ')) {
        fields.push_back(field);
    }
    // Field n of proc(5) is fields[n - 3].
    auto field = [&](size_t n) -> std::optional<uint64_t> {
        // Callers pass 14 or more, so n - 3 cannot wrap; a line cut short gives none here instead
        // of reading past the end.
        return n - 3 < fields.size() ? base::parseDecimal(fields[n - 3]) : std::nullopt;
    };
    const auto user = field(14), system = field(15), threads = field(20), start = field(22),
               vsize = field(23), rss = field(24);
    if (!user || !system || !threads || !start || !vsize || !rss) return std::nullopt;
    return ProcStat{*user, *system, *threads, *start, *vsize, *rss};
}

std::optional<uint64_t> parseBootTime(std::string_view procStat) {
    for (std::string_view line : base::split(procStat, '\n')) {
        // The space in the prefix keeps longer names from matching, and substr(6) skips exactly
        // those six characters.
        if (line.starts_with("btime ")) return base::parseDecimal(base::trim(line.substr(6)));
    }
    return std::nullopt;
}

void writeProcessMetrics(Exposition& out) {
    std::string error;
    const auto statText = base::readWholeFile("/proc/self/stat", error);
    const auto stat = statText ? parseProcStat(*statText) : std::nullopt;
    // sysconf gives -1 on failure; the checks for a positive value below then leave out the
    // families that need it.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (stat && ticks > 0) {
        out.family(
            "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total",
                   {},
                   double(stat->userTicks + stat->systemTicks) / double(ticks));
    }
    if (stat && pageSize > 0) {
        out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", {}, stat->residentPages * uint64_t(pageSize));
    }
    if (stat) {
        out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        out.sample("process_virtual_memory_bytes", {}, stat->virtualBytes);
    }
    if (const auto fds = openDescriptors()) {
        out.family("process_open_fds", "gauge", "Number of open file descriptors.");
        out.sample("process_open_fds", {}, *fds);
    }
    rlimit limit{};
    // An unlimited soft limit has no number to show, so the family is left out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        out.sample("process_max_fds", {}, uint64_t(limit.rlim_cur));
    }
    const auto systemStat = base::readWholeFile("/proc/stat", error);
    const auto bootTime = systemStat ? parseBootTime(*systemStat) : std::nullopt;
    if (stat && bootTime && ticks > 0) {
        out.family("process_start_time_seconds",
                   "gauge",
                   "Start time of the process since unix epoch in seconds.");
        // startTicks counts from boot: a boot time of 1000 and 250 ticks at 100 per second give
        // 1002.5.
        out.sample("process_start_time_seconds",
                   {},
                   double(*bootTime) + double(stat->startTicks) / double(ticks));
    }
    if (stat) {
        out.family("process_threads", "gauge", "Number of OS threads in the process.");
        out.sample("process_threads", {}, stat->threads);
    }
}

}  // namespace metrics
