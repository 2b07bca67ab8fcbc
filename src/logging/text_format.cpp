/*
 * Fills printf-like placeholders in a format with text values and appends the result to the
 * caller's string. One pass over the format copies literal text and parses flags, width, precision
 * and verb for each placeholder; the verb then picks the next value and sends it, possibly cut or
 * quoted, to be padded. Lengths are counted in runes through decodeRune, so multi-byte characters
 * line up and are never split. Format mistakes become visible markers in the output, and no state
 * outlives a call.
 */
#include "logging/text_format.hpp"

namespace logging::detail {

namespace {

// Widths beyond this are a mistake in the format, not a wish for megabytes of blanks.
constexpr std::size_t kMaxWidth = 1'000'000;

// hasPrecision is kept apart from precision because 0 is a valid precision: "%.0s" prints nothing
// of the value, while "%s" prints all of it.
struct Placeholder {
    bool leftAlign = false;
    bool zeroPad = false;
    std::size_t width = 0;
    bool hasPrecision = false;
    std::size_t precision = 0;
};

// Returns a view into `text`, so the caller's bytes must outlive it. A count beyond the end gives
// the whole text.
std::string_view firstRunes(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    for (; count > 0 && bytes < text.size(); --count) bytes += decodeRune(text.substr(bytes)).size;
    return text.substr(0, bytes);
}

// Reads a decimal number at `pos`; false when it exceeds kMaxWidth.
bool readNumber(std::string_view format, std::size_t& pos, std::size_t& number) {
    // Without digits the result is 0 and true, so "%.s" means precision 0.
    number = 0;
    bool fits = true;
    for (; pos < format.size() && format[pos] >= '0' && format[pos] <= '9'; ++pos) {
        // Accumulation stops once the limit is passed, so a long digit run cannot overflow, but
        // the loop still consumes every digit and leaves `pos` at the verb. On failure `number`
        // holds an over-limit value that the caller must discard.
        if (fits) number = number * 10 + static_cast<std::size_t>(format[pos] - '0');
        if (number > kMaxWidth) fits = false;
    }
    return fits;
}

void appendField(std::string& out, std::string_view text, const Placeholder& field, bool numeric) {
    const std::size_t length = runeCount(text);
    // The comparison guards the unsigned subtraction: a text longer than the width gets no padding
    // and is not cut.
    const std::size_t padding = field.width > length ? field.width - length : 0;
    // Left alignment wins over zero padding, since trailing zeros would change a number.
    if (field.leftAlign) {
        out += text;
        out.append(padding, ' ');
    } else if (field.zeroPad) {
        // zeros go between the sign and the digits, as for a number
        if (numeric && !text.empty() && (text[0] == '-' || text[0] == '+')) {
            // The sign is already counted in `length`: "-42" at width 6 gets three zeros and
            // becomes "-00042". With `numeric` false it would be "000-42".
            out += text[0];
            text.remove_prefix(1);
        }
        out.append(padding, '0');
        out += text;
    } else {
        out.append(padding, ' ');
        out += text;
    }
}

// Writes exactly `digits` digits, highest first, dropping higher bits: 0x1B with 2 digits uses
// shifts 4 and 0 and gives "1b".
void appendHex(std::string& out, char32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool printable(char32_t rune) {
    if (rune < 0x80) return rune >= 0x20 && rune != 0x7F;
    // C1 controls and the line and paragraph separators would disturb the line on a console
    return !(rune <= 0x9F || rune == 0x2028 || rune == 0x2029);
}

}  // namespace

std::size_t runeCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decodeRune(text.substr(pos)).size;
    return count;
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const Rune rune = decodeRune(text.substr(pos));
        const std::string_view bytes = text.substr(pos, rune.size);
        pos += rune.size;
        if (!rune.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
            continue;
        }
        // Each `continue` moves on to the next rune of the enclosing loop, skipping the printable
        // test below.
        switch (rune.value) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (printable(rune.value)) {
            out += bytes;
        } else if (rune.value < 0x80) {
            out += "\\x";
            appendHex(out, rune.value, 2);
        } else {
            // Four digits are enough: the largest rune that printable refuses is 0x2029.
            out += "\\u";
            appendHex(out, rune.value, 4);
        }
    }
    out += '"';
}

void appendFormatted(std::string& out,
                     std::string_view format,
                     std::span<const std::string_view> values) {
    std::size_t nextValue = 0;
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t percent = format.find('%', pos);
        if (percent == std::string_view::npos) {
            out += format.substr(pos);
            break;
        }
        out += format.substr(pos, percent - pos);
        pos = percent + 1;

        Placeholder field;
        // A leading 0 is taken here as a flag, so "%05d" yields zeroPad and width 5. The flags
        // '+', '#' and blank are accepted without effect.
        for (; pos < format.size(); ++pos) {
            const char flag = format[pos];
            if (flag == '-') {
                field.leftAlign = true;
            } else if (flag == '0') {
                field.zeroPad = true;
            } else if (flag != '+' && flag != '#' && flag != ' ') {
                break;
            }
        }
        if (!readNumber(format, pos, field.width)) {
            // The marker goes out first and the placeholder is still processed, so the values
            // after it keep their places.
            out += "%!(BADWIDTH)";
            field.width = 0;
        }
        if (pos < format.size() && format[pos] == '.') {
            ++pos;
            field.hasPrecision = true;
            if (!readNumber(format, pos, field.precision)) {
                out += "%!(BADPREC)";
                field.hasPrecision = false;
            }
        }
        if (pos >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // The verb is taken as a whole rune, so an unknown multi-byte one is echoed intact in the
        // markers.
        const std::string_view verb = format.substr(pos, decodeRune(format.substr(pos)).size);
        pos += verb.size();
        // Handled before any value is looked at, so "%%" neither uses one up nor reports one
        // missing.
        if (verb == "%") {
            out += '%';
            continue;
        }
        if (nextValue == values.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        // An unknown verb uses up its value too, which then appears in its marker and not again
        // among the extras.
        std::string_view value = values[nextValue++];
        switch (verb[0]) {
            case 's':
            case 'v':
                appendField(out,
                            field.hasPrecision ? firstRunes(value, field.precision) : value,
                            field,
                            false);
                break;
            case 'd':
                // values arrive as text; a number is already in decimal
                appendField(out, value, field, true);
                break;
            case 'q': {
                std::string quoted;
                // Precision cuts the raw value, while width counts the quoted result: "%6.2q" with
                // abc gives two blanks and then "ab" in quotes.
                appendQuoted(quoted,
                             field.hasPrecision ? firstRunes(value, field.precision) : value);
                appendField(out, quoted, field, false);
                break;
            }
            default:
                out += "%!";
                out += verb;
                out += "(string=";
                out += value;
                out += ')';
        }
    }
    // Reached after a missing verb as well. Format "a" with values x and y gives "a%!(EXTRA
    // string=x, string=y)".
    if (nextValue < values.size()) {
        out += "%!(EXTRA ";
        for (std::size_t i = nextValue; i < values.size(); ++i) {
            if (i != nextValue) out += ", ";
            out += "string=";
            out += values[i];
        }
        out += ')';
    }
}

}  // namespace logging::detail
