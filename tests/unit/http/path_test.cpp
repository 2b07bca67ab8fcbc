/*
 * Pins down the text that comes out of cleaning paths and undoing percent escapes. cleanPath and
 * percentDecodePath run from tables, one row per test, and cleanRootedPath has two direct checks.
 * The functions are tested apart: no case here feeds a decoded path into the cleaner.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct CleanCase {
    std::string name, in, want;
};

void PrintTo(const CleanCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanPath : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPath, Cleans) {
    EXPECT_EQ(http::cleanPath(GetParam().in), GetParam().want);
}

// A leading slash decides what a spare .. does. /a/b/../../.. has three ups for two names and
// stops at /, while in a/../../b the first up cancels a and the second is kept, giving ../b. Names
// such as ..b and ... merely contain dots and stay.
INSTANTIATE_TEST_SUITE_P(
    Table,
    CleanPath,
    testing::Values(CleanCase{"double_slash", "/kelvra//version", "/kelvra/version"},
                    CleanCase{"dot_dot_at_root", "/../a", "/a"},
                    CleanCase{"trailing_slash", "/a/", "/a"},
                    CleanCase{"root", "/", "/"},
                    CleanCase{"empty", "", "."},
                    CleanCase{"only_slashes", "///", "/"},
                    CleanCase{"dots_to_root", "/a/b/../../..", "/"},
                    CleanCase{"relative_climbs", "a/../../b", "../b"},
                    CleanCase{"relative_keeps_leading_ups", "../../a/..", "../.."},
                    CleanCase{"relative_to_dot", "a/..", "."},
                    CleanCase{"dot_and_dot_dot", "/a/./b/../c/", "/a/c"},
                    CleanCase{"dots_inside_names", "/a/..b/.c/...", "/a/..b/.c/..."}),
    [](const auto& info) { return info.param.name; });

// The result is rooted even for relative input: the leading .. of ../a//b/ is dropped, and empty
// input gives / where cleanPath gives a dot.
TEST(CleanRootedPath, RootsARelativePath) {
    EXPECT_EQ(http::cleanRootedPath("../a//b/"), "/a/b");
    EXPECT_EQ(http::cleanRootedPath(""), "/");
}

struct DecodeCase {
    std::string name, in;
    std::optional<std::string> want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PercentDecodePath : public testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodePath, Decodes) {
    EXPECT_EQ(http::percentDecodePath(GetParam().in), GetParam().want);
}

// Two hex digits of either case make one byte: %4a and %4A both give 0x4A, the letter J. %2F turns
// into an ordinary slash, so after decoding it can't be told from a separator. A malformed escape
// refuses the whole path.
INSTANTIATE_TEST_SUITE_P(Table,
                         PercentDecodePath,
                         testing::Values(DecodeCase{"plain", "/kelvra/version", "/kelvra/version"},
                                         DecodeCase{"space_and_slash", "/a%20b%2Fc", "/a b/c"},
                                         DecodeCase{"mixed_case_hex", "%4a%4A", "JJ"},
                                         DecodeCase{"escape_at_end", "/a%41", "/aA"},
                                         DecodeCase{"plus_stays", "/a+b", "/a+b"},
                                         DecodeCase{"bad_digits", "/a%zz", std::nullopt},
                                         DecodeCase{"one_digit", "/a%4", std::nullopt},
                                         DecodeCase{"lone_percent", "%", std::nullopt},
                                         DecodeCase{"percent_before_slash", "/%/a", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
