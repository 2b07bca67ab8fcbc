#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

struct Label {
    std::string_view name;
    std::string_view value;
};

// Writes metrics in the Prometheus text exposition format, version 0.0.4: each family's HELP
// and TYPE lines, then its samples, one per line.
class Exposition {
public:
    explicit Exposition(std::string& out) : out_(out) {}

    // Opens a family: "counter", "gauge" or "histogram". Its samples follow before the next.
    void family(std::string_view name, std::string_view type, std::string_view help);

    void sample(std::string_view name, std::span<const Label> labels, uint64_t value);
    void sample(std::string_view name, std::span<const Label> labels, double value);

    // One label set of a histogram: `counts` holds the observations of each bucket (not
    // cumulative), the last one above every bound; written as cumulative _bucket lines up to
    // le="+Inf", _sum and _count.
    void histogram(std::string_view name,
                   std::span<const Label> labels,
                   std::span<const double> bounds,
                   std::span<const uint64_t> counts,
                   double sum);

private:
    void line(std::string_view name,
              std::string_view suffix,
              std::span<const Label> labels,
              const Label* extra,
              std::string_view value);

    std::string& out_;
};

// A label value as it goes between the double quotes: backslash, double quote and line feed
// escaped.
void appendLabelValue(std::string& out, std::string_view value);

// A sample value: the shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

}  // namespace metrics
