#pragma once

#include "log_line.hpp"
#include "logging/logger.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

// Keeps every line a logger hands to its outputs, taken apart; written from any thread.
class LogCapture : public logging::Output {
public:
    struct Line {
        logging::Level level;
        LogLine plain;
        LogLine coloured;
    };

    // Makes a new capture the logger's only output. The logger owns it: the reference lasts
    // as long as the logger.
    static LogCapture& into(logging::Logger& logger) {
        auto capture = std::make_unique<LogCapture>();
        LogCapture& kept = *capture;
        std::vector<std::unique_ptr<logging::Output>> outputs;
        outputs.push_back(std::move(capture));
        logger.setOutputs(std::move(outputs));
        return kept;
    }

    void write(logging::Level level, std::string_view coloured, std::string_view plain) override {
        Line line{level, parseLogLine(plain), parseLogLine(coloured)};
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};
