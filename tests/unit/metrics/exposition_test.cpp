/*
 * Checks the text written for a metrics page, in the Prometheus text format. Two tables cover the
 * pieces, label values and numbers; the remaining tests have an Exposition write whole families,
 * samples and histograms into a string and compare it byte for byte.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct EscapeCase {
    std::string name, in, want;
};

class LabelValues : public testing::TestWithParam<EscapeCase> {};

// A label value stands between double quotes on one line, so a raw quote or line feed would end it
// early, and a raw backslash would be read as an escape.
TEST_P(LabelValues, EscapeBackslashQuoteAndLineFeedOnly) {
    std::string out;
    metrics::appendLabelValue(out, GetParam().in);
    EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         LabelValues,
                         testing::Values(EscapeCase{"plain", "/kelvra/:id", "/kelvra/:id"},
                                         EscapeCase{"backslash", "a\\b", "a\\\\b"},
                                         EscapeCase{"quote", "say \"hi\"", "say \\\"hi\\\""},
                                         EscapeCase{"line_feed", "a\nb", "a\\nb"},
                                         // Tabs, carriage returns and UTF-8 pass as they are.
                                         EscapeCase{"others_kept", "\t\r\xc3\xa9", "\t\r\xc3\xa9"},
                                         EscapeCase{"empty", "", ""}),
                         [](const auto& info) { return info.param.name; });

struct ValueCase {
    std::string name;
    double in;
    std::string want;
};

class Values : public testing::TestWithParam<ValueCase> {};

TEST_P(Values, AreWrittenAsTheClientsWriteThem) {
    EXPECT_EQ(metrics::formatValue(GetParam().in), GetParam().want);
}

// The exponent form takes over below 0.0001 and for large numbers, and no digit is dropped:
// 1797881025.15 keeps all twelve as 1.79788102515e+09.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Values,
    testing::Values(ValueCase{"whole", 5, "5"},
                    ValueCase{"fraction", 0.25, "0.25"},
                    ValueCase{"small_fixed", 0.0001, "0.0001"},
                    ValueCase{"small_exponent", 0.00001, "1e-05"},
                    ValueCase{"large", 1797881025.15, "1.79788102515e+09"},
                    ValueCase{"plus_infinity", std::numeric_limits<double>::infinity(), "+Inf"},
                    ValueCase{"minus_infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
                    ValueCase{"not_a_number", std::nan(""), "NaN"}),
    [](const auto& info) { return info.param.name; });

TEST(Exposition, FamilyLinesEscapeTheirHelpAndPrecedeTheSamples) {
    std::string page;
    // The Exposition writes straight into page, so page must outlive it.
    metrics::Exposition out(page);
    out.family("kelvra_x_total", "counter", "Counts a\\b\nand more.");
    const metrics::Label labels[] = {{"route", "/a\"b"}, {"code", "200"}};
    // The largest uint64_t shows that whole counts don't pass through a double, which would round
    // this one up to 18446744073709551616.
    out.sample("kelvra_x_total", labels, uint64_t(18446744073709551615ull));
    // Without labels the braces are left out as well.
    out.sample("kelvra_x_total", {}, 0.5);
    EXPECT_EQ(page,
              "# HELP kelvra_x_total Counts a\\\\b\\nand more.\n"
              "# TYPE kelvra_x_total counter\n"
              "kelvra_x_total{route=\"/a\\\"b\",code=\"200\"} 18446744073709551615\n"
              "kelvra_x_total 0.5\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeUpToInfinity) {
    std::string page;
    metrics::Exposition out(page);
    const double bounds[] = {0.001, 0.1};
    // One count for each bucket, with one more entry than there are bounds. The page adds them up
    // as it goes: 2, then 2 + 0 = 2, then 2 + 0 + 3 = 5, and the _count line repeats the last sum.
    const uint64_t counts[] = {2, 0, 3};  // the last above every bound
    const metrics::Label labels[] = {{"route", "static"}};
    out.histogram("d_seconds", labels, bounds, counts, 1.5);
    EXPECT_EQ(page,
              "d_seconds_bucket{route=\"static\",le=\"0.001\"} 2\n"
              "d_seconds_bucket{route=\"static\",le=\"0.1\"} 2\n"
              "d_seconds_bucket{route=\"static\",le=\"+Inf\"} 5\n"
              "d_seconds_sum{route=\"static\"} 1.5\n"
              "d_seconds_count{route=\"static\"} 5\n");
}

TEST(Exposition, HistogramWithoutLabelsCarriesOnlyLe) {
    std::string page;
    metrics::Exposition out(page);
    const double bounds[] = {1};
    const uint64_t counts[] = {0, 0};
    // With no labels of its own, le stands alone in the braces with no comma before it, and the
    // sum and count lines have no braces. Empty buckets are still written.
    out.histogram("d_seconds", {}, bounds, counts, 0);
    EXPECT_EQ(page,
              "d_seconds_bucket{le=\"1\"} 0\n"
              "d_seconds_bucket{le=\"+Inf\"} 0\n"
              "d_seconds_sum 0\n"
              "d_seconds_count 0\n");
}

}  // namespace
