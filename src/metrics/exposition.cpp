/*
 * Appends metric families and samples as text straight to the caller's string. A call to family
 * comes first and its samples follow; nothing here checks that order, or that a name is valid. The
 * sample overloads and histogram turn their numbers into text and hand them to line, which puts
 * down name, labels and value.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// HELP texts escape backslash and line feed only.
void appendHelp(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

// The largest uint64_t has 20 digits, so 24 characters suffice and the error code of to_chars
// needs no look.
std::string formatCount(uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

std::string formatValue(double value) {
    // NaN and the infinities are taken out first, since to_chars would spell them nan and inf.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // As Go's 'g' format writes it, which the Prometheus clients use: 0.0001, 1e-05.
    char text[32];
    // The longest result, such as -2.2250738585072014e-308, has 24 characters, so the buffer
    // cannot run out.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general).ptr;
    return std::string(text, end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).push_back(' ');
    appendHelp(out_, help);
    out_.append("\n# TYPE ").append(name).append(" ").append(type).push_back('\n');
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
    line(name, "", labels, nullptr, formatCount(value));
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, double value) {
    line(name, "", labels, nullptr, formatValue(value));
}

void Exposition::histogram(std::string_view name,
                           std::span<const Label> labels,
                           std::span<const double> bounds,
                           std::span<const uint64_t> counts,
                           double sum) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        // Bounds 0.1 and 0.5 with counts 2, 3 and 1 give le="0.1" 2, le="0.5" 5 and le="+Inf" 6,
        // and _count repeats the 6. The counts must be one entry longer than the bounds, or the
        // +Inf line is missing.
        cumulative += counts[i];
        const std::string bound = i < bounds.size() ? formatValue(bounds[i]) : "+Inf";
        const Label le{"le", bound};
        line(name, "_bucket", labels, &le, formatCount(cumulative));
    }
    line(name, "_sum", labels, nullptr, formatValue(sum));
    line(name, "_count", labels, nullptr, formatCount(cumulative));
}

void Exposition::line(std::string_view name,
                      std::string_view suffix,
                      std::span<const Label> labels,
                      const Label* extra,
                      std::string_view value) {
    out_.append(name).append(suffix);
    // Without labels the braces are left out altogether; a histogram's le comes after the caller's
    // labels.
    if (!labels.empty() || extra) {
        out_.push_back('{');
        bool first = true;
        auto append = [&](const Label& label) {
            if (!first) out_.push_back(',');
            first = false;
            out_.append(label.name).append("=\"");
            appendLabelValue(out_, label.value);
            out_.push_back('"');
        };
        for (const Label& label : labels) append(label);
        if (extra) append(*extra);
        out_.push_back('}');
    }
    out_.push_back(' ');
    out_.append(value).push_back('\n');
}

}  // namespace metrics
