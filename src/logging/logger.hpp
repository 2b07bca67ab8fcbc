#pragma once

#include "logging/request_log.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The calling statement of a log call. libstdc++'s std::source_location needs a builtin that
// clang gained only in version 15; the fuzzing build uses clang 14, so there a stand-in with
// the same members (file and line, which is all a line shows) takes its place.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
class CallSite {
public:
    static constexpr CallSite current(const char* file = __builtin_FILE(),
                                      std::uint_least32_t line = __builtin_LINE()) noexcept {
        CallSite site;
        site.file_ = file;
        site.line_ = line;
        return site;
    }

    constexpr const char* file_name() const noexcept { return file_; }

    constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
#endif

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
    // The same composed line twice: `coloured` with the colour codes around the level tag,
    // `plain` without them. Each output writes the one it wants.
    virtual void write(Level level, std::string_view coloured, std::string_view plain) = 0;

    // Opens the output's file again by its name, for the lines from now on, after a rotation
    // moved it away; safe beside writers on any thread, and a line goes whole to the old file
    // or the new one. Empty, or why the file could not be opened (the old one is kept then).
    // Outputs without a file have nothing to do.
    virtual std::string reopen() { return {}; }
};

// The console: standard output through writeStandardOutput (standard_output.hpp), colour on;
// failed writes are ignored, and a standard output that takes nothing drops lines.
std::unique_ptr<Output> makeConsoleOutput();

// An output named by a LogOutputs entry: "console" (its configuration text is ignored), or
// "file" with a JSON configuration such as {"filename":"logs/app.log"}; the file is appended
// to, created when missing, and gets the lines without colour codes. Null with `error` set
// when the output cannot be set up.
std::unique_ptr<Output> makeOutput(std::string_view kind,
                                   std::string_view config,
                                   std::string& error);

// Why start-up stops when makeOutput fails: "%s with the config %q got err:%s", filled with the
// output kind, its configuration text and makeOutput's error.
std::string outputFailureLine(std::string_view kind,
                              std::string_view config,
                              std::string_view error);

// The statement that logged, shown as "[<base name>:<line>] " when a logger asks for it.
struct SourcePosition {
    std::string_view file;  // a path; only its base name is shown
    std::uint_least32_t line = 0;
};

// Appends one complete line, line feed included: time header (local time), level tag,
// the source position when given, and the message.
void appendLine(std::string& out,
                std::chrono::system_clock::time_point when,
                Level level,
                std::string_view message,
                const std::optional<SourcePosition>& where,
                bool coloured = true);

std::string composeLine(std::chrono::system_clock::time_point when,
                        Level level,
                        std::string_view message,
                        const std::optional<SourcePosition>& where,
                        bool coloured = true);

// Appends `message` joined with `values`: with no values the message as it is; with values
// and no "%" in the message, one space and the value for each; otherwise the message is a
// format (%s, %v, %d, %q with flags "-" and "0", width and precision, and "%%") that the
// values fill in order.
void appendMessage(std::string& out,
                   std::string_view message,
                   std::initializer_list<std::string_view> values);

class Logger {
public:
    // A logger with one console output and no source positions.
    Logger();

    void setOutputs(std::vector<std::unique_ptr<Output>> outputs);

    void setShowSourcePosition(bool on) { showSource_ = on; }

    // Reopens every output's file (Output::reopen) from any thread while others log, but not
    // while setOutputs runs; not async-signal-safe (it opens files and takes the outputs'
    // locks): a signal handler leaves it to a thread. What could not be reopened, one text each.
    std::vector<std::string> reopen();

    // Writes one line. With values and no "%" in the message, each value is appended after one
    // space; with a "%", the message is a format whose placeholders the values fill in order.
    // Control bytes of the result are escaped (appendLogSafe): a message never ends its line.
    void log(Level level,
             std::string_view message,
             std::initializer_list<std::string_view> values = {},
             CallSite where = CallSite::current());

    void emergency(std::string_view message,
                   std::initializer_list<std::string_view> values = {},
                   CallSite where = CallSite::current()) {
        log(Level::emergency, message, values, where);
    }

    void critical(std::string_view message,
                  std::initializer_list<std::string_view> values = {},
                  CallSite where = CallSite::current()) {
        log(Level::critical, message, values, where);
    }

    void error(std::string_view message,
               std::initializer_list<std::string_view> values = {},
               CallSite where = CallSite::current()) {
        log(Level::error, message, values, where);
    }

    void warning(std::string_view message,
                 std::initializer_list<std::string_view> values = {},
                 CallSite where = CallSite::current()) {
        log(Level::warning, message, values, where);
    }

    void info(std::string_view message,
              std::initializer_list<std::string_view> values = {},
              CallSite where = CallSite::current()) {
        log(Level::informational, message, values, where);
    }

    void debug(std::string_view message,
               std::initializer_list<std::string_view> values = {},
               CallSite where = CallSite::current()) {
        log(Level::debug, message, values, where);
    }

    // A message of the HTTP server itself: "[HTTP] " in front, a trailing line feed removed,
    // written as an emergency line with no values (so escaped like any message).
    void httpServerMessage(std::string_view text, CallSite where = CallSite::current());

    // The request line as a debug line, composed in a per-thread buffer.
    void requestLine(const RequestLineFields& fields, CallSite where = CallSite::current());

    // The access line as an emergency line, composed in a per-thread buffer.
    void accessLine(const AccessRecord& record,
                    bool apacheFormat,
                    CallSite where = CallSite::current());

private:
    // Composes the line around a message that is safe already and hands it to the outputs.
    void write(Level level, std::string_view message, CallSite where);

    std::vector<std::unique_ptr<Output>> outputs_;
    bool showSource_ = false;
};

}  // namespace logging
