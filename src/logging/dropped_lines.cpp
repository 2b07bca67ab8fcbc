/*
 * Keeps one counter per log output name in a process-wide registry and reports losses on standard
 * error at a limited rate. The registry's lock guards the list of counters, while each counter has
 * a lock of its own for its report state. The totals are atomic, so listing them never waits for a
 * report.
 */
#include "logging/dropped_lines.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace logging {

namespace {

constexpr std::chrono::seconds kReportInterval{10};

struct Registry {
    std::mutex mutex;
    // Held by pointer, so the references of() hands out stay valid when the vector grows.
    std::vector<std::unique_ptr<DroppedLines>> counts;  // never removed
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::string reason(int error) {
    if (error == EAGAIN) return "the reader takes nothing";
    return std::error_code(error, std::generic_category()).message();
}

// Standard error may be stuck as well (the same pipe as the console): the report is left out
// then rather than holding the caller.
void reportOnStandardError(const std::string& text) {
    pollfd ready{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) <= 0) return;
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

DroppedLines& DroppedLines::of(std::string_view output) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    for (const auto& count : r.counts) {
        if (count->output() == output) return *count;
    }
    r.counts.push_back(std::make_unique<DroppedLines>(std::string(output)));
    return *r.counts.back();
}

std::vector<std::pair<std::string, uint64_t>> DroppedLines::counts() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    std::vector<std::pair<std::string, uint64_t>> list;
    for (const auto& count : r.counts) list.emplace_back(count->output(), count->count());
    return list;
}

void DroppedLines::drop(int error) {
    // Counted before the rate check, so the total includes lines whose report is held back.
    count_.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    {
        const std::lock_guard lock(reportMutex_);
        ++unreported_;
        // Drops at 0, 3 and 12 seconds: the first reports 1 line, the second returns here, the
        // third reports 2 lines, with the third's reason.
        if (lastReport_ && now - *lastReport_ < kReportInterval) return;
        lastReport_ = now;
        text = "log output " + output_ + ": " + std::to_string(unreported_) +
               (unreported_ == 1 ? " line" : " lines") + " dropped: " + reason(error) + "\n";
        unreported_ = 0;
    }
    // Written after the lock is released, so other threads that drop lines do not wait for
    // standard error.
    reportOnStandardError(text);
}

}  // namespace logging
