/*
 * Checks two parsers of Linux proc text against literal strings, so no live process is read. One
 * table drives the stat line test: a row that parses must yield the same six numbers, and a row
 * that does not must yield an empty optional. Boot time has a plain test of its own.
 */
#include "metrics/process_metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Fields 3 to 24 of proc(5), and a few after them.
const std::string kAfterName =
    " S 1 10 10 0 -1 4194560 900 0 0 0 150 25 0 0 20 0 17 0 4242 1220329472 2313 "
    "18446744073709551615 1 1 0 0 0";

struct StatCase {
    std::string name;
    std::string line;
    bool parses;
};

class ProcStatLines : public testing::TestWithParam<StatCase> {};

// The name in parentheses is free text, so the fields are counted from the last closing one. In
// "4711 (a) b (c) 7)" they start after "7)", where S is field 3, 150 is field 14 and 4242 is field
// 22.
TEST_P(ProcStatLines, ReadTheFieldsAfterTheLastParenthesis) {
    const std::optional<metrics::ProcStat> stat = metrics::parseProcStat(GetParam().line);
    ASSERT_EQ(stat.has_value(), GetParam().parses);
    // Rows expected to fail hold no value, and dereferencing the empty optional would be
    // undefined.
    if (!stat) return;
    EXPECT_EQ(stat->userTicks, 150u);
    EXPECT_EQ(stat->systemTicks, 25u);
    EXPECT_EQ(stat->threads, 17u);
    EXPECT_EQ(stat->startTicks, 4242u);
    EXPECT_EQ(stat->virtualBytes, 1220329472u);
    EXPECT_EQ(stat->residentPages, 2313u);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    ProcStatLines,
    testing::Values(StatCase{"plain_name", "4711 (kelvra-workflow)" + kAfterName, true},
                    // A name may hold spaces and parentheses of its own.
                    StatCase{"name_with_parentheses", "4711 (a) b (c) 7)" + kAfterName, true},
                    StatCase{"with_line_feed", "4711 (k)" + kAfterName + "\n", true},
                    StatCase{"cut_short", "4711 (k) S 1 10 10 0 -1 4194560 900", false},
                    StatCase{"no_parenthesis", "4711 k" + kAfterName, false},
                    StatCase{"field_not_a_number",
                             "4711 (k) S 1 10 10 0 -1 4194560 900 0 0 0 "
                             "x 25 0 0 20 0 17 0 4242 1220329472 2313",
                             false},
                    StatCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(ProcStat, BootTimeIsTheBtimeLine) {
    EXPECT_EQ(metrics::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1797800000\nprocesses 9\n"),
              1797800000u);
    EXPECT_EQ(metrics::parseBootTime("cpu  1 2 3\n"), std::nullopt);
    EXPECT_EQ(metrics::parseBootTime("btime x\n"), std::nullopt);
}

}  // namespace
