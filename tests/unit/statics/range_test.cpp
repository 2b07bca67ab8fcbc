/*
 * Checks the parts that decide how a file request is answered: HTTP dates are parsed and
 * formatted, a Range header is turned into byte ranges for a given size, and conditional headers
 * are weighed against a file's modification time. Most checks run from tables whose rows pair an
 * input with its result. One sample instant, kSample, ties the date, precondition and If-Range
 * tests together, so changing it means changing the date strings too. Malformed input is expected
 * to come back as a value such as nullopt or Kind::invalid.
 */
#include "statics/range.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using Kind = statics::RangeRequest::Kind;

// 1994-11-06 08:49:37 UTC
constexpr sys_seconds kSample{seconds{784111777}};

// An empty optional in the expected value means the text must be rejected as a whole, with no
// partly parsed date.
struct DateCase {
    std::string name, text;
    std::optional<sys_seconds> want;
};

class HttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(HttpDate, Parses) {
    EXPECT_EQ(statics::parseHttpDate(GetParam().text), GetParam().want);
}

// The three accepted spellings of one instant must agree. A two-digit year is placed in its
// century: 94 becomes 1994 and 23 becomes 2023. The asctime form pads a one-digit day with a
// blank, so day 24 is tested too, 18 days after the sample's day 6. The day is checked against its
// month, which is why 31 Nov fails, and nothing may follow the zone.
INSTANTIATE_TEST_SUITE_P(
    Table,
    HttpDate,
    testing::Values(DateCase{"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kSample},
                    DateCase{"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kSample},
                    DateCase{"asctime", "Sun Nov  6 08:49:37 1994", kSample},
                    DateCase{"asctime_two_digit_day",
                             "Thu Nov 24 08:49:37 1994",
                             kSample + std::chrono::days{18}},
                    DateCase{"rfc850_year_2000s",
                             "Monday, 06-Nov-23 08:49:37 GMT",
                             sys_seconds{seconds{1699260577}}},
                    DateCase{"not_gmt", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
                    DateCase{"day_out_of_range", "Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"hour_out_of_range", "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
                    DateCase{"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"trailing_text", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
                    DateCase{"empty", "", std::nullopt},
                    DateCase{"number", "784111777", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(HttpDate, FormatsInGmtAndRoundTrips) {
    EXPECT_EQ(statics::formatHttpDate(kSample), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A value-initialised time point is the epoch, so this fixes the zero padding of day and time
    // as well as the earliest ordinary date.
    EXPECT_EQ(statics::formatHttpDate(sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
    const sys_seconds later{seconds{1709251199}};  // 2024-02-29 23:59:59, a leap day
    EXPECT_EQ(statics::formatHttpDate(later), "Thu, 29 Feb 2024 23:59:59 GMT");
    // Formatting drops nothing here because the type holds whole seconds, so parsing must return
    // exactly the same instant.
    EXPECT_EQ(statics::parseHttpDate(statics::formatHttpDate(later)), later);
}

// A ByteRange is a start and a length, not a start and an end: {90, 10} stands for bytes 90 to 99
// of 100.
struct RangeCase {
    std::string name, header;
    uint64_t size;
    Kind kind;
    std::vector<statics::ByteRange> ranges;
};

class Range : public testing::TestWithParam<RangeCase> {};

TEST_P(Range, Parses) {
    const auto& c = GetParam();
    statics::RangeRequest got = statics::parseRange(c.header, c.size);
    // Kind and ranges are compared separately because several kinds come with an empty list and
    // differ in nothing else.
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.ranges, c.ranges);
}

// The header's end is inclusive, so "0-9" has length 10, and a suffix counts from the end: "-5" of
// 100 starts at 95. Items outside the content are dropped, and noOverlap results when none is
// left. "0-59,40-99" asks for 60 + 60 = 120 bytes, more than the 100 there are, so the whole
// content is sent instead. Numbers too large for 64 bits act as very large values and do not wrap.
// One malformed item makes the entire header invalid, even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Range,
    testing::Values(
        RangeCase{"absent", "", 100, Kind::whole, {}},
        RangeCase{"first_ten", "bytes=0-9", 100, Kind::partial, {{0, 10}}},
        RangeCase{"open_end", "bytes=90-", 100, Kind::partial, {{90, 10}}},
        RangeCase{"end_clamped", "bytes=90-500", 100, Kind::partial, {{90, 10}}},
        RangeCase{"suffix", "bytes=-5", 100, Kind::partial, {{95, 5}}},
        RangeCase{"suffix_longer_than_content", "bytes=-500", 100, Kind::partial, {{0, 100}}},
        RangeCase{"several", "bytes=0-9, 20-29", 100, Kind::partial, {{0, 10}, {20, 10}}},
        RangeCase{"empty_items_skipped", "bytes=,0-1,,", 100, Kind::partial, {{0, 2}}},
        RangeCase{"outside_one_skipped", "bytes=0-1,200-300", 100, Kind::partial, {{0, 2}}},
        RangeCase{"unit_case_insensitive", "Bytes=0-0", 100, Kind::partial, {{0, 1}}},
        RangeCase{"all_outside", "bytes=200-300", 100, Kind::noOverlap, {}},
        RangeCase{"start_at_size", "bytes=100-", 100, Kind::noOverlap, {}},
        RangeCase{"zero_suffix", "bytes=-0", 100, Kind::noOverlap, {}},
        RangeCase{"empty_content_ignored", "bytes=0-9", 0, Kind::whole, {}},
        RangeCase{"sum_past_length_ignored", "bytes=0-59,40-99", 100, Kind::whole, {}},
        RangeCase{
            "huge_end_clamped", "bytes=0-99999999999999999999999", 100, Kind::partial, {{0, 100}}},
        RangeCase{"huge_start_outside", "bytes=99999999999999999999999-", 100, Kind::noOverlap, {}},
        RangeCase{
            "huge_suffix_whole", "bytes=-99999999999999999999999", 100, Kind::partial, {{0, 100}}},
        RangeCase{"other_unit", "items=0-9", 100, Kind::invalid, {}},
        RangeCase{"no_ranges", "bytes=", 100, Kind::invalid, {}},
        RangeCase{"no_dash", "bytes=5", 100, Kind::invalid, {}},
        RangeCase{"dash_alone", "bytes=-", 100, Kind::invalid, {}},
        RangeCase{"backwards", "bytes=9-0", 100, Kind::invalid, {}},
        RangeCase{"negative", "bytes=-1-5", 100, Kind::invalid, {}},
        RangeCase{"letters", "bytes=a-b", 100, Kind::invalid, {}},
        RangeCase{"invalid_after_valid", "bytes=0-1,x", 100, Kind::invalid, {}}),
    [](const auto& info) { return info.param.name; });

// The extra 250 ms matter: HTTP dates carry whole seconds, so a comparison that kept the fraction
// would treat the file as newer than its own Last-Modified date.
constexpr statics::FileTime kModified{kSample + std::chrono::milliseconds{250}};

struct PreconditionCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    statics::Precondition want;
};

class Preconditions : public testing::TestWithParam<PreconditionCase> {};

TEST_P(Preconditions, Evaluates) {
    http::Headers h;
    // Fields go in by add, in the order of the row, so a row can combine several conditions.
    for (const auto& [n, v] : GetParam().headers) h.add(n, v);
    EXPECT_EQ(statics::checkPreconditions(h, kModified), GetParam().want);
}

// These two dates are one second apart, the smallest step a header can express, to test the
// comparison right at its boundary.
const std::string kSampleDate = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";

// If-Match is decided first and, when present, If-Unmodified-Since is not consulted; If-None-Match
// takes the place of If-Modified-Since in the same way. With no entity tags to compare, "*"
// matches and a listed tag does not. So a tag in If-Match fails, while the same tag in
// If-None-Match passes and skips the date. An unparsable date counts as an absent header. A
// failure outranks notModified when both would apply.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Preconditions,
    testing::Values(
        PreconditionCase{"none", {}, statics::Precondition::pass},
        PreconditionCase{"if_match_star", {{"If-Match", "*"}}, statics::Precondition::pass},
        PreconditionCase{
            "if_match_tag_fails", {{"If-Match", "\"x\""}}, statics::Precondition::failed},
        PreconditionCase{"if_match_wins_over_unmodified_since",
                         {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
                         statics::Precondition::pass},
        PreconditionCase{"unmodified_since_same_second",
                         {{"If-Unmodified-Since", kSampleDate}},
                         statics::Precondition::pass},
        PreconditionCase{"unmodified_since_earlier",
                         {{"If-Unmodified-Since", kEarlier}},
                         statics::Precondition::failed},
        PreconditionCase{"unmodified_since_bad_date_ignored",
                         {{"If-Unmodified-Since", "yesterday"}},
                         statics::Precondition::pass},
        PreconditionCase{
            "none_match_star", {{"If-None-Match", "*"}}, statics::Precondition::notModified},
        PreconditionCase{"none_match_tag_skips_modified_since",
                         {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kSampleDate}},
                         statics::Precondition::pass},
        PreconditionCase{"modified_since_same_second",
                         {{"If-Modified-Since", kSampleDate}},
                         statics::Precondition::notModified},
        PreconditionCase{"modified_since_earlier",
                         {{"If-Modified-Since", kEarlier}},
                         statics::Precondition::pass},
        PreconditionCase{"modified_since_bad_date_ignored",
                         {{"If-Modified-Since", "soon"}},
                         statics::Precondition::pass},
        PreconditionCase{"failure_before_not_modified",
                         {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
                         statics::Precondition::failed}),
    [](const auto& info) { return info.param.name; });

TEST(Preconditions, EpochTimeIsNeverNotModified) {
    http::Headers h;
    h.add("If-Modified-Since", kSampleDate);
    // The header's date is later than the epoch, so a plain comparison would answer notModified. A
    // zero modification time has to be left out of that comparison.
    EXPECT_EQ(statics::checkPreconditions(h, statics::FileTime{}), statics::Precondition::pass);
}

// A null pointer stands for an absent header and lets the range through. Otherwise the header must
// be a date equal to the file's time in whole seconds: even one second earlier refuses it. Entity
// tags, strong or weak, cannot match because a time is all there is to compare with, and text that
// is no date refuses as well.
TEST(IfRange, AppliesOnlyOnTheSameSecond) {
    const std::string tag = "\"abc\"";
    const std::string weak = "W/\"abc\"";
    const std::string bad = "no date";
    EXPECT_TRUE(statics::ifRangeAllows(nullptr, kModified));
    EXPECT_TRUE(statics::ifRangeAllows(&kSampleDate, kModified));
    EXPECT_FALSE(statics::ifRangeAllows(&kEarlier, kModified));
    EXPECT_FALSE(statics::ifRangeAllows(&tag, kModified));
    EXPECT_FALSE(statics::ifRangeAllows(&weak, kModified));
    EXPECT_FALSE(statics::ifRangeAllows(&bad, kModified));
}

}  // namespace
