/*
 * Checks that text is escaped for a log line so that control bytes cannot break the line or drive
 * a terminal. Each row runs through both the escaping function and the predicate that tells
 * whether escaping is needed.
 */
#include "logging/log_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct EscapeCase {
    std::string name, in;
    bool quote;
    std::string want;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class LogSafe : public testing::TestWithParam<EscapeCase> {};

TEST_P(LogSafe, Escapes) {
    const EscapeCase& c = GetParam();
    std::string out = "kept|";
    logging::appendLogSafe(out, c.in, c.quote);
    EXPECT_EQ(out, "kept|" + c.want);
    // The predicate must be true exactly when escaping would change the text.
    EXPECT_EQ(logging::needsLogEscape(c.in, c.quote), c.want != c.in);
}

// Control bytes become \x and two uppercase hex digits, so "\r\n" gives "\\x0D\\x0A"; tab is
// exempt. A double quote is escaped only when `quote` is set. The NUL row passes its length, since
// a plain literal would end at the first byte.
INSTANTIATE_TEST_SUITE_P(
    Table,
    LogSafe,
    testing::Values(
        EscapeCase{
            "ordinary_text_as_it_is", "/kelvra/workflow/abc-1", false, "/kelvra/workflow/abc-1"},
        EscapeCase{"empty", "", false, ""},
        EscapeCase{"tab_backslash_and_utf8_kept",
                   "a\tb\\x1b \xc3\xa9\xe2\x82\xac",
                   false,
                   "a\tb\\x1b \xc3\xa9\xe2\x82\xac"},
        EscapeCase{"terminal_title_and_clear_screen",
                   "q\x1b]0;PWNED\x07\x1b[2J",
                   false,
                   "q\\x1B]0;PWNED\\x07\\x1B[2J"},
        EscapeCase{"line_ends", "a\r\nb\n", false, "a\\x0D\\x0Ab\\x0A"},
        EscapeCase{"nul_and_delete", std::string("\0\x7f\x1f", 3), false, "\\x00\\x7F\\x1F"},
        EscapeCase{"quote_kept_outside_quoted_fields", "say \"hi\"", false, "say \"hi\""},
        EscapeCase{
            "quote_escaped_inside_quoted_fields", "say \"hi\"\n", true, "say \\x22hi\\x22\\x0A"},
        EscapeCase{"high_bytes_not_utf8_kept", "\xff\x80", false, "\xff\x80"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
