#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// Levels from most to least severe; every level up to the threshold is written.
enum class Level : int {
    emergency = 0,
    alert = 1,
    critical = 2,
    error = 3,
    warning = 4,
    notice = 5,
    informational = 6,
    debug = 7,
};

// Where a logger's lines go. Each output writes one whole line per call, under its own lock.
class Output {
public:
    virtual ~Output() = default;
    // `line` is the composed line without colour codes around the tag; `coloured` with them.
    virtual void write(Level level, std::string_view coloured, std::string_view plain) = 0;
};

// The console: standard output, colour on, one write(2) per line; failed writes are ignored.
std::unique_ptr<Output> makeConsoleOutput();

// An output named by a LogOutputs entry ("console", or "file" with a JSON configuration
// such as {"filename":"logs/app.log"}). Null with `error` set when it cannot be set up.
std::unique_ptr<Output> makeOutput(std::string_view kind, std::string_view config, std::string& error);

class Logger {
public:
    // A logger with one console output and no source positions.
    Logger();

    void setOutputs(std::vector<std::unique_ptr<Output>> outputs);
    void setShowSourcePosition(bool on) { showSource_ = on; }

    // Writes one line. With values and no "%" in the message, each value is appended after one
    // space; with a "%", the message is a format whose placeholders the values fill in order.
    void log(Level level,
             std::string_view message,
             std::initializer_list<std::string_view> values = {},
             std::source_location where = std::source_location::current());

    void emergency(std::string_view message,
                   std::initializer_list<std::string_view> values = {},
                   std::source_location where = std::source_location::current()) {
        log(Level::emergency, message, values, where);
    }
    void critical(std::string_view message,
                  std::initializer_list<std::string_view> values = {},
                  std::source_location where = std::source_location::current()) {
        log(Level::critical, message, values, where);
    }
    void error(std::string_view message,
               std::initializer_list<std::string_view> values = {},
               std::source_location where = std::source_location::current()) {
        log(Level::error, message, values, where);
    }
    void warning(std::string_view message,
                 std::initializer_list<std::string_view> values = {},
                 std::source_location where = std::source_location::current()) {
        log(Level::warning, message, values, where);
    }
    void info(std::string_view message,
              std::initializer_list<std::string_view> values = {},
              std::source_location where = std::source_location::current()) {
        log(Level::informational, message, values, where);
    }
    void debug(std::string_view message,
               std::initializer_list<std::string_view> values = {},
               std::source_location where = std::source_location::current()) {
        log(Level::debug, message, values, where);
    }

    // A message of the HTTP server itself: "[HTTP] " in front, a trailing line feed removed,
    // written as an emergency line with no values.
    void httpServerMessage(std::string_view text,
                           std::source_location where = std::source_location::current());

private:
    std::vector<std::unique_ptr<Output>> outputs_;
    bool showSource_ = false;
};

}  // namespace logging
