#include "settings/file.hpp"
#include "settings_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using settings::SettingsError;
using settings::SettingsFile;
using settings_test::environment;
using settings_test::TempDirTest;

const settings::EnvironmentLookup kEnvironment = environment({{"HOST", "10.0.0.1"}, {"EMPTY", ""}});

// One file, and the value expected under one section and key (none: not stored).
struct LineCase {
    // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
    // be unique there and use letters, digits and underscores alone.
    std::string name;
    std::string content;
    // Given in the stored form, which is lower-cased but keeps inner blanks: "[ Dev ]" is found
    // under " dev ".
    std::string section;
    std::string key;
    // An empty string is not the same as none: "k =" stores "", whereas a comment line stores
    // nothing and find returns null.
    std::optional<std::string> want;
};

class LineRules : public TempDirTest, public testing::WithParamInterface<LineCase> {};

TEST_P(LineRules, StoresValue) {
    const LineCase& c = GetParam();
    const SettingsFile file = SettingsFile::read(write("app.conf", c.content), kEnvironment);
    const std::string* got = file.find(c.section, c.key);
    if (!c.want) {
        // The streamed *got is evaluated only when the assertion fails, which is when got is not
        // null, so the passing case does not dereference a null pointer.
        EXPECT_EQ(got, nullptr) << *got;
        return;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    LineRules,
    testing::Values(
        LineCase{"bom_skipped", "\xEF\xBB\xBFHTTPPort = 1", "default", "httpport", "1"},
        LineCase{"bom_later_is_text",
                 "a = 1\n\xEF\xBB\xBF"
                 "b = 2",
                 "default",
                 "\xEF\xBB\xBF"
                 "b",
                 "2"},
        LineCase{
            "line_and_parts_trimmed", "  \tHTTPPort \t=  9090 \r\n", "default", "httpport", "9090"},
        LineCase{"blank_lines_skipped", "\n\n   \n\tk = v\n\n", "default", "k", "v"},
        LineCase{"hash_comment", "# k = v", "default", "# k", std::nullopt},
        LineCase{"semicolon_comment", "  ; k = v", "default", "; k", std::nullopt},
        LineCase{"no_comment_after_value",
                 "HTTPPort = 9000 # port",
                 "default",
                 "httpport",
                 "9000 # port"},
        LineCase{"section_lower_cased_not_trimmed", "[ Dev ]\nk = v", " dev ", "k", "v"},
        LineCase{"before_first_section_is_default", "k = v\n[dev]\n", "default", "k", "v"},
        LineCase{"default_header_reopens_default", "[dev]\n[Default]\nk = v", "default", "k", "v"},
        LineCase{
            "reopened_section_keeps_keys", "[dev]\na = 1\n[prod]\n[dev]\nb = 2", "dev", "a", "1"},
        LineCase{"later_line_replaces", "[dev]\na = 1\n[dev]\na = 2", "dev", "a", "2"},
        LineCase{"split_at_first_equals", "k = a=b = c", "default", "k", "a=b = c"},
        LineCase{"empty_value", "k =", "default", "k", ""},
        LineCase{"quotes_stripped", "k = \"\"quoted\"\"", "default", "k", "quoted"},
        LineCase{"quotes_only_at_ends", "k = \"a\" b", "default", "k", "a\" b"},
        LineCase{"trailing_quote_kept_without_leading", "k = a\"", "default", "k", "a\""},
        LineCase{"env_variable", "k = ${HOST}", "default", "k", "10.0.0.1"},
        LineCase{"env_unset_is_empty", "k = ${NOPE}", "default", "k", ""},
        LineCase{"env_fallback_when_unset", "k = ${NOPE||127.0.0.1}", "default", "k", "127.0.0.1"},
        LineCase{"env_fallback_when_empty", "k = ${EMPTY||x}", "default", "k", "x"},
        LineCase{"env_set_beats_fallback", "k = ${HOST||x}", "default", "k", "10.0.0.1"},
        LineCase{"env_fallback_after_first_bars", "k = ${NOPE||a||b}", "default", "k", "a||b"},
        LineCase{"env_after_quote_stripping", "k = \"${HOST}\"", "default", "k", "10.0.0.1"},
        LineCase{"env_needs_whole_value", "k = x${HOST}", "default", "k", "x${HOST}"},
        LineCase{"env_needs_closing_brace", "k = ${HOST", "default", "k", "${HOST"}),
    [](const auto& info) { return info.param.name; });

// A line that fits no rule, and the trimmed line the message quotes.
struct BadLineCase {
    std::string name;
    std::string content;
    // Differs from content in that surrounding blanks are gone: "  listen 9000 " is quoted as
    // "listen 9000".
    std::string line;
    int lineNumber;
};

class BadLines : public TempDirTest, public testing::WithParamInterface<BadLineCase> {};

TEST_P(BadLines, NameFileLineAndContent) {
    const BadLineCase& c = GetParam();
    const auto path = write("app.conf", c.content);
    try {
        SettingsFile::read(path, kEnvironment);
        // FAIL records a failure and returns from the test; with the default settings it throws
        // nothing, so the handler below sees just the reader's own error.
        FAIL() << "parsed";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.what(),
                  path.string() + ":" + std::to_string(c.lineNumber) +
                      ": read the content error: \"" + c.line + "\", should key = val");
    }
}

