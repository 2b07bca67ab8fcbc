#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// The lines one log output could not write (a full disk, a console nobody reads): counted for
// the metrics page, and said on standard error with the reason at most once every 10 seconds.
class DroppedLines {
public:
    // The count of the output named `output` ("console", "file:logs/app.log"): made on first
    // use, the same one after, and kept for the life of the process.
    static DroppedLines& of(std::string_view output);

    // Every output's count so far, by name, in the order first used.
    static std::vector<std::pair<std::string, uint64_t>> counts();

    explicit DroppedLines(std::string output) : output_(std::move(output)) {}

    // One line was dropped for `error` (an errno value; EAGAIN: the reader took nothing).
    void drop(int error);

    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

    const std::string& output() const { return output_; }

private:
    const std::string output_;
    std::atomic<uint64_t> count_{0};

    std::mutex reportMutex_;
    uint64_t unreported_ = 0;  // guarded by reportMutex_, as is the next
    std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

}  // namespace logging
