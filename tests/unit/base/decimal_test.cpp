/*
 * Checks the parsing of unsigned decimal text against an inclusive limit, as one table of text,
 * limit, treatment of larger values and expected result. Text that is not made of digits alone
 * gives no value under either treatment. A number past the limit gives no value when refused, and
 * the limit itself when saturated: 70000 with the limit 65536 becomes 65536.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct DecimalCase {
    std::string name, text;
    uint64_t limit;
    base::PastLimit past;
    std::optional<uint64_t> want;
};

// GoogleTest finds this overload through the argument's namespace and shows the case by name in
// failure messages, not as raw bytes.
void PrintTo(const DecimalCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseDecimal : public testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimal, GivesTheValue) {
    const DecimalCase& c = GetParam();
    EXPECT_EQ(base::parseDecimal(c.text, c.limit, c.past), c.want);
}

using enum base::PastLimit;

// The pair ending in 615 and 616 stands on either side of 2^64, so overflow must be noticed before
// the arithmetic wraps round to a small number.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ParseDecimal,
    testing::Values(
        DecimalCase{"zero", "0", kMax, refused, 0},
        DecimalCase{"leading_zeros", "0042", kMax, refused, 42},
        DecimalCase{"largest", "18446744073709551615", kMax, refused, kMax},
        DecimalCase{"past_64_bits", "18446744073709551616", kMax, refused, {}},
        DecimalCase{"past_64_bits_saturates", "99999999999999999999999", kMax, saturates, kMax},
        DecimalCase{"at_the_limit",
                    "9223372036854775807",
                    9223372036854775807u,
                    refused,
                    9223372036854775807u},
        DecimalCase{"past_the_limit", "9223372036854775808", 9223372036854775807u, refused, {}},
        DecimalCase{"past_the_limit_saturates", "70000", 65536, saturates, 65536},
        // A digit alone may be past a small limit.
        DecimalCase{"digit_past_a_small_limit", "7", 5, refused, {}},
        DecimalCase{"empty", "", kMax, refused, {}},
        DecimalCase{"plus", "+1", kMax, refused, {}},
        DecimalCase{"minus", "-1", kMax, refused, {}},
        DecimalCase{"blank", " 1", kMax, refused, {}},
        DecimalCase{"point", "1.5", kMax, refused, {}},
        // Past the limit, a later letter still makes the text no number.
        DecimalCase{"letter_after_overflow", "99999999999999999999x", kMax, saturates, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