// An include takes one name, so a second word turns the line into an error instead of a file name
// with a blank in it. A "[" with no closing bracket is likewise refused, not taken as a section
// with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table,
    BadLines,
    testing::Values(
        BadLineCase{"words_without_equals", "a = 1\n  listen 9000 \n", "listen 9000", 2},
        BadLineCase{"one_word", "[dev]\n\nHTTPPort", "HTTPPort", 3},
        BadLineCase{"include_with_two_names", "include a.conf b.conf", "include a.conf b.conf", 1},
        BadLineCase{"lone_bracket", "[", "[", 1}),
    [](const auto& info) { return info.param.name; });

class ReadFailures : public TempDirTest {};

TEST_F(ReadFailures, MissingFileNamesOperationPathAndReason) {
    const auto path = root / "conf" / "app.conf";
    try {
        SettingsFile::read(path, kEnvironment);
        FAIL() << "read";
    } catch (const SettingsError& e) {
        // The message starts with the operation that failed. A missing path already fails at
        // "open", and no line number appears because no line was reached.
        EXPECT_EQ(e.what(), "open " + path.string() + ": No such file or directory");
    }
}

TEST_F(ReadFailures, DirectoryCannotBeRead) {
    // A directory can be opened on Linux but not read, so this reaches the second failure point
    // and the message starts with "read" instead of "open".
    std::filesystem::create_directories(root / "app.conf");
    try {
        SettingsFile::read(root / "app.conf", kEnvironment);
        FAIL() << "read";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.what(), "read " + (root / "app.conf").string() + ": Is a directory");
    }
}

class Includes : public TempDirTest {};

// Included lines act as if they stood where the include does, so the last writer wins across both
// files. Key a goes main, extra; key b goes main, extra, after. The included file starts in the
// default section, which is why top lands there although the include stands under [dev]. Its own
// last section, [listen], does not leak back: c still goes to dev.
TEST_F(Includes, MergeIntoIncludingFileAtTheirPlace) {
    const auto main = write("conf/app.conf",
                            "[dev]\n"
                            "a = main\n"
                            "b = main\n"
                            "include extra.conf\n"
                            "b = after\n"
                            "c = after\n");
    write("conf/extra.conf",
          "top = 1\n"
          "[dev]\n"
          "a = extra\n"
          "b = extra\n"
          "[listen]\n"
          "httpaddr = 127.0.0.1\n");
    const SettingsFile file = SettingsFile::read(main, kEnvironment);
    const SettingsFile::Sections want = {
        {"default", {{"top", "1"}}},
        {"dev", {{"a", "extra"}, {"b", "after"}, {"c", "after"}}},  // section in force unchanged
        {"listen", {{"httpaddr", "127.0.0.1"}}},
    };
    EXPECT_EQ(file.sections(), want);
}

