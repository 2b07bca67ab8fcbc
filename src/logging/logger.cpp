/*
 * Composes log lines and hands each one to every output, in a coloured and a plain form. log()
 * joins message and values, escapes control bytes and passes the result to write();
 * httpServerMessage() goes through log(), while requestLine() and accessLine() call write()
 * directly. Text is built in thread-local buffers, so threads composing lines share none of them.
 * The output list has no lock in the logger, so setOutputs() must not overlap a logging call.
 */
#include "logging/logger.hpp"

#include "logging/local_time.hpp"
#include "logging/log_text.hpp"
#include "logging/text_format.hpp"

#include <array>
#include <span>

namespace logging {

namespace {

struct LevelStyle {
    std::string_view tag;
    std::string_view colour;
};

// Indexed by the numeric value of Level, so the order must match the enum: error is 3 and picks
// "[E]".
constexpr std::array<LevelStyle, 8> kLevelStyles{{
    {"[M]", "1;37"},
    {"[A]", "1;36"},
    {"[C]", "1;35"},
    {"[E]", "1;31"},
    {"[W]", "1;33"},
    {"[N]", "1;32"},
    {"[I]", "1;34"},
    {"[D]", "1;44"},
}};

const LevelStyle& styleOf(Level level) {
    // A negative level becomes a huge unsigned index, so one comparison catches values beyond
    // either end.
    const auto index = static_cast<std::size_t>(level);
    // no level outside the table reaches an output; anything else is shown as emergency
    return index < kLevelStyles.size() ? kLevelStyles[index] : kLevelStyles[0];
}

// A line with a long path or a megabyte of headers must not leave its buffers that large on
// every thread that ever wrote one.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

void keepSmall(std::string& buffer) {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void appendTimeHeader(std::string& out, const detail::CivilTime& time) {
    detail::appendPadded(out, time.year, 4);
    out += '/';
    detail::appendPadded(out, time.month, 2);
    out += '/';
    detail::appendPadded(out, time.day, 2);
    out += ' ';
    detail::appendPadded(out, time.hour, 2);
    out += ':';
    detail::appendPadded(out, time.minute, 2);
    out += ':';
    detail::appendPadded(out, time.second, 2);
    out += '.';
    // Integer division cuts off instead of rounding, so 999,999,999 ns shows as 999 and never
    // needs a fourth digit.
    detail::appendPadded(out, time.nanosecond / 1'000'000, 3);
    out += ' ';
}

void appendLineAt(std::string& out,
                  const detail::CivilTime& time,
                  Level level,
                  std::string_view message,
                  const std::optional<SourcePosition>& where,
                  bool coloured) {
    appendTimeHeader(out, time);
    const LevelStyle& style = styleOf(level);
    if (coloured) {
        out += "\x1b[";
        out += style.colour;
        out += 'm';
        out += style.tag;
        out += "\x1b[0m";
    } else {
        out += style.tag;
    }
    out += ' ';
    // With a position the line reads "[E] [main.cpp:12]  text", without one "[E]  text"; two
    // spaces stand before the message either way.
    if (where) {
        out += '[';
        out += baseName(where->file);
        out += ':';
        detail::appendPadded(out, where->line, 1);
        out += "] ";
    }
    // the logger's prefix is empty, but its separator keeps its place
    out += ' ';
    out += message;
    out += '\n';
}

}  // namespace

void appendLine(std::string& out,
                std::chrono::system_clock::time_point when,
                Level level,
                std::string_view message,
                const std::optional<SourcePosition>& where,
                bool coloured) {
    appendLineAt(out, detail::localTime(when), level, message, where, coloured);
}

std::string composeLine(std::chrono::system_clock::time_point when,
                        Level level,
                        std::string_view message,
                        const std::optional<SourcePosition>& where,
                        bool coloured) {
    std::string line;
    appendLine(line, when, level, message, where, coloured);
    return line;
}

void appendMessage(std::string& out,
                   std::string_view message,
                   std::initializer_list<std::string_view> values) {
    // Without values a "%" is plain text, so "100%" passes unchanged. "took" with the values "5"
    // and "ms" gives "took 5 ms".
    if (values.size() != 0 && message.find('%') != std::string_view::npos) {
        detail::appendFormatted(out, message, std::span(values.begin(), values.size()));
        return;
    }
    out += message;
    for (const std::string_view value : values) {
        out += ' ';
        out += value;
    }
}

Logger::Logger() {
    outputs_.push_back(makeConsoleOutput());
}

void Logger::setOutputs(std::vector<std::unique_ptr<Output>> outputs) {
    // The move destroys the previous outputs, so no thread may still be writing through them.
    outputs_ = std::move(outputs);
}

std::vector<std::string> Logger::reopen() {
    std::vector<std::string> failures;
    for (const auto& output : outputs_) {
        // A failure is noted and the loop goes on, so one file that cannot be opened does not keep
        // the others from being reopened.
        if (std::string failure = output->reopen(); !failure.empty()) {
            failures.push_back(std::move(failure));
        }
    }
    return failures;
}

void Logger::log(Level level,
                 std::string_view message,
                 std::initializer_list<std::string_view> values,
                 CallSite where) {
    if (outputs_.empty()) return;
    // Reused per thread, so a line costs no allocation once the buffers have grown.
    thread_local std::string joined;
    thread_local std::string safe;

    // A view of whichever string holds the current text: the caller's message, then joined, then
    // safe. A message without values or control bytes is therefore never copied here.
    std::string_view text = message;
    if (values.size() != 0) {
        joined.clear();
        appendMessage(joined, message, values);
        text = joined;
    }
    // Messages and values may hold text from a request (a path, a form's fault).
    if (needsLogEscape(text)) {
        // Escaping needs a second buffer, because text may be a view of joined.
        safe.clear();
        appendLogSafe(safe, text);
        text = safe;
    }
    write(level, text, where);
    // Only after write() has returned, since text may still point into either buffer and shrinking
    // frees its memory.
    keepSmall(joined);
    keepSmall(safe);
}

void Logger::write(Level level, std::string_view message, CallSite where) {
    // The clock is read once, so the coloured and the plain form carry the same time.
    const detail::CivilTime now = detail::localTime(std::chrono::system_clock::now());
    thread_local std::string coloured;
    thread_local std::string plain;

    std::optional<SourcePosition> position;
    if (showSource_) position = SourcePosition{where.file_name(), where.line()};

    coloured.clear();
    appendLineAt(coloured, now, level, message, position, true);
    plain.clear();
    appendLineAt(plain, now, level, message, position, false);
    for (const auto& output : outputs_) output->write(level, coloured, plain);
    keepSmall(coloured);
    keepSmall(plain);
}

void Logger::httpServerMessage(std::string_view text, CallSite where) {
    // Only one line feed is removed; a further one, or one inside the text, is escaped by log().
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    thread_local std::string message;
    message.assign("[HTTP] ");
    message += text;
    // The empty value list keeps a "%" in the server's text literal: "50% done" is logged as
    // "[HTTP] 50% done". The buffer is separate from those log() uses, which may be rewritten
    // while this one is being read.
    log(Level::emergency, message, {}, where);
    keepSmall(message);
}

void Logger::requestLine(const RequestLineFields& fields, CallSite where) {
    if (outputs_.empty()) return;
    thread_local std::string message;
    message.clear();
    appendRequestLine(message, fields);
    // This path skips the escaping in log(), so appendRequestLine must deliver text that already
    // has its control bytes escaped.
    write(Level::debug, message, where);
    keepSmall(message);
}

void Logger::accessLine(const AccessRecord& record, bool apacheFormat, CallSite where) {
    if (outputs_.empty()) return;
    thread_local std::string message;
    message.clear();
    appendAccessLine(message, record, apacheFormat);
    // Also goes past the escaping in log(), so the same rule holds for appendAccessLine. The
    // emergency level gives access lines the "[M]" tag.
    write(Level::emergency, message, where);
    keepSmall(message);
}

}  // namespace logging
