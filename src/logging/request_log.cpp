/*
 * Composes the log text for one request: a coloured request line, or an access line in an
 * Apache-like or a JSON form. The append functions add to the caller's buffer, and the format
 * functions wrap them around an empty string. Text from the request is escaped field by field, by
 * the rules of the form it goes into, before the line is put together. Durations are built
 * backwards in a fixed buffer, and times come from the local time helpers. No state is kept
 * between calls.
 */
#include "logging/request_log.hpp"

#include "logging/local_time.hpp"
#include "logging/log_text.hpp"
#include "logging/text_format.hpp"

#include <array>
#include <charconv>
#include <optional>

namespace logging {

namespace {

// The host part of "host:port" or "[host]:port"; nothing when the text has no such form
// (no port, or an IPv6 address without brackets).
std::optional<std::string_view> hostOf(std::string_view hostPort) {
    // The last colon is taken, since a bracketed host has colons of its own.
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::size_t hostStart = 0;
    std::size_t hostEnd = 0;
    // A colon was found, so the text is not empty and front() is valid.
    if (hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        // The port's colon must follow the bracket directly: in "[a:b]:80" the bracket closes at
        // 4, the colon is at 5, and the host is "a:b".
        if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
        host = hostPort.substr(1, close - 1);
        hostStart = 1;
        hostEnd = close + 1;
    } else {
        host = hostPort.substr(0, colon);
        // A second colon without brackets leaves it unclear where the host ends.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // Brackets are allowed only as the one enclosing pair. The searches start behind that pair's
    // own characters, or at 0 when there is none.
    if (hostPort.find('[', hostStart) != std::string_view::npos) return std::nullopt;
    if (hostPort.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
    return host;
}

// Fixed room for the longest duration text, "-2562047h47m16.854775808s".
struct ElapsedBuffer {
    // Filled from the back, because digits come out lowest first; start moves down and the text
    // runs from it to the end. put does not check for room: the longest text takes 25 of the 32
    // bytes.
    std::array<char, 32> bytes;
    std::size_t start = bytes.size();

    void put(char c) { bytes[--start] = c; }

    void put(std::string_view text) {
        for (auto it = text.rbegin(); it != text.rend(); ++it) put(*it);
    }

    // Writes `precision` decimals of `value` (trailing zeros and a bare point left out)
    // and returns what remains above them.
    uint64_t putFraction(uint64_t value, int precision) {
        // Zeros are dropped until the first other digit from the right. For 1,500,000 with
        // precision 6, five zeros vanish, then "5" and "." are put and 1 is returned, giving "1.5"
        // once the integer is added.
        bool significant = false;
        for (int i = 0; i < precision; ++i) {
            const auto digit = static_cast<char>(value % 10);
            significant = significant || digit != 0;
            if (significant) put(static_cast<char>('0' + digit));
            value /= 10;
        }
        if (significant) put('.');
        return value;
    }

    void putInteger(uint64_t value) {
        // The body runs at least once, so 0 still gives a digit, as in "1m0s".
        do {
            put(static_cast<char>('0' + value % 10));
            value /= 10;
        } while (value > 0);
    }

    std::string_view text() const { return {bytes.data() + start, bytes.size() - start}; }
};

ElapsedBuffer composeElapsed(std::chrono::nanoseconds elapsed) {
    ElapsedBuffer buffer;
    const int64_t count = elapsed.count();
    // Taking the magnitude as unsigned also covers the lowest count, whose negation does not fit
    // in int64_t.
    uint64_t remaining =
        count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    constexpr uint64_t kMicrosecond = 1'000;
    constexpr uint64_t kMillisecond = 1'000'000;
    constexpr uint64_t kSecond = 1'000'000'000;
    // Handled apart, since the branch below would print zero as "0ns".
    if (remaining == 0) {
        buffer.put("0s");
        return buffer;
    }
    if (remaining < kSecond) {
        int precision = 0;
        if (remaining < kMicrosecond) {
            buffer.put("ns");
        } else if (remaining < kMillisecond) {
            precision = 3;
            buffer.put("\u00b5s");
        } else {
            precision = 6;
            buffer.put("ms");
        }
        // The fraction has to be put before the integer, as the buffer grows to the left; the
        // nesting ensures that order.
        buffer.putInteger(buffer.putFraction(remaining, precision));
    } else {
        buffer.put('s');
        // For 3,661,500,000,000 ns this puts ".5" and leaves 3661 seconds; that gives 1 second and
        // 61 minutes, then 1 minute and 1 hour: "1h1m1.5s".
        remaining = buffer.putFraction(remaining, 9);
        buffer.putInteger(remaining % 60);
        remaining /= 60;
        // Larger units appear only when reached, but smaller ones stay even at zero: one hour is
        // "1h0m0s".
        if (remaining > 0) {
            buffer.put('m');
            buffer.putInteger(remaining % 60);
            remaining /= 60;
            if (remaining > 0) {
                buffer.put('h');
                buffer.putInteger(remaining);
            }
        }
    }
    // The sign comes last because the text is built from its end.
    if (count < 0) buffer.put('-');
    return buffer;
}

constexpr std::string_view kReset = "\x1b[0m";

std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[97;43m";
    // Codes below 200 land here too, together with 500 and above.
    return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[97;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    // The comparison is case-sensitive; an unlisted method is shown without a colour.
    return kReset;
}

template <typename Number>
void appendDecimal(std::string& out, Number value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

detail::CivilTime requestTimeOf(const AccessRecord& record) {
    // A record marked zeroTime prints the fixed year 1 date in UTC, and its requestTime is not
    // read.
    return record.zeroTime ? detail::zeroCivilTime() : detail::localTime(record.requestTime);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view withoutLeadingBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view withoutTrailingBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

void appendApacheLine(std::string& out, const AccessRecord& record) {
    // The line is trimmed of blanks and line ends at both ends (trimFrom); the fields at its
    // ends are trimmed before their escapes, which would hide a line end from that.
    const std::string_view userAgent = withoutTrailingBlanks(record.userAgent);
    // With no user agent left, the referrer becomes the last field of the line and needs the same
    // trim.
    const std::string_view referrer =
        userAgent.empty() ? withoutTrailingBlanks(record.referrer) : record.referrer;
    static constexpr std::array<std::string_view, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const detail::CivilTime time = requestTimeOf(record);
    appendLogSafe(out, withoutLeadingBlanks(record.remoteAddr));
    out += " - - [";
    detail::appendPadded(out, time.day, 2);
    out += '/';
    // Months count from 1 and the table from 0.
    out += kMonths[static_cast<std::size_t>(time.month - 1)];
    out += '/';
    detail::appendPadded(out, time.year, 4);
    out += ' ';
    // A 12-hour clock without a morning or afternoon mark: hour 0 and hour 12 both print 12, and
    // hour 15 prints 03.
    detail::appendPadded(out, time.hour % 12 == 0 ? 12 : time.hour % 12, 2);
    out += ':';
    detail::appendPadded(out, time.minute, 2);
    out += ':';
    detail::appendPadded(out, time.second, 2);
    out += "] \"";
    // These three fields stand inside quotation marks, so a quotation mark in them is escaped as
    // well; the address, referrer and user agent are unquoted and keep theirs.
    appendLogSafe(out, record.method, true);
    out += ' ';
    appendLogSafe(out, record.target, true);
    out += ' ';
    appendLogSafe(out, record.protocol, true);
    out += ' ';
    appendDecimal(out, record.status);
    out += ' ';
    appendDecimal(out, record.bodyBytes);
    out += "\" ";
    // whole seconds and the rest added as two doubles, then rounded to six decimals
    const int64_t nanos = record.elapsed.count();
    const double seconds = static_cast<double>(nanos / 1'000'000'000) +
                           static_cast<double>(nanos % 1'000'000'000) / 1e9;
    // 1,234,567,890 ns becomes 1 + 0.23456789 and prints as "1.234568".
    char digits[64];
    out.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 6).ptr);
    out += ' ';
    appendLogSafe(out, referrer);
    out += ' ';
    appendLogSafe(out, userAgent);
}

// The inside of a JSON string; "<", ">" and "&" stay as they are, bytes that are not UTF-8
// become U+FFFD.
void appendJsonEscaped(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const detail::Rune rune = detail::decodeRune(text.substr(pos));
        const std::string_view bytes = text.substr(pos, rune.size);
        // Moves on before the validity check, so a bad sequence is also stepped over; the loop
        // ends only if the decoder reports a size of at least 1 for non-empty text.
        pos += rune.size;
        if (!rune.valid) {
            out += "\\ufffd";
            continue;
        }
        switch (rune.value) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // valid JSON, but not valid JavaScript string text
            case 0x2028:
                out += "\\u2028";
                break;
            case 0x2029:
                out += "\\u2029";
                break;
            default:
                if (rune.value < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[rune.value >> 4];
                    out += kHex[rune.value & 0xF];
                } else {
                    // Copies the original bytes, so valid UTF-8 passes through without being
                    // encoded again.
                    out += bytes;
                }
        }
    }
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    appendJsonEscaped(out, text);
    out += '"';
}

void appendRfc3339(std::string& out, const detail::CivilTime& time) {
    detail::appendPadded(out, time.year, 4);
    out += '-';
    detail::appendPadded(out, time.month, 2);
    out += '-';
    detail::appendPadded(out, time.day, 2);
    out += 'T';
    detail::appendPadded(out, time.hour, 2);
    out += ':';
    detail::appendPadded(out, time.minute, 2);
    out += ':';
    detail::appendPadded(out, time.second, 2);
    // A zero fraction must not enter the loop below, which would never find a last digit other
    // than 0.
    if (time.nanosecond != 0) {
        int64_t fraction = time.nanosecond;
        int digits = 9;
        // Each dropped zero also narrows the width, which keeps the leading zeros: 5,000,000 ns
        // becomes 5 at width 3, so ".005".
        for (; fraction % 10 == 0; fraction /= 10) --digits;
        out += '.';
        detail::appendPadded(out, fraction, digits);
    }
    if (time.utcOffsetSeconds == 0) {
        out += 'Z';
        return;
    }
    // Seconds of the offset are cut off. 19,800 seconds give 330 minutes, written "+05:30".
    const long offsetMinutes = time.utcOffsetSeconds / 60;
    out += offsetMinutes < 0 ? '-' : '+';
    // The sign is taken off before dividing, or both the hours and the minutes could come out
    // negative.
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    detail::appendPadded(out, magnitude / 60, 2);
    out += ':';
    detail::appendPadded(out, magnitude % 60, 2);
}

void appendJsonLine(std::string& out, const AccessRecord& record) {
    out += R"({"remote_addr":)";
    appendJsonString(out, record.remoteAddr);
    out += R"(,"request_time":")";
    appendRfc3339(out, requestTimeOf(record));
    out += R"(","request_method":)";
    appendJsonString(out, record.method);
    out += R"(,"request":")";
    // Three fields share one JSON string here, so the quotation marks are written by hand around
    // the escaped parts.
    appendJsonEscaped(out, record.method);
    out += ' ';
    appendJsonEscaped(out, record.target);
    out += ' ';
    appendJsonEscaped(out, record.protocol);
    out += '"';
    out += R"(,"server_protocol":)";
    appendJsonString(out, record.protocol);
    out += R"(,"host":)";
    appendJsonString(out, record.host);
    out += R"(,"status":)";
    appendDecimal(out, record.status);
    out += R"(,"body_bytes_sent":)";
    appendDecimal(out, record.bodyBytes);
    out += R"(,"elapsed_time":)";
    // An integer count of nanoseconds, unlike the decimal seconds of the Apache form.
    appendDecimal(out, record.elapsed.count());
    out += R"(,"http_referrer":)";
    appendJsonString(out, record.referrer);
    out += R"(,"http_user_agent":)";
    appendJsonString(out, record.userAgent);
    out += R"(,"remote_user":)";
    appendJsonString(out, record.remoteUser);
    // The key is left out entirely when there is no subject, not written as null.
    if (record.clientCertSubject) {
        out += R"(,"client_cert_subject":)";
        appendJsonString(out, *record.clientCertSubject);
    }
    out += '}';
}

// Removes blanks and line ends at both ends of out[from, end).
void trimFrom(std::string& out, std::size_t from) {
    while (out.size() > from && isBlank(out.back())) out.pop_back();
    // The end was trimmed first, so a stretch of nothing but blanks is already gone. Text before
    // `from` belongs to the caller and stays.
    std::size_t first = from;
    while (first < out.size() && isBlank(out[first])) ++first;
    out.erase(from, first - from);
}

// The text itself when it needs no escape, else its escaped form kept in `storage`.
std::string_view logSafe(std::string_view text, std::string& storage) {
    // The result may be a view of either argument, so both must outlive it. storage has to start
    // empty, since the escaped text is appended.
    if (!needsLogEscape(text)) return text;
    appendLogSafe(storage, text);
    return storage;
}

}  // namespace

std::string clientAddress(std::string_view forwardedFor, std::string_view remoteAddr) {
    if (!forwardedFor.empty()) {
        // Only the first entry of the comma-separated list counts: "a,b" gives "a". An empty first
        // entry, as in ",b", falls back to remoteAddr.
        const std::string_view first = forwardedFor.substr(0, forwardedFor.find(','));
        // Text that is not in host and port form is used whole.
        if (!first.empty()) return std::string(hostOf(first).value_or(first));
    }
    return std::string(hostOf(remoteAddr).value_or(remoteAddr));
}

std::string elapsedText(std::chrono::nanoseconds elapsed) {
    // Copies the text, because the view points into a temporary buffer.
    return std::string(composeElapsed(elapsed).text());
}

void appendRequestLine(std::string& out, const RequestLineFields& fields) {
    std::string clientAddr, method, path;  // used only by text that needs escaping
    char status[16];
    const std::string_view statusText(
        status, std::to_chars(status, status + sizeof status, fields.status).ptr - status);
    const ElapsedBuffer elapsed = composeElapsed(fields.elapsed);
    // These are views of the locals above, which must live until the line has been formatted.
    const std::array<std::string_view, 10> values{
        logSafe(fields.clientAddr, clientAddr),
        statusColour(fields.status),
        statusText,
        kReset,
        elapsed.text(),
        fields.matched ? "match" : "nomatch",
        methodColour(fields.method),
        logSafe(fields.method, method),
        kReset,
        logSafe(fields.path, path),
    };
    // Colours are values of their own, so their invisible bytes do not count towards the padding
    // of status and method. The ten values must match the placeholders in number and order.
    detail::appendFormatted(out, "|%15s|%s %3d %s|%13s|%8s|%s %-7s %s %-3s", values);
    if (!fields.routePattern.empty()) {
        out += "   r:";
        out += fields.routePattern;
    }
}

std::string formatRequestLine(const RequestLineFields& fields) {
    std::string line;
    appendRequestLine(line, fields);
    return line;
}

void appendAccessLine(std::string& out, const AccessRecord& record, bool apacheFormat) {
    // Remembered so that trimming touches only this line and not what the buffer already held.
    const std::size_t start = out.size();
    if (apacheFormat) {
        appendApacheLine(out, record);
    } else {
        appendJsonLine(out, record);
    }
    trimFrom(out, start);
}

std::string formatAccessLine(const AccessRecord& record, bool apacheFormat) {
    std::string line;
    appendAccessLine(line, record, apacheFormat);
    return line;
}

}  // namespace logging