// The whole relative path is lower-cased, directory included, so "Sub/Extra.conf" opens
// conf/sub/extra.conf. The second file is a decoy that would be read if the case were kept; the
// two can exist side by side only on a case-sensitive file system.
TEST_F(Includes, NameIsLowerCasedUnquotedAndRelativeToIncludingFile) {
    const auto main = write("conf/app.conf", "INCLUDE \"Sub/Extra.conf\"\n");
    write("conf/sub/extra.conf", "k = v\n");
    write("conf/Sub/Extra.conf", "k = wrong file\n");
    EXPECT_EQ(*SettingsFile::read(main, kEnvironment).find("default", "k"), "v");
}

// The second include is written in conf/one.conf, so more/two.conf means conf/more/two.conf.
// Resolving it against the top file's directory would look for more/two.conf and fail.
TEST_F(Includes, NestedIncludesResolveAgainstTheirOwnDirectory) {
    const auto main = write("app.conf", "include conf/one.conf\n");
    write("conf/one.conf", "include more/two.conf\n");
    write("conf/more/two.conf", "k = deep\n");
    EXPECT_EQ(*SettingsFile::read(main, kEnvironment).find("default", "k"), "deep");
}

TEST_F(Includes, MissingIncludedFileFailsWholeFile) {
    const auto main = write("conf/app.conf", "a = 1\ninclude gone.conf\n");
    try {
        SettingsFile::read(main, kEnvironment);
        FAIL() << "parsed";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.what(),
                  main.string() + ":2: open " + (root / "conf" / "gone.conf").string() +
                      ": No such file or directory");
    }
}

// Positions nest from the outside in: app.conf:1 is the include, extra.conf:2 the broken line
// after one blank line.
TEST_F(Includes, BadLineInIncludedFileNamesThatFile) {
    const auto main = write("conf/app.conf", "include extra.conf\n");
    const auto extra = write("conf/extra.conf", "\nbroken\n");
    try {
        SettingsFile::read(main, kEnvironment);
        FAIL() << "parsed";
    } catch (const SettingsError& e) {
        EXPECT_EQ(e.what(),
                  main.string() + ":1: " + extra.string() +
                      ":2: read the content error: \"broken\", should key = val");
    }
}

// Each file includes the other, so unchecked reading would recurse without end. Just the closing
// reason is matched, since the text ahead of it depends on how many include positions were added.
TEST_F(Includes, CycleFailsInsteadOfRecursing) {
    const auto main = write("conf/app.conf", "include other.conf\n");
    write("conf/other.conf", "include app.conf\n");
    try {
        SettingsFile::read(main, kEnvironment);
        FAIL() << "parsed";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("the file includes itself"), std::string::npos)
            << e.what();
    }
}

// Lookups against one file: a "dev" section over "default".
class Lookup : public TempDirTest {
protected:
    // The base class's SetUp runs first, because write() belongs to it. The port under [dev] is
    // spelled with a letter O on purpose, and emptydefault is blank in both sections, so that
    // neither can satisfy a lookup there.
    void SetUp() override {
        TempDirTest::SetUp();
        file = SettingsFile::read(write("app.conf",
                                        "Text = plain\n"
                                        "onlydefault = here\n"
                                        "emptydefault =\n"
                                        "port = 9000\n"
                                        "list = a;b;;c\n"
                                        "[dev]\n"
                                        "text = dev text\n"
                                        "emptydefault =\n"
                                        "port = 8O80\n"
                                        "switch = Yes\n"),
                                  kEnvironment);
    }

    // Default-constructed and therefore empty until SetUp replaces it with the parsed file.
    SettingsFile file;
};

// There is no [prod] section, so a lookup in that mode goes straight to the default one. It does
// not search other modes: switch exists under [dev] alone and stays unfound for prod.
TEST_F(Lookup, RunModeSectionThenDefaultAnyCase) {
    EXPECT_EQ(file.lookupText("TEXT", "DEV"), "dev text");
    EXPECT_EQ(file.lookupText("text", "prod"), "plain");
    EXPECT_EQ(file.lookupText("OnlyDefault", "dev"), "here");
    EXPECT_EQ(file.lookupSwitch("switch", "dev"), true);
    EXPECT_EQ(file.lookupSwitch("switch", "prod"), std::nullopt);
}

// Being present is not enough for the mode's section to win; the value must also convert. Looking
// up text as an integer tries "dev text", then "plain", and gives none because neither is a
// number. An empty value counts as absent, even for text.
TEST_F(Lookup, UnusableValueFallsBackThenFindsNothing) {
    EXPECT_EQ(file.lookupInteger("port", "dev"), 9000);  // "8O80" in dev is not an integer
    EXPECT_EQ(file.lookupText("emptydefault", "dev"), std::nullopt);
    EXPECT_EQ(file.lookupInteger("text", "dev"), std::nullopt);
    EXPECT_EQ(file.lookupText("absent", "dev"), std::nullopt);
    EXPECT_EQ(SettingsFile().lookupText("text", "prod"), std::nullopt);
}

// An empty item between two semicolons is kept, so "a;b;;c" gives four entries. A wholly empty
// value gives none instead of a list with one empty entry.
TEST_F(Lookup, ListSplitsOnSemicolon) {
    EXPECT_EQ(file.lookupList("list", "prod"), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(file.lookupList("emptydefault", "prod"), std::nullopt);
}

// One written value and what each kind makes of it (none: not usable).
struct KindCase {
    std::string name;
    std::string value;
    // None means that the lookup finds nothing, which is different from false: "0" is a usable
    // switch with the value false.
    std::optional<bool> asSwitch;
    std::optional<int64_t> asInteger;
};

class UsableValues : public TempDirTest, public testing::WithParamInterface<KindCase> {};

// The value is written before any section header, so the lookup for prod reaches it through the
// default section. Both conversions read the same stored text and are independent: "1" is true and
// also 1.
TEST_P(UsableValues, PerKind) {
    const KindCase& c = GetParam();
    const SettingsFile file = SettingsFile::read(write("app.conf", "k = " + c.value), kEnvironment);
    EXPECT_EQ(file.lookupSwitch("k", "prod"), c.asSwitch);
    EXPECT_EQ(file.lookupInteger("k", "prod"), c.asInteger);
}

// The integer rows bracket the 64-bit range: -9223372036854775808 is still accepted, while
// 9223372036854775808, one above the maximum, is refused and not clamped. One sign may lead the
// digits, and the whole text must be used up, so "1.5" does not become 1.
std::vector<KindCase> usableValueCases() {
    std::vector<KindCase> cases = {
        {"int_positive", "8080", std::nullopt, 8080},
        {"int_plus_sign", "+7", std::nullopt, 7},
        {"int_negative", "-42", std::nullopt, -42},
        {"int_minimum", "-9223372036854775808", std::nullopt, INT64_MIN},
        {"int_overflow", "9223372036854775808", std::nullopt, std::nullopt},
        {"letter_o_in_digits", "8O80", std::nullopt, std::nullopt},
        {"sign_alone", "-", std::nullopt, std::nullopt},
        {"two_signs", "+-1", std::nullopt, std::nullopt},
        {"fraction", "1.5", std::nullopt, std::nullopt},
        {"hex", "0x10", std::nullopt, std::nullopt},
        {"inner_blank", "9 0", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"switch_mixed_case", "oN", std::nullopt, std::nullopt},
        {"switch_enabled", "enabled", std::nullopt, std::nullopt},
        {"switch_one", "1", true, 1},
        {"switch_zero", "0", false, 0},
    };
    // Switch words are matched in fixed spellings, not in any case: lower, capitalised and upper.
    // That is why "oN" is refused in the table above.
    const char* on[] = {
        "t", "T", "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    const char* off[] = {
        "f", "F", "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    // The prefix keeps these names apart from the hand-written rows, and words that differ by case
    // alone still give different names.
    for (const char* word : on)
        cases.push_back({std::string("on_") + word, word, true, std::nullopt});
    for (const char* word : off)
        cases.push_back({std::string("off_") + word, word, false, std::nullopt});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table,
                         UsableValues,
                         testing::ValuesIn(usableValueCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
